// The source recorder's worker: the only part of the recorder that touches
// the disk. On its own thread ("source-recorder", utility priority) it
// announces itself with "armed.json" in a run folder of its own, polls the
// recorder ten times a second for a trigger (a source that showed a burst of
// fast content and then fell silent, or the process's first key-frame
// recovery request), and for each trigger writes a trigger marker, waits two
// seconds and writes a pause report with a snapshot from each moment.
//
// Evidence is metadata only and is never replaced or deleted: every file is
// written new (0600) through `write_bounded`, which holds a cross-process
// quota on the root folder and refuses a target outside a run folder of it.
// Any failure, and the eighth report, turn the recorder off for good.
//
//   initialize(&start_recorder);   // the capture run, once per process
//
// Root folder: `TAVRIC_SOURCE_RECORDER_DIR` as given, else
// "$HOME/Library/Logs/Tavric/source-recorder" (relative without `HOME`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "host/capture/capture_mac/source_recorder.h"
#include "host/capture/capture_mac/source_recorder_ring.h"

namespace tavric_host::capture_mac::source_recorder {

inline constexpr std::uint64_t GAP_US = 500'000;
inline constexpr std::uint64_t FAST_FRAME_MINIMUM = 10;
inline constexpr std::uint64_t COOLDOWN_US = 60'000'000;
inline constexpr std::uint64_t MAX_DUMPS = 8;
inline constexpr std::uint64_t DISK_LIMIT = 134'217'728;
inline constexpr std::uint64_t FILE_COUNT_LIMIT = 4'096;
inline constexpr std::uint64_t POLL_US = 100'000;
inline constexpr std::uint64_t TAIL_US = 2'000'000;

inline constexpr const char* kSilenceReason = "content silence after >=10 consecutive intervals below 100ms";
inline constexpr const char* kRecoveryReason = "first recovery request (no content prerequisite)";

// Where the evidence goes, read now.
std::filesystem::path root_folder();

// Writes `value` as compact JSON into the new file `target`, which must sit
// directly in a run folder directly under `root`. Fails (writing nothing)
// when another recorder holds the quota lock, when the run folders hold more
// than 4,096 entries, or when their files and the new text pass 128 MiB.
std::expected<void, std::string> write_bounded(const std::filesystem::path& root, const std::filesystem::path& target,
                                               const nlohmann::json& value);

// Whether a source's reading makes a content-silence trigger at `now_us`.
bool silence_eligible(const SourceReading& source, std::uint64_t now_us);

// The worker body over `recorder`; returns when the worker ends (the
// recorder is then off).
void run_worker(RingRecorder& recorder, const std::filesystem::path& root, std::uint64_t pid);

// The capture run's factory: a recorder of `EVENTS` slots with its worker
// thread started; an error when the thread cannot start.
std::expected<std::shared_ptr<Recorder>, std::string> start_recorder();

// Lowercase SHA-256 digests of the capture module's and the recorder's
// source text, taken when the program was built.
const char* capture_source_sha256() noexcept;
const char* recorder_source_sha256() noexcept;

}  // namespace tavric_host::capture_mac::source_recorder
