// The two-chain capture self-test, a headless developer check of the capture
// engine: two real capture chains (the primary, stream 0, and one for a fresh
// stream id) capture and encode side by side, then each chain's key-frame
// recovery must follow its own viewer's evidence: chain A's viewer is stuck
// at an old frame, chain B's is current, and B must keep recovering on its
// own. The viewer evidence comes from the viewer's link-feedback script run
// by an outside JavaScript runtime (node, then deno) and goes through the
// production feedback reader. Every report line goes to standard output and
// to the log; the result is pass or fail.
//
// The chains' encode rate is their ladder target, which in a host only a
// viewer session's link tick publishes. With no session here the probe hands
// both chains ladders of its own: no target (the base rate) while they
// capture, then the recovery phase's 600 kbit/s, which (with game mode) puts
// them on the scaled low-latency path with long-term references, where the
// recovery gate consults the viewers' decoded frames.
//
//   bool passed = tavric_host::run_twochain_probe(10);   // the process exits 0 or 1 on it
//
// It leaves process-wide state changed (the stream id counter, both chains'
// sources, game mode and the target bitrate, the recovery tally, the capture
// threads still running): the process is meant to end right after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/media/video_au/base_au.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host {

bool run_twochain_probe(std::uint64_t seconds);

namespace twochain_probe {

// What one chain delivered during the capture phase.
struct ChainStats {
  std::optional<std::uint32_t> first_fid;
  std::optional<std::uint32_t> last_fid;
  std::uint64_t aus = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t fid_regressions = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dims;

  void note(const video_au::BaseAu& au);
};

bool run(std::uint64_t seconds);

// "  chain A: aus=30 (10.0/s)  keyframes=1  bytes=…  fid=Some(1)..Some(30)  fid_regressions=0  dims=Some((640, 352))"
std::string report_line(std::string_view name, const ChainStats& stats, double seconds);
// Prints `report_line` (and logs it).
void report(std::string_view name, const ChainStats& stats, double seconds);

// Takes access units without waiting until the channel answers with an
// error (empty, lagged or closed); (count, key or recovery-key count).
std::pair<std::uint64_t, std::uint64_t> drain_counting(platform::runtime::broadcast::Receiver<video_au::BaseAu>& rx);

// The viewer's feedback messages for one stream, from its link-feedback
// script: the output lines that begin with "{"; none when no runtime could
// run it (the notes of each attempt are printed then).
std::vector<std::string> viewer_link_fb(std::uint32_t sid, std::uint32_t received_fid, std::uint32_t decoded_fid,
                                        bool is_primary);
// One step of a viewer's reports: what it received and decoded last.
struct FeedbackStep {
  std::uint32_t received_fid = 0;
  std::uint32_t decoded_fid = 0;
};
// The messages of each step of a schedule, from one run of the script; an
// empty list when no runtime could run it (said once, as above).
std::vector<std::vector<std::string>> viewer_link_fb(std::uint32_t sid, std::span<const FeedbackStep> steps,
                                                     bool is_primary);

// Where the viewer's link-feedback script is read from: the build's
// source tree unless `TAVRIC_VIEWER_FEEDBACK_SCRIPT` names another file.
std::filesystem::path feedback_script_path();
// The short script a runtime runs for one call (the contract of the
// viewer's link-feedback module between its marker lines).
std::string producer_script(const std::filesystem::path& viewer_script, std::uint32_t sid, std::uint32_t received_fid,
                            std::uint32_t decoded_fid, bool is_primary);
// The same over a schedule: each step's messages, a "--" line between steps.
std::string producer_script(const std::filesystem::path& viewer_script, std::uint32_t sid,
                            std::span<const FeedbackStep> steps, bool is_primary);
// After each "t":"link_fb" member, the member "seq" with `seq`.
std::string with_seq(std::string_view line, std::uint32_t seq);

}  // namespace twochain_probe

}  // namespace tavric_host
