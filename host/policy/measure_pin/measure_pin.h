// Opt-in measurement: a pin that holds the primary stream at a codec, rate and
// frame rate, and dumps of encoded units and source samples for offline
// analysis. Everything is off unless its switch is set; nothing here is needed
// for streaming and no failure here reaches the encoders.
//
// Switches, read by `config_from_environment` (the host reads them once, when
// it makes its pin):
//   TAVRIC_MEASURE_PIN_FILE             the pin file (no file: no pin, no dumps)
//   TAVRIC_MEASURE_DUMP_DIR             where dumps go (not created)
//   TAVRIC_MEASURE_NATIVE_AV1_COLD_KEYS "1": write the exact source of early AV1 key frames
//
// The dumps hold screen contents, so every file is created readable and
// writable by the owner only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/policy/measure_pin/pin_line.h"

namespace tavric_host::measure_pin {

struct Config {
  std::optional<std::filesystem::path> pin_file;
  std::optional<std::filesystem::path> dump_dir;
  bool native_av1_cold_keys = false;
};

Config config_from_environment();

// Screen contents: owner read/write only.
inline constexpr unsigned kDumpFileMode = 0600;

inline constexpr std::uint64_t kSampleIntervalUs = 500'000;
inline constexpr std::uint64_t kColdWindowUs = 9'999'999;
inline constexpr std::uint64_t kColdBoundBytes = 536'870'912;
inline constexpr std::size_t kColdWriterQueue = 4;

struct ColdContext {
  std::filesystem::path dump_dir;
  std::string name;
};

class MeasurePin {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit MeasurePin(Config config, Clock clock = &std::chrono::steady_clock::now);
  ~MeasurePin();
  MeasurePin(const MeasurePin&) = delete;
  MeasurePin& operator=(const MeasurePin&) = delete;

  // The pin file's reading, re-read at most once a second.
  Reading line();
  std::optional<Pin> pin();

  // Whether a source sample is due at capture time t (µs): at most one per
  // 500 ms across all callers.
  bool sample_due(std::uint64_t t);
  // Appends two small crops of a plane and their index line. "bgra" is 4
  // bytes per pixel, any other format 1.
  void dump_source(std::uint32_t fid, std::string_view format, std::span<const std::uint8_t> plane, std::size_t stride,
                   std::uint32_t width, std::uint32_t height);
  // Appends one encoded unit and its index line; AV1 key frames are joined
  // with their retained source.
  void dump_au(std::string_view codec_tag, std::uint32_t fid, bool key, std::span<const std::uint8_t> bytes,
               std::uint32_t width, std::uint32_t height, std::uint64_t submit_us, std::uint64_t out_us);

  // Retains the BGRA image about to be submitted to the AV1 encoder.
  void native_av1_cold_source(std::uint32_t fid, std::uint64_t capture_us, std::span<const std::uint8_t> plane,
                              std::size_t stride, std::uint32_t width, std::uint32_t height);
  // Forgets the image of a skipped or failed submission.
  void native_av1_cold_discard(std::uint32_t fid);
  std::optional<ColdContext> native_av1_cold_context();

  // Blocks until every key source handed to the writer is written. For tests
  // and orderly shutdown.
  void drain_cold_writer();
  // Bytes of retained cold-key images.
  std::uint64_t cold_retained_bytes();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavric_host::measure_pin
