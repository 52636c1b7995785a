// Bounded reaping of a session's child tasks.
//
// `reap_child` collects one child at teardown: a child that already finished
// gives its outcome untouched; a running one is cancelled and waited for up
// to the bound; one that still does not come back is parked in the session's
// `LaneReaper`, never dropped. `LaneReaper::reap` gives every parked handle a
// second bounded chance after the carrier has closed (closing the carrier is
// what frees a child stuck in a transport write) and then cancels it.
//
//   ChildOutcome<AudioEnd> audio = co_await reap_child(2s, "audio", std::move(audio_handle), reaper);
//   ...
//   carrier.close();
//   std::vector<ReapOutcome> late = co_await reaper.reap(5s);
//
// A child is held through a `ChildHandle<T>`: the runtime's JoinHandle, or a
// source of one's own. A spawned task honours a cancel at its next suspension
// point, a blocking job in flight does not; the handle does not care which.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/stream_supervisor/error.h"
#include "platform/log/log.h"
#include "platform/runtime/awaitable.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {

inline constexpr std::string_view kSupervisorTarget = "tavric_host::stream_supervisor";

// A child task's handle: awaitable once for its outcome, abortable.
template <typename T>
class ChildHandle : public platform::runtime::Awaitable<ChildHandle<T>> {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    virtual bool is_finished() = 0;
    virtual void abort() = 0;
    virtual bool poll(const platform::runtime::Waker& w) = 0;
    virtual platform::runtime::JoinResult<T> take() = 0;
  };

  ChildHandle() = default;
  ChildHandle(platform::runtime::JoinHandle<T> h)  // NOLINT(google-explicit-constructor)
      : source_(std::make_shared<JoinSource>(std::move(h))) {}
  explicit ChildHandle(std::shared_ptr<Source> source) : source_(std::move(source)) {}

  explicit operator bool() const noexcept { return source_ != nullptr; }
  bool is_finished() const { return source_->is_finished(); }
  void abort() const { source_->abort(); }
  // Aborts the child later, from wherever the handle went.
  std::function<void()> abort_handle() const {
    return [s = source_] { s->abort(); };
  }

  bool poll(const platform::runtime::Waker& w) override { return source_->poll(w); }
  platform::runtime::JoinResult<T> await_resume() { return source_->take(); }

 private:
  class JoinSource final : public Source {
   public:
    explicit JoinSource(platform::runtime::JoinHandle<T> h) : h_(std::move(h)) {}
    bool is_finished() override { return h_.is_finished(); }
    void abort() override { h_.abort(); }
    bool poll(const platform::runtime::Waker& w) override { return h_.poll(w); }
    platform::runtime::JoinResult<T> take() override { return h_.await_resume(); }

   private:
    platform::runtime::JoinHandle<T> h_;
  };

  std::shared_ptr<Source> source_;
};

// How one reaped child ended.
template <typename T>
struct ChildOutcome {
  enum class Kind : std::uint8_t { NotRun, Consumed, Completed, Cancelled, Panicked, Wedged };
  Kind kind = Kind::NotRun;
  std::optional<T> value;  // Completed
  std::string panic;       // Panicked: the runtime's description

  static ChildOutcome not_run() { return {}; }
  static ChildOutcome consumed() { return {Kind::Consumed, std::nullopt, {}}; }
  static ChildOutcome completed(T v) { return {Kind::Completed, std::move(v), {}}; }
  static ChildOutcome cancelled() { return {Kind::Cancelled, std::nullopt, {}}; }
  static ChildOutcome panicked(std::string text) { return {Kind::Panicked, std::nullopt, std::move(text)}; }
  static ChildOutcome wedged() { return {Kind::Wedged, std::nullopt, {}}; }
};

// One parked handle after the post-carrier-close reap.
struct ReapOutcome {
  enum class Kind : std::uint8_t { Finished, Cancelled, Child };
  Kind kind = Kind::Finished;
  std::uint32_t sid = 0;             // Finished, Cancelled
  std::uint32_t epoch = 0;           // Finished, Cancelled
  std::string what;                  // Child
  std::optional<std::string> ended;  // Child: its own value, in debug form
  std::optional<std::string> err;    // Finished, Child
  bool cancelled = false;            // Child: the reap had to cancel it
  bool operator==(const ReapOutcome&) const = default;
};

// How a parked child ended, as its summary reports it.
struct ChildSummary {
  enum class Kind : std::uint8_t { Returned, Panicked, Cancelled };
  Kind kind = Kind::Returned;
  std::string text;  // the value's debug form, the panic text, or "cancelled"
};

class LaneReaper {
 public:
  // A parked child seen through its summary, whatever its value type.
  class ParkedWait {
   public:
    virtual ~ParkedWait() = default;
    virtual bool poll(const platform::runtime::Waker& w) = 0;
    virtual ChildSummary take() = 0;
    virtual void abort() = 0;
  };

  LaneReaper();

  // A forwarder that did not exit within its stop bound.
  void park(std::uint32_t sid, std::uint32_t epoch, ChildHandle<Result> handle);
  // A child that did not come back within its teardown bound.
  template <typename T>
  void park_child(std::string_view what, ChildHandle<T> handle) {
    park_wait(what, std::make_unique<TypedWait<T>>(std::move(handle)));
  }
  // Wedged forwarders plus parked children.
  std::size_t parked_len() const;

  // Takes every parked handle, waits for each up to `bound` (wedged
  // forwarders first, each list in parking order) and cancels those still
  // running. Handles parked meanwhile stay for a later reap.
  platform::runtime::Task<std::vector<ReapOutcome>> reap(platform::runtime::Duration bound) const;

 private:
  template <typename T>
  class TypedWait final : public ParkedWait {
   public:
    explicit TypedWait(ChildHandle<T> h) : h_(std::move(h)), abort_(h_.abort_handle()) {}
    bool poll(const platform::runtime::Waker& w) override { return h_.poll(w); }
    ChildSummary take() override {
      platform::runtime::JoinResult<T> r = h_.await_resume();
      if (r) return {ChildSummary::Kind::Returned, describe_child_value(*r)};
      if (r.error().is_panic()) return {ChildSummary::Kind::Panicked, r.error().text()};
      return {ChildSummary::Kind::Cancelled, "cancelled"};
    }
    void abort() override { abort_(); }

   private:
    ChildHandle<T> h_;
    std::function<void()> abort_;
  };

  struct Wedged {
    ChildHandle<Result> handle;
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
  };
  struct ParkedChild {
    std::string what;
    std::unique_ptr<ParkedWait> wait;
  };
  struct Lists {
    mutable std::mutex wedged_mu;
    std::vector<Wedged> wedged;
    mutable std::mutex parked_mu;
    std::vector<ParkedChild> parked;
  };

  void park_wait(std::string_view what, std::unique_ptr<ParkedWait> wait);
  static platform::runtime::Task<std::vector<ReapOutcome>> reap_lists(std::shared_ptr<Lists> lists,
                                                                      platform::runtime::Duration bound);

  std::shared_ptr<Lists> lists_;  // clones share both lists
};

// Collects one child at teardown within `bound` (see the header comment).
template <typename T>
platform::runtime::Task<ChildOutcome<T>> reap_child(platform::runtime::Duration bound, std::string_view what,
                                                    std::optional<ChildHandle<T>> handle, LaneReaper reaper) {
  namespace rt = platform::runtime;
  if (!handle || !*handle) co_return ChildOutcome<T>::not_run();
  std::optional<rt::JoinResult<T>> result;
  if (handle->is_finished()) {
    result.emplace(co_await *handle);
  } else {
    handle->abort();
    auto waited = co_await rt::timeout_at(lane_pump::bounded_deadline(rt::now(), bound), *handle);
    if (!waited) {
      TAVRIC_ERROR(kSupervisorTarget,
                   "a session child did not come back within the teardown bound even after being cancelled — "
                   "parking its handle for the post-carrier-close reap",
                   {"what", what});
      reaper.park_child(what, std::move(*handle));
      co_return ChildOutcome<T>::wedged();
    }
    result.emplace(std::move(*waited));
  }
  if (*result) co_return ChildOutcome<T>::completed(std::move(**result));
  if (result->error().is_cancelled()) co_return ChildOutcome<T>::cancelled();
  TAVRIC_ERROR(kSupervisorTarget, "a session child did not complete normally", {"what", what},
               {"error", result->error().text()});
  co_return ChildOutcome<T>::panicked(result->error().text());
}

}  // namespace tavric_host::stream_supervisor
