/*
 * Watches a RingRecorder from its own thread and saves JSON evidence after the first recovery
 * request or when a source with fast content falls silent. start_recorder makes the ring and
 * spawns the thread, which creates a run folder, writes armed.json and then alternates between
 * sleeping and polling. A trigger leads to a snapshot, a marker file, a wait, and a report that
 * holds the snapshots from before and after that wait. The files go through write_bounded, which
 * checks the shared disk budget under a lock. A failed write turns the recorder off and ends the
 * thread.
 */
#include "host/capture/capture_mac/source_recorder_worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/dispatch/qos.h"
#include "platform/runtime/thread.h"

namespace tavric_host::capture_mac::source_recorder {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "tavric_host::capture_mac::source_recorder";
constexpr const char* kLeaf = "Library/Logs/Tavric/source-recorder";

// The report text of every event kind, by code.
constexpr std::array<std::string_view, 23> kKindTexts = {
    "callback-enter(stream)",
    "callback-exit",
    "operation(op)",
    "queue-heartbeat",
    "content(surface,display_ticks,sid,generation)",
    "no-content(SCFrameStatus; u64::MAX=no image)",
    "admission(interval_us,request,sid,generation)",
    "encode-begin(fid,pts_us,sid,generation)",
    "output(fid,pts_us,bytes,key)",
    "retain(token,surface,fid,site_line)",
    "release-begin(token)",
    "released(token,surface,fid,site_line)",
    "source-registration",
    "VT-submit(fid,pts_us,sid,generation)",
    "output-owner(fid,generation,vt_epoch); source=sid",
    "source-end",
    "recovery-request(serial,generation); source=sid",
    "recovery-selected(serial,generation); source=sid",
    "capture-defer(since_submit_us,interval_us,key,recover)",
    "stash-poll(action:0=empty/1=discard/2=wait/3=ship,wait_us,interval_us,request)",
    "source-defer(wait_us,generation,structural); source=sid",
    "held-poll(action:0=wait/1=done/2=superseded/3=resubmit,wait_us,since_submit_us,interval_us)",
    "idle-state(has_held_or_stashed_pixels,pending_install)",
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes a descriptor when it goes (and with it the lock it holds).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the quota lock early.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Tests against the remaining room before adding, so a huge sum stays at the maximum instead of
// wrapping to a small value that would pass the disk limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

// A target is a plain name directly in a real (not linked) folder directly
// under the root: nothing the names hold can move a write elsewhere.
bool inside_run_folder(const fs::path& root, const fs::path& target) {
  // With root /r, /r/5000-412/armed.json becomes 5000-412/armed.json and has the required two
  // parts. /r/armed.json has one part, and a target beside the root begins with "..", so both are
  // refused.
  const fs::path relative = target.lexically_relative(root);
  int parts = 0;
  for (const auto& part : relative) {
    const auto& text = part.native();
    if (text.empty() || text == "." || text == "..") return false;
    ++parts;
  }
  if (parts != 2) return false;
  std::error_code ec;
  return fs::symlink_status(target.parent_path(), ec).type() == fs::file_type::directory;
}

// Counts the entries of every run folder and adds up their regular files.
std::expected<std::uint64_t, std::string> measure(const fs::path& root) {
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::error_code ec;
  // Only what lies in folders under the root is counted, so the lock file in the root itself is
  // not. symlink_status does not follow links, which keeps linked folders and files out of the
  // sum.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    for (fs::directory_iterator inner(it->path(), ec); !ec && inner != end; inner.increment(ec)) {
      // The count runs across all run folders and includes entries that are not regular files.
      // Exactly FILE_COUNT_LIMIT entries still pass.
      if (++count > FILE_COUNT_LIMIT) return std::unexpected(std::string("source recorder file-count limit"));
      if (inner->symlink_status(ec).type() == fs::file_type::regular) {
        // When file_size fails it returns the largest value, so the sum saturates and
        // write_bounded refuses the write instead of undercounting.
        total = saturating_add(total, inner->file_size(ec));
      }
    }
  }
  if (ec) return std::unexpected(ec.message());
  return total;
}

std::expected<void, std::string> write_new(const fs::path& target, std::string_view text) {
  // O_EXCL makes an existing name an error, so earlier evidence is not overwritten.
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and would keep the loop spinning, so it is reported as
    // EIO. Short writes just advance the text and go round again.
    if (n <= 0) return std::unexpected(errno_text(n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

nlohmann::json kinds_object() {
  nlohmann::json kinds = nlohmann::json::object();
  // Codes start at 1 while the array starts at 0: RETAIN is 10 and its text sits at index 9. A
  // text inserted in the middle would shift the meaning of the codes after it.
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) kinds[std::to_string(i + 1)] = kKindTexts[i];
  return kinds;
}

nlohmann::json limits_object() {
  return {{"cooldown_us", COOLDOWN_US},
          {"event_capacity", EVENTS},
          {"external_framework_retains_observed", false},
          {"lease_capacity", LEASES},
          {"lease_source_is_observation_hint", true},
          {"max_reports_this_process", MAX_DUMPS},
          {"pixels_recorded", false},
          {"source_presentation_observed", false},
          {"source_trigger_capacity", SOURCES}};
}

// Why a report is made. A set recovery_us means a recovery request, with source and last_content
// left at 0; otherwise the two name the silent source and its last content time.
struct Trigger {
  std::uint64_t source = 0;
  std::uint64_t last_content = 0;
  std::uint64_t at = 0;
  std::optional<std::uint64_t> recovery_us;
};

nlohmann::json trigger_fields(const Trigger& t) {
  return {{"last_content_us", t.last_content},
          {"monotonic_us", t.at},
          {"reason", t.recovery_us ? kRecoveryReason : kSilenceReason},
          {"recovery_requested_us", t.recovery_us ? nlohmann::json(*t.recovery_us) : nlohmann::json(nullptr)},
          {"source", t.source}};
}

// Pads to two digits: ("pause", 3) gives pause-03.json.
std::string numbered(const char* stem, std::uint64_t n) { return fmt::format("{}-{:02}.json", stem, n); }

// Holds the thread's own state, which needs no locking because only run and the methods under it
// touch it. The recorder is held by reference and must outlive run; start_recorder's lambda sees
// to that with its shared_ptr.
class Worker {
 public:
  Worker(RingRecorder& recorder, fs::path root, std::uint64_t pid)
      : recorder_(recorder), root_(std::move(root)), pid_(pid) {}

  void run() {
    if (!arm()) return;
    for (;;) {
      recorder_.clock().sleep_us(POLL_US);
      if (!poll()) return;
    }
  }

 private:
  // Ends the worker: the recorder goes off and a warning says why.
  bool stop(const char* message, const std::string& error) {
    recorder_.disable();
    TAVRIC_WARN(kTarget, message, {"error", error});
    // Lets callers write return stop(...), and the false travels up to run, which then returns.
    return false;
  }

  bool arm() {
    if (const int qos = platform::mac::dispatch::set_qos_class_self(platform::mac::dispatch::QosClass::Utility, 0);
        qos != 0) {
      recorder_.disable();
      TAVRIC_WARN(kTarget, "source recorder utility priority unavailable; disabled", {"qos", qos});
      return false;
    }
    if (auto made = make_run_folder(); !made) {
      return stop("source recorder directory unavailable; recorder disabled", made.error());
    }
    TAVRIC_INFO(kTarget, "source recorder armed (metadata only)", {"path", run_.string()});
    const nlohmann::json armed = {{"capture_source_sha256", capture_source_sha256()},
                                  {"disk_limit_bytes", DISK_LIMIT},
                                  {"epoch_anchor_us", recorder_.epoch_us()},
                                  {"event_capacity", EVENTS},
                                  {"lease_capacity", LEASES},
                                  {"max_reports", MAX_DUMPS},
                                  {"pid", pid_},
                                  {"schema", 1},
                                  {"trigger_gap_us", GAP_US}};
    // This first write goes through the same lock, quota and file creation as later reports, so a
    // folder that cannot take evidence is found before polling starts.
    if (auto w = write_bounded(root_, run_ / "armed.json", armed); !w) {
      return stop("source recorder could not publish readiness; disabled", w.error());
    }
    return true;
  }

  std::expected<void, std::string> make_run_folder() {
    std::error_code ec;
    // create_directories returns true only when it made the folder, so the permissions of an
    // existing root are left as they are.
    if (fs::create_directories(root_, ec)) fs::permissions(root_, fs::perms::owner_all, ec);
    if (ec) return std::unexpected(ec.message());
    run_ = root_ / fmt::format("{}-{}", recorder_.epoch_us(), pid_);
    // mkdir fails on an existing name, so a run cannot share a folder with another one. An epoch
    // of 5000 and pid 412 give 5000-412.
    if (::mkdir(run_.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
    return {};
  }

  std::optional<Trigger> choose(std::uint64_t now) {
    // Recovery is checked ahead of the cooldown, so a recent silence report cannot delay it. It
    // fires once per worker, because first_recovery_us stays set after the first request.
    const std::uint64_t recovery = recorder_.first_recovery_us();
    if (recovery != 0 && !recovery_used_) {
      recovery_used_ = true;
      return Trigger{0, 0, now, recovery};
    }
    // The cooldown counts from the trigger time, not from when the file was saved, and a recovery
    // report starts it too.
    if (last_report_ && now - *last_report_ < COOLDOWN_US) return std::nullopt;
    for (std::size_t index = 0; index < SOURCES; ++index) {
      const SourceReading s = recorder_.source(index);
      if (!silence_eligible(s, now)) continue;
      // Marking comes before reporting so that the same silence is not picked again. If the entry
      // has changed hands the scan moves on. One source is chosen per poll; another silent one has
      // to wait out the cooldown.
      if (recorder_.mark_reported(index, s.owner, s.last_content)) return Trigger{s.owner, s.last_content, now, {}};
    }
    return std::nullopt;
  }

  bool poll() {
    // register_source turns the recorder off when the source table is full. The worker notices at
    // its next poll and ends without a further report.
    if (!recorder_.is_enabled()) {
      TAVRIC_WARN(kTarget, "source recorder disabled (source tracking capacity exceeded)");
      return false;
    }
    const std::uint64_t now = recorder_.now_us();
    const auto trigger = choose(now);
    return trigger ? report(*trigger) : true;
  }

  bool report(const Trigger& trigger) {
    const std::uint64_t n = reports_ + 1;
    // Taken before any disk work, since producers keep overwriting the oldest rows meanwhile.
    nlohmann::json before = recorder_.snapshot();
    nlohmann::json marker = trigger_fields(trigger);
    marker["epoch_anchor_us"] = recorder_.epoch_us();
    marker["report"] = numbered("pause", n);
    // The marker is written ahead of the wait, so the trigger is on disk even if the process ends
    // before the report. It already names the report file to come.
    if (auto w = write_bounded(root_, run_ / numbered("trigger", n), marker); !w) {
      return stop("source recorder trigger write failed; disabled", w.error());
    }
    // Lets events after the trigger gather for the second snapshot.
    recorder_.clock().sleep_us(TAIL_US);
    nlohmann::json fields = trigger_fields(trigger);
    fields["is_fault_verdict"] = false;
    // The names in event_fields follow the row order in RingRecorder::event, and those in
    // lease_fields follow read_lease, with the id first. A change to either order must be made
    // here as well.
    const nlohmann::json pause = {{"after", recorder_.snapshot()},
                                  {"before", std::move(before)},
                                  {"capture_source_sha256", capture_source_sha256()},
                                  {"epoch_anchor_us", recorder_.epoch_us()},
                                  {"event_fields", {"sequence", "monotonic_us", "kind", "source", "a", "b", "c", "d"}},
                                  {"kinds", kinds_object()},
                                  {"lease_fields",
                                   {"id", "surface", "fid", "generation", "retain_site_line", "monotonic_us",
                                    "pb_address", "observed_source_hint_or_zero"}},
                                  {"limits", limits_object()},
                                  {"pid", pid_},
                                  {"recorder_source_sha256", recorder_source_sha256()},
                                  {"schema", 1},
                                  {"trigger", std::move(fields)}};
    const fs::path path = run_ / numbered("pause", n);
    if (auto w = write_bounded(root_, path, pause); !w) {
      return stop("source recorder write failed; recorder disabled", w.error());
    }
    // The number advances only once the report is written, so reports_ counts saved reports.
    reports_ = n;
    last_report_ = trigger.at;
    TAVRIC_INFO(kTarget, "source recorder evidence saved", {"path", path.string()}, {"dumps", reports_});
    if (reports_ >= MAX_DUMPS) {
      recorder_.disable();
      TAVRIC_INFO(kTarget, "source recorder report limit reached; recorder disabled");
      return false;
    }
    return true;
  }

  RingRecorder& recorder_;
  fs::path root_;
  fs::path run_;
  std::uint64_t pid_;
  std::uint64_t reports_ = 0;
  std::optional<std::uint64_t> last_report_;
  bool recovery_used_ = false;
};

}  // namespace

// The given folder wins over HOME. With neither, the path is relative and depends on the working
// directory.
fs::path root_folder() {
  const platform::env::Value dir = platform::env::read("TAVRIC_SOURCE_RECORDER_DIR");
  if (const char* given = dir.c_str()) return fs::path(given);
  const platform::env::Value home = platform::env::read("HOME");
  if (const char* h = home.c_str()) return fs::path(h) / kLeaf;
  return fs::path(kLeaf);
}

std::expected<void, std::string> write_bounded(const fs::path& root, const fs::path& target,
                                               const nlohmann::json& value) {
  if (!inside_run_folder(root, target)) {
    return std::unexpected(std::string("source recorder target is outside its run folder"));
  }
  Fd lock(::open((root / ".quota-lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text(errno));
  // The lock is held from before the measuring until the file is written; otherwise two processes
  // could each see room for their file and together pass the limit. It does not wait: a busy lock
  // is an error, and for the worker that means turning the recorder off.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string("source recorder quota lock busy"));
    return std::unexpected(errno_text(errno));
  }
  const std::string text = value.dump();
  const auto total = measure(root);
  if (!total) return std::unexpected(total.error());
  // Checked with the full text size before the file is created, so a refused report leaves no file
  // behind. A total of exactly DISK_LIMIT passes.
  if (saturating_add(*total, text.size()) > DISK_LIMIT) {
    return std::unexpected(std::string("source recorder disk limit reached; existing evidence preserved"));
  }
  return write_new(target, text);
}

// Picks out a source that was delivering content quickly and then stopped for at least GAP_US. The
// frame minimum keeps slow sources from looking silent, and the reported time limits each silence
// to one report. Content may be stamped after the caller read now_us, in which case the gap counts
// as 0.
bool silence_eligible(const SourceReading& s, std::uint64_t now_us) {
  return s.owner != 0 && s.owner != BUSY && s.last_content != 0 && s.fast_frames >= FAST_FRAME_MINIMUM &&
         (now_us > s.last_content ? now_us - s.last_content : 0) >= GAP_US && s.reported != s.last_content;
}

void run_worker(RingRecorder& recorder, const fs::path& root, std::uint64_t pid) { Worker(recorder, root, pid).run(); }

// The lambda and the caller share the ring, so it lives as long as either needs it. An error here
// means the thread could not start; a folder or write failure comes later on the thread and shows
// only as a disabled recorder.
std::expected<std::shared_ptr<Recorder>, std::string> start_recorder() {
  auto ring = std::make_shared<RingRecorder>(EVENTS, std::make_shared<SteadyRecorderClock>());
  try {
    // The thread outlives every caller: the recorder is the process's.
    auto worker = platform::runtime::spawn_thread(
        "source-recorder", [ring] { run_worker(*ring, root_folder(), static_cast<std::uint64_t>(::getpid())); });
  } catch (const std::system_error& e) {
    ring->disable();
    return std::unexpected(std::string(e.what()));
  }
  return ring;
}

}  // namespace tavric_host::capture_mac::source_recorder
