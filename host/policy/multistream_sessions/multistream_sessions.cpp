#include "host/policy/multistream_sessions/multistream_sessions.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/thread.h"

namespace tavric_host::multistream_sessions {

namespace {
constexpr const char* kTarget = "tavric_host::multistream_sessions";

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}
}  // namespace

struct Custody::Shared {
  Shared(std::shared_ptr<ExtraStreams> s, CustodyOptions o) : streams(std::move(s)), options(std::move(o)) {}

  std::shared_ptr<ExtraStreams> streams;
  CustodyOptions options;
  mutable std::mutex mu;  // the custody lock
  std::set<std::uint64_t> capable;
  std::optional<std::uint64_t> custodian;
  std::uint64_t next_custody_gen = 0;
};

namespace {

// Clears the custodian's registration when it still holds this generation,
// however the custodian ends.
class CustodyGuard {
 public:
  CustodyGuard(std::shared_ptr<Custody::Shared> shared, std::uint64_t gen) : shared_(std::move(shared)), gen_(gen) {}
  CustodyGuard(const CustodyGuard&) = delete;
  CustodyGuard& operator=(const CustodyGuard&) = delete;
  ~CustodyGuard() {
    std::lock_guard lock(shared_->mu);
    if (shared_->custodian == gen_) shared_->custodian.reset();
  }

 private:
  std::shared_ptr<Custody::Shared> shared_;
  std::uint64_t gen_;
};

void custodian_body(const std::shared_ptr<Custody::Shared>& shared, std::uint64_t gen, std::uint64_t departing) {
  const CustodyGuard guard(shared, gen);
  for (;;) {
    shared->options.sleep(kCustodyInterval);
    stream_mgr::StopOutcome outcome;
    {
      std::unique_lock lock(shared->mu);
      if (!shared->capable.empty()) {
        if (shared->custodian == gen) shared->custodian.reset();
        lock.unlock();
        TAVRIC_INFO(kTarget, "extra-stream custody released — a capable session is connected again",
                    {"departing", departing});
        return;
      }
      if (shared->streams->extra_stream_count() == 0) return;
      outcome = shared->streams->stop_extra_streams_authoritative();
    }
    if (outcome.complete) {
      TAVRIC_INFO(kTarget, "extra streams that outlived the last capable session are now stopped",
                  {"departing", departing}, {"stopped", static_cast<std::uint64_t>(outcome.stopped)});
      return;
    }
    TAVRIC_WARN(kTarget, "extra streams still held", {"departing", departing},
                {"remaining", debug_list(outcome.remaining)});
  }
}

// Under the custody lock: starts a custodian unless one runs.
void take_custody(const std::shared_ptr<Custody::Shared>& shared, std::uint64_t departing) {
  if (shared->custodian) return;
  const std::uint64_t gen = shared->next_custody_gen++;
  shared->custodian = gen;
  const bool started = shared->options.start_thread(
      kCustodianName, [shared, gen, departing] { custodian_body(shared, gen, departing); });
  if (!started) {
    shared->custodian.reset();
    TAVRIC_ERROR(kTarget, "could not spawn the extra-stream custodian", {"departing", departing});
  }
}

}  // namespace

bool CustodyOptions::start_detached(std::string_view name, std::function<void()> body) {
  try {
    auto thread = platform::runtime::spawn_thread(name, std::move(body));
    (void)thread;  // dropping it detaches the thread
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Custody::Custody(std::shared_ptr<ExtraStreams> streams, CustodyOptions options)
    : shared_(std::make_shared<Shared>(std::move(streams), std::move(options))) {}

bool Custody::note_capable(std::uint64_t session) {
  std::lock_guard lock(shared_->mu);
  return shared_->capable.insert(session).second;
}

std::size_t Custody::departed(std::uint64_t session) {
  std::lock_guard lock(shared_->mu);
  if (shared_->capable.erase(session) == 0 || !shared_->capable.empty()) return 0;
  const stream_mgr::StopOutcome outcome = shared_->streams->stop_extra_streams_authoritative();
  if (!outcome.complete) {
    TAVRIC_WARN(kTarget, "extra streams outlived the last capable session — handing them to custody",
                {"session", session}, {"remaining", debug_list(outcome.remaining)});
    take_custody(shared_, session);
  }
  if (outcome.stopped > 0) {
    TAVRIC_INFO(kTarget, "last multistream-capable session left — stopped its leftover extra streams",
                {"session", session}, {"stopped", static_cast<std::uint64_t>(outcome.stopped)});
  }
  return outcome.stopped;
}

std::optional<std::uint64_t> Custody::custodian() const {
  std::lock_guard lock(shared_->mu);
  return shared_->custodian;
}

}  // namespace tavric_host::multistream_sessions
