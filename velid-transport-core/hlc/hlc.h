// The node's hybrid logical clock: microseconds since the Unix epoch that
// strictly increase on this node, stay within `max_drift` of physical time,
// never run backwards when the wall clock steps back, and absorb the
// timestamps of other nodes. With a reservation (the mark file "hlc.mark")
// the clock never reissues a value across a restart, even after a crash.
//
//   auto clock = std::make_shared<SystemClock>();
//   auto mark = HighWaterMark::load(dir / "hlc.mark");        // optional u64, or IoError
//   Hlc hlc = Hlc(clock, 500ms, start).with_reservation(
//       std::make_shared<HighWaterMark>(dir / "hlc.mark"), mark.value_or(0), 1s);
//   std::uint64_t t = hlc.try_now().value();                 // or HlcError: Unavailable / Wait
//   if (auto r = hlc.observe(remote); !r) { /* ObserveError: Unavailable / Ahead */ }
//
// One mutex guards the state; the physical reading, the decision and the
// reservation write all happen under it, so a reservation is durable before
// any value it covers is returned. `try_now` and `observe` allocate nothing
// on their success path.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velid_transport_core::hlc {

// Durations given to the clock become whole microseconds, capped here.
inline constexpr std::uint64_t kMaxMicros = (std::uint64_t{1} << 62) - 1;

// "1.5s", "250ms", "12µs", "0ns": the largest unit that keeps the integer
// part non-zero, the fraction without trailing zeros.
std::string compact_duration(std::uint64_t seconds, std::uint32_t nanos);
std::string compact_micros(std::uint64_t micros);
std::string compact_duration(std::chrono::nanoseconds d);

// Whole microseconds of `d`, negative as 0, capped at kMaxMicros.
std::uint64_t to_micros_capped(std::chrono::nanoseconds d);

// The physical time source.
class PhysicalClock {
 public:
  virtual ~PhysicalClock() = default;
  // Microseconds since the Unix epoch; 0 before the epoch.
  virtual std::uint64_t wall_micros() const = 0;
  // Elapsed time on a monotonic clock since a fixed origin.
  virtual std::chrono::nanoseconds monotonic() const = 0;
};

// The operating system's real-time and monotonic clocks; the monotonic origin
// is the instant of construction.
class SystemClock final : public PhysicalClock {
 public:
  SystemClock();
  std::uint64_t wall_micros() const override;
  std::chrono::nanoseconds monotonic() const override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

// An I/O failure: the kind a caller may tell apart, and the text a person reads.
struct IoError {
  enum class Kind : std::uint8_t { not_found, invalid_data, other };
  Kind kind = Kind::other;
  std::string message;
};

// Makes durable the promise that no timestamp at or below `until` is issued
// after a restart.
class Reservation {
 public:
  virtual ~Reservation() = default;
  virtual std::expected<void, IoError> reserve(std::uint64_t until) = 0;
};

// The mark file: the decimal digits of the reserved timestamp, nothing else.
class HighWaterMark final : public Reservation {
 public:
  explicit HighWaterMark(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Writes "<path>.tmp", flushes it, renames it over the mark and flushes the
  // folder, so the rename itself is durable.
  std::expected<void, IoError> reserve(std::uint64_t until) override;

  // None when the file is missing; invalid_data "not a timestamp (…): \"…\""
  // when its trimmed text is not an unsigned decimal (one leading '+' allowed).
  static std::expected<std::optional<std::uint64_t>, IoError> load(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

// Failures of try_now.
struct HlcError {
  enum class Kind : std::uint8_t { unavailable, wait };
  Kind kind = Kind::unavailable;
  std::string text;               // unavailable: the reservation's error
  std::uint64_t wait_micros = 0;  // wait: how long physical time must advance
  // "clock unavailable: …" or "the clock must wait 1.5s for physical time".
  std::string to_string() const;
};

// Failures of observe.
struct ObserveError {
  enum class Kind : std::uint8_t { unavailable, ahead };
  Kind kind = Kind::unavailable;
  std::string text;                // unavailable: the reservation's error
  std::uint64_t ahead_micros = 0;  // ahead: remote − physical
  // "clock unavailable: …" or "remote timestamp is 1.5s ahead of the local clock".
  std::string to_string() const;
};

class Hlc {
 public:
  // last = start; the anchors from one reading of `clock`; no reservation.
  Hlc(std::shared_ptr<const PhysicalClock> clock, std::chrono::nanoseconds max_drift, std::uint64_t start);
  Hlc(Hlc&& other) noexcept;
  Hlc& operator=(Hlc&&) = delete;
  Hlc(const Hlc&) = delete;

  // The same clock with `reservation` installed (replacing any earlier one),
  // covered up to `covered`, reserving `step` ahead of each needed value.
  Hlc with_reservation(std::shared_ptr<Reservation> reservation, std::uint64_t covered,
                       std::chrono::nanoseconds step) &&;

  std::uint64_t last() const;
  std::uint64_t max_drift_micros() const { return max_drift_; }
  std::expected<std::uint64_t, HlcError> try_now();
  std::expected<void, ObserveError> observe(std::uint64_t remote);

 private:
  struct State {
    std::uint64_t last = 0;
    std::uint64_t covered = 0;
    std::uint64_t anchor_wall = 0;
    std::chrono::nanoseconds anchor_mono{0};
  };
  std::uint64_t physical_locked();
  // Empty on success, else the reservation's error text.
  std::optional<std::string> cover_locked(std::uint64_t t);

  std::shared_ptr<const PhysicalClock> clock_;
  mutable std::mutex mu_;
  State state_;
  std::uint64_t max_drift_;
  std::shared_ptr<Reservation> reservation_;
  std::uint64_t reserve_step_ = 0;
};

// How a node's clock starts from its mark.
struct StartDecision {
  enum class Kind : std::uint8_t { wait, start };
  Kind kind = Kind::start;
  std::chrono::microseconds wait{0};  // wait: how long until the mark is reached
  std::uint64_t start = 0;            // start: the first floor
  bool ahead_of_wall = false;         // start: the mark is far ahead of the wall clock
  friend bool operator==(const StartDecision&, const StartDecision&) = default;
};
StartDecision decide_start(std::optional<std::uint64_t> mark, std::uint64_t wall, std::chrono::nanoseconds tolerance);

// At most one warning per sender per interval, for at most `capacity`
// senders at once.
class SenderWarnLimiter {
 public:
  // `clock` supplies the monotonic instants; none: a SystemClock.
  SenderWarnLimiter(std::chrono::nanoseconds interval, std::size_t capacity,
                    std::shared_ptr<const PhysicalClock> clock = nullptr);
  bool allow(std::string_view sender);
  // The process-wide limiter: 60 s, 1024 senders.
  static SenderWarnLimiter& global();

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::nanoseconds, std::less<>> last_;
  std::chrono::nanoseconds interval_;
  std::size_t capacity_;
  std::shared_ptr<const PhysicalClock> clock_;
};

}  // namespace velid_transport_core::hlc
