// Optional "vt_encode" signpost intervals around every base encode, so a
// profiler can show each frame's encode latency by frame id. Present only when
// `TAVRIC_SIGNPOST` is in the environment (any value, read once); otherwise
// `encode_begin` is one load of an initialised cell.
//
// On this build a signpost is a trace event on target "tavric_host::signpost".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavric_host::signpost {

inline constexpr const char* NAME_ENCODE = "vt_encode";
inline constexpr const char* EMPTY = "";
inline constexpr const char* kSubsystem = "com.ilvex.tavric";
inline constexpr const char* kCategory = "encode";
// Signpost ids of base encodes: the frame id with bit 40 set.
inline constexpr std::uint64_t kEncodeIdBit = std::uint64_t{1} << 40;

struct LogHandle {
  std::string subsystem;
  std::string category;
};

// The process's handle; none when signposts are off.
const std::optional<LogHandle>& LOG();
// The handle the environment value would give (for tests of the rule).
std::optional<LogHandle> handle_for(const char* env_value);

void encode_begin(std::uint64_t id);
void encode_end(std::uint64_t id);

namespace testing {
std::uint64_t intervals_begun() noexcept;
std::uint64_t intervals_ended() noexcept;
// While alive, intervals are emitted (or not) whatever the environment said.
class ScopedEnabled {
 public:
  explicit ScopedEnabled(bool on);
  ~ScopedEnabled();
  ScopedEnabled(const ScopedEnabled&) = delete;
  ScopedEnabled& operator=(const ScopedEnabled&) = delete;

 private:
  std::optional<bool> previous_;
};
}  // namespace testing

}  // namespace tavric_host::signpost
