// The opt-in source flight recorder as the capture path uses it: retention
// leases for captured surfaces and small fixed-size events. There is one
// recorder for the whole process, or none: every producer (the capture
// queue, the encoders' output threads, the chroma and AV1 workers, key-frame
// recovery) records into the same one through these free functions. Without
// it every lease is 0 and events are dropped. Calls never block.
//
// The capture run calls `initialize` on its own thread before it builds a
// stream: once per process, and only when `TAVRIC_SOURCE_RECORDER` is exactly
// "1", it asks the factory it is given for the recorder and its worker (the
// capture run gives `start_recorder`, source_recorder_worker.h); tests put
// their own recorder in place for a scope (`testing::ScopedRecorder`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/env/env.h"

namespace tavric_host::recovery_publication {
class RecoveryRecorder;
}  // namespace tavric_host::recovery_publication

namespace tavric_host::capture_mac::source_recorder {

// Event kinds written by the capture path.
inline constexpr std::uint64_t ENTER = 1;
inline constexpr std::uint64_t EXIT = 2;
inline constexpr std::uint64_t OP = 3;
inline constexpr std::uint64_t HEARTBEAT = 4;
inline constexpr std::uint64_t CONTENT = 5;
inline constexpr std::uint64_t NO_CONTENT = 6;
inline constexpr std::uint64_t ADMISSION = 7;
inline constexpr std::uint64_t ENCODE_BEGIN = 8;
inline constexpr std::uint64_t OUTPUT = 9;
inline constexpr std::uint64_t RELEASE_BEGIN = 11;
inline constexpr std::uint64_t VT_SUBMIT = 14;
inline constexpr std::uint64_t OUTPUT_OWNER = 15;
// Written by the chain's key-frame recovery owner: the source field is the
// chain's stream id, the arguments the serial and the source generation (as
// the evidence report names them: "(serial,generation); source=sid").
inline constexpr std::uint64_t RECOVERY_EPISODE = 17;
inline constexpr std::uint64_t RECOVERY_KEY_TAKEN = 18;
inline constexpr std::uint64_t CAPTURE_DEFER = 19;
inline constexpr std::uint64_t STASH_POLL = 20;
// Source work deferred by native source admission (µs until due, build
// generation, structural 0/1, 0); the source is the chain's stream id.
inline constexpr std::uint64_t SOURCE_DEFER = 21;
inline constexpr std::uint64_t HELD_POLL = 22;

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Opens a retention lease; non-zero.
  virtual std::uint64_t retain(std::uint32_t surface_id, std::uint32_t fid, std::uint64_t generation,
                               std::uint32_t line, std::uintptr_t buffer) = 0;
  // Closes a lease; unknown leases are ignored.
  virtual void release(std::uint64_t lease) = 0;
  virtual void event(std::uint64_t kind, std::uint64_t source, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                     std::uint64_t d) = 0;
  // A content callback of `source` (it also feeds the source's stall
  // detector in the recorder proper).
  virtual void content(std::uint64_t source, std::uint32_t surface, std::uint64_t display_ticks, std::uint32_t sid,
                       std::uint64_t generation) {
    event(CONTENT, source, surface, display_ticks, sid, generation);
  }
  // A source token for a capture run's diagnostics; 0 when full.
  virtual std::uint64_t register_source() { return 0; }
  // Records the source's end and frees its slot.
  virtual void unregister_source(std::uint64_t /*token*/) {}
  // False once the recorder turned itself off for good.
  virtual bool is_enabled() const noexcept { return true; }
};

// What a chain's recovery owner is made with (the owners cannot reach this
// recorder: it depends on them): their opened episodes and taken key requests
// as RECOVERY_EPISODE and RECOVERY_KEY_TAKEN events of the process's
// recorder, dropped while there is none.
std::shared_ptr<recovery_publication::RecoveryRecorder> recovery_forward();

// Creates the recorder and starts its worker; an error (the worker could not
// start) leaves the recorder off.
using Factory = std::function<std::expected<std::shared_ptr<Recorder>, std::string>()>;
// `TAVRIC_SOURCE_RECORDER`: on only for exactly "1"; read once.
const platform::env::Switch<bool>& recorder_switch() noexcept;
// The switch's rule: exactly "1" asks for the recorder; unset, other text
// ("true", " 1") or bytes that are not text leave it absent.
bool recorder_requested(const platform::env::Value& value) noexcept;
// Once per process (later calls do nothing); with the switch on, makes the
// factory's recorder the process's, or logs "source recorder worker unavailable; recorder
// disabled" when there is no factory or it failed.
void initialize(const Factory& factory = {});

bool enabled() noexcept;
// 0 when the recorder is off.
std::uint64_t retain(std::uint32_t surface_id, std::uint32_t fid, std::uint64_t generation, std::uint32_t line,
                     std::uintptr_t buffer);
// 0 is ignored.
void release(std::uint64_t lease);
// 0 when the recorder is off or full.
std::uint64_t register_source();
// 0 is ignored.
void unregister_source(std::uint64_t token);
void event(std::uint64_t kind, std::uint64_t source, std::uint64_t a, std::uint64_t b, std::uint64_t c,
           std::uint64_t d);
// A content callback: the surface, the display time in host ticks (0 when
// absent), the chain's stream id and the build's generation.
void content(std::uint64_t source, std::uint32_t surface, std::uint64_t display_ticks, std::uint32_t sid,
             std::uint64_t generation);

namespace testing {
// Lets the next `initialize` run again.
void forget_initialized();
// Makes `recorder` the process's recorder for one scope (null: none), then
// puts back the one there was.
class ScopedRecorder {
 public:
  explicit ScopedRecorder(std::shared_ptr<Recorder> recorder);
  ~ScopedRecorder();
  ScopedRecorder(const ScopedRecorder&) = delete;
  ScopedRecorder& operator=(const ScopedRecorder&) = delete;

 private:
  std::shared_ptr<Recorder> previous_;
};
}  // namespace testing

}  // namespace tavric_host::capture_mac::source_recorder
