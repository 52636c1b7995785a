// The opt-in source flight recorder as the capture path uses it: retention
// leases for captured surfaces and small fixed-size events. The recorder
// itself belongs to the capture-chain side; until one is installed the
// recorder is off, every lease is 0 and events are dropped. Calls never block.
#pragma once

#include <cstdint>
#include <memory>

namespace tavric_host::capture_mac::source_recorder {

// Event kinds written by the capture path.
inline constexpr std::uint64_t ENTER = 1;
inline constexpr std::uint64_t EXIT = 2;
inline constexpr std::uint64_t OP = 3;
inline constexpr std::uint64_t HEARTBEAT = 4;
inline constexpr std::uint64_t NO_CONTENT = 6;
inline constexpr std::uint64_t ADMISSION = 7;
inline constexpr std::uint64_t ENCODE_BEGIN = 8;
inline constexpr std::uint64_t OUTPUT = 9;
inline constexpr std::uint64_t RELEASE_BEGIN = 11;
inline constexpr std::uint64_t VT_SUBMIT = 14;
inline constexpr std::uint64_t OUTPUT_OWNER = 15;
inline constexpr std::uint64_t CAPTURE_DEFER = 19;
inline constexpr std::uint64_t STASH_POLL = 20;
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
  // A source token for a capture run's diagnostics; 0 when full.
  virtual std::uint64_t register_source() { return 0; }
  // Records the source's end and frees its slot.
  virtual void unregister_source(std::uint64_t /*token*/) {}
};

// Installs the process's recorder (null turns it off).
void install(std::shared_ptr<Recorder> recorder);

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

}  // namespace tavric_host::capture_mac::source_recorder
