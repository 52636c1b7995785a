// Where the diagnostic rows of native sessions go: the joined recovery
// timeline, one root per session keyed by the session allocator's id. Its
// roots belong to the process (at most four sessions get one), so the
// timeline is one process-wide table; the module that keeps it installs
// itself here while its capture is on. With none installed, rows go nowhere
// and no state is kept. Rows never change a decision.
//
//   native_recovery_timeline::install(timeline);   // when the capture starts
//   native_recovery_timeline::record(root, 38, 130, {reason, serial});
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace tavric_host::native_recovery_timeline {

using Instant = std::chrono::steady_clock::time_point;

class Timeline {
 public:
  // A value the row has no fact for.
  static constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();

  virtual ~Timeline() = default;
  // One row on `channel` with reason `code` for the session root `root` (0
  // for a row that names no session). Runs under the caller's locks (the
  // allocation registry's, the chain ladder table's, a receipt's): it must
  // not call back into the host.
  virtual void record(std::uint64_t root, std::uint8_t channel, std::uint8_t code,
                      std::span<const std::int64_t> values) = 0;
  // `at` as a stamp of the root's timeline; none when the root is unknown or
  // its capture is frozen.
  virtual std::optional<std::int64_t> stamp(std::uint64_t root, Instant at) = 0;
  // Stops the root's capture; later rows are not kept.
  virtual void freeze(std::uint64_t root) = 0;
  // Takes a root for the session under `key`, started at the session time
  // `start_us`; false when no root is free or capture is off for it.
  virtual bool register_root(std::uint64_t /*key*/, std::int64_t /*start_us*/) { return false; }
  // The session under `key` ended in failure (its capture is kept).
  virtual void fail(std::uint64_t /*key*/) {}
  // The session's registration was dropped.
  virtual void end(std::uint64_t /*key*/) {}
};

// A session's registration on the timeline it was registered with; failing
// it marks the session's root failed there, dropping it ends the session
// there.
class Guard {
 public:
  Guard(std::weak_ptr<Timeline> timeline, std::uint64_t key) : timeline_(std::move(timeline)), key_(key) {}
  Guard(Guard&& other) noexcept : timeline_(std::exchange(other.timeline_, {})), key_(other.key_) {}
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();
  void fail() const;
  std::uint64_t key() const noexcept { return key_; }

 private:
  std::weak_ptr<Timeline> timeline_;
  std::uint64_t key_;
};

// Registers the session under `key` on the installed timeline, if any takes
// it; none otherwise (rows of an unregistered session go nowhere).
std::optional<Guard> register_root(std::uint64_t key, std::int64_t start_us);

// Replaces the process's timeline; null removes it.
void install(std::shared_ptr<Timeline> timeline);
std::shared_ptr<Timeline> current();

// A row of unsigned values (each kept as the signed value of the same bits)
// on the installed timeline, if any.
void record(std::uint64_t root, std::uint8_t channel, std::uint8_t code, std::initializer_list<std::uint64_t> values);

}  // namespace tavric_host::native_recovery_timeline
