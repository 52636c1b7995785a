// The input authority of the reference input path: whether injected input is
// trusted now, under which input epoch, and the one worker ("tavric-retire")
// that retires stream routes and runs recovery.
//
// The authority fails closed. Whenever the physical state of the remote
// keyboard and mouse cannot be known (a retired route still holds a button,
// a retirement is never acknowledged, the policy worker is gone) the epoch is
// quarantined, and input stays refused until a recovery for that epoch is
// published, which always moves to a new epoch: input stamped with the
// quarantined epoch is never accepted again.
//
//   input_authority::Authority a;              // one per process, built by the host
//   a.set_env(injector_env);
//   a.install_process_coordinator();
//   a.submit_retirement(sid, gen, a.epoch(), "stream retargeted");   // 0 submitted
//   a.publish_recovered(7);                                          // Recovered{8}
//
// The state word is bit 63 "live" plus a 63-bit epoch, starting live at 1,
// and changes only by compare-and-swap under the transition lock. Lock order:
// the coordinator slot, then the transition lock, then the pending table.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>

namespace tavric_host::input_authority {

inline constexpr std::uint64_t kLiveBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kEpochMask = kLiveBit - 1;
inline constexpr std::uint64_t kLastEpoch = kLiveBit - 2;  // 2^63 − 2
inline constexpr std::size_t kRetireQueue = 64;
inline constexpr std::size_t kCompletionRing = 256;
inline constexpr int kRetireAttempts = 4;
inline constexpr std::chrono::milliseconds kRetireDeadline{750};
inline constexpr std::chrono::seconds kRecoverDeadline{2};

inline constexpr const char* kStoppingReason = "the retirement coordinator is stopping; no policy can run";

constexpr bool is_live(std::uint64_t state) noexcept { return (state & kLiveBit) != 0; }
constexpr std::uint64_t epoch_of(std::uint64_t state) noexcept { return state & kEpochMask; }

struct Ownership {
  enum class Kind : std::uint8_t { Vacant = 0, Starting = 1, Active = 2, Stopping = 3, Lost = 4 };
  Kind kind = Kind::Vacant;
  std::uint64_t generation = 0;  // Starting, Active, Stopping
  friend bool operator==(const Ownership&, const Ownership&) = default;
  std::string debug() const;  // "Active(3)"
};

struct StartRefused {
  enum class Kind : std::uint8_t { Active = 0, Starting = 1, Stopping = 2, WorkerUnavailable = 3 };
  Kind kind = Kind::Active;
  std::uint64_t generation = 0;
  std::error_code error{};  // WorkerUnavailable
  friend bool operator==(const StartRefused&, const StartRefused&) = default;
};

struct Recovery {
  enum class Kind : std::uint8_t { Recovered = 0, Incomplete = 1, Superseded = 2, Abandoned = 3 };
  Kind kind = Kind::Incomplete;
  std::uint64_t epoch = 0;  // Recovered: the new epoch
  friend bool operator==(const Recovery&, const Recovery&) = default;
  static Recovery recovered(std::uint64_t epoch) { return {Kind::Recovered, epoch}; }
  static Recovery incomplete() { return {Kind::Incomplete, 0}; }
  static Recovery superseded() { return {Kind::Superseded, 0}; }
  static Recovery abandoned() { return {Kind::Abandoned, 0}; }
};

// A settled retirement.
enum class Completion : std::uint8_t { Retired = 0, Escalated = 1, Superseded = 2, Cancelled = 3 };

// What the injector answers a bounded route retirement.
enum class RetireAnswer : std::uint8_t { Retired = 0, StillHeld = 1, Superseded = 2, NotAcknowledged = 3 };

// The policy's only way to the injector.
class InjectorEnv {
 public:
  virtual ~InjectorEnv() = default;
  // Whether an injector runs in this process (its input sink is installed).
  virtual bool installed() = 0;
  virtual RetireAnswer retire_route_bounded(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch,
                                            std::chrono::steady_clock::time_point deadline) = 0;
  virtual Recovery recover_bounded(std::uint64_t epoch, std::chrono::steady_clock::time_point deadline) = 0;
};

// Until an injector supplies its own: no injector here.
class NoInjector final : public InjectorEnv {
 public:
  bool installed() override { return false; }
  RetireAnswer retire_route_bounded(std::uint32_t, std::uint32_t, std::uint64_t,
                                    std::chrono::steady_clock::time_point) override {
    return RetireAnswer::NotAcknowledged;
  }
  Recovery recover_bounded(std::uint64_t, std::chrono::steady_clock::time_point) override {
    return Recovery::abandoned();
  }
};

struct RetireKey {
  std::uint32_t sid = 0;
  std::uint32_t confirm_gen = 0;
  std::uint64_t epoch = 0;
  friend auto operator<=>(const RetireKey&, const RetireKey&) = default;
};

// One retirement in flight: its completion, once stored, never changes.
class Slot {
 public:
  void publish(Completion code);
  std::optional<Completion> code();
  // Waits until a code is stored.
  Completion wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Completion> code_;
};

struct AuthorityOptions {
  std::shared_ptr<InjectorEnv> env = std::make_shared<NoInjector>();
  // The retry pause of a retirement (a plain sleep: at most 60 ms).
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // Tests: make the worker thread's spawn fail.
  bool fail_spawn = false;
};

namespace internal {
struct Coordinator;
struct Pending;
struct Control;
}  // namespace internal

class Authority {
 public:
  explicit Authority(AuthorityOptions options = {});
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  std::atomic<std::uint64_t>& state() noexcept { return state_; }
  std::uint64_t epoch() const noexcept { return epoch_of(state_.load(std::memory_order_acquire)); }
  bool live() const noexcept { return is_live(state_.load(std::memory_order_acquire)); }

  // The injector supplies its environment before installing the coordinator.
  void set_env(std::shared_ptr<InjectorEnv> env);
  std::expected<void, StartRefused> install_process_coordinator();
  // 0 submitted or already known, 1 no injector, 2 refused.
  std::uint8_t submit_retirement(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch, std::string why);
  bool quarantine(std::uint64_t epoch, std::string reason);
  Recovery publish_recovered(std::uint64_t epoch);
  // Stops and joins the coordinator (what dropping it does).
  void drop_coordinator();

  Ownership ownership();
  std::optional<std::string> reason();
  // The slot of a retirement in flight or settled since; none when unknown.
  std::shared_ptr<Slot> slot_of(const RetireKey& key);
  std::optional<Completion> completion_of(const RetireKey& key);

 private:
  friend struct internal::Coordinator;
  bool quarantine_locked(std::uint64_t epoch, std::string reason);
  Completion escalate(std::uint64_t epoch, std::string reason);
  void lose_ownership(std::uint64_t generation, Ownership next, const char* reason);
  Completion run_policy(const RetireKey& key, const std::string& why, internal::Control& control);
  void run_recovery_chain(std::uint64_t epoch, internal::Control& control);
  void worker_body(internal::Coordinator& c);

  AuthorityOptions options_;
  std::atomic<std::uint64_t> state_{kLiveBit | 1};
  std::mutex transition_;
  Ownership ownership_;
  std::uint64_t quarantined_epoch_ = 0;
  std::optional<std::string> reason_;
  std::atomic<std::uint64_t> next_generation_{1};
  std::mutex slot_mu_;
  std::unique_ptr<internal::Coordinator> coordinator_;
};

}  // namespace tavric_host::input_authority
