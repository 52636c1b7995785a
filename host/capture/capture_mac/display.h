// What the capture path and input aiming ask about the screen: the displays and
// windows a viewer may pick, which display the primary chain captures, the
// coded size a capture is encoded at, screen-recording access, and the
// integer tuning knobs; where a window is, whether it shows or is uncovered
// and raising it are the window server's answers (window_query.h), named here
// as the capture side always has.
//
// Nothing here fails: a platform query that fails folds into an empty list,
// none, false, `Unknown` or 1.0, and only `resolve_display_id` logs. Window
// descriptions with keys of unexpected types count as missing data.
//
//   auto [w, h] = display::cap_dims(3024, 1964);   // (3024, 1964)
//   auto [w, h] = display::cap_dims(7680, 3240);   // (3840, 1616)
//
// Integer tuning knobs of the capture path come from the environment, else
// from a "KEY=VAL" line of the knobs file, read afresh on every call so that
// an operator can retune a running host by editing that file:
//
//   if (auto v = display::env_u32("TAVRIC_VT_LL")) { ... }
//
// A decision on the capture queue reads through the run's `KnobsFile`
// (knobs_file.h) instead: the same answer, without reading an unchanged file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/capture/window_query/window_query.h"
#include "host/media/chain_api/chain_geometry.h"
#include "platform/env/env.h"

namespace tavric_host::capture_mac::display {

inline constexpr std::string_view KNOBS_FILE = "/tmp/tavric-knobs";

// The environment variable `key`, trimmed and parsed as u32; else the value of
// the first line "key=value" (both sides trimmed) of the knobs file parsed as
// u32; else none. An unparsable variable falls through to the file; a missing
// file or an unparsable line gives none.
std::optional<std::uint32_t> env_u32(std::string_view key);

// The same with the knobs file given: for tests, which must not write the
// machine-wide file.
std::optional<std::uint32_t> env_u32_from(std::string_view key, std::string_view knobs_path);

// The first "key=value" line for `key` in the knobs file, trimmed, as text; none
// when the file or the line is missing.
std::optional<std::string> knob_text_from(std::string_view key, std::string_view knobs_path);

// The value of one knobs-file line when its key is `key` ("key=value", both
// sides trimmed); none for another key or a line without "=".
std::optional<std::string> knob_line_value(std::string_view line, std::string_view key);

// The environment variable `key` as a knob (see env_u32); none when it is
// unset or unparsable, so the knobs file decides.
std::optional<std::uint32_t> env_knob_u32(std::string_view key);

// Trims ASCII whitespace and parses a decimal u32 (no sign, no overflow).
std::optional<std::uint32_t> parse_u32(std::string_view text);
// The same with one optional leading "+": the form of knobs and arguments.
std::optional<std::uint32_t> parse_knob_u32(std::string_view text);

inline constexpr std::uint32_t MAX_CODED_W = 3840;
inline constexpr std::uint32_t MAX_CODED_H = 2048;
inline constexpr std::uint32_t MIN_WINDOW_SIDE = 96;

// The plain values of the screen (chain_api/chain_geometry.h), under the
// names the capture side has always used.
using SourceInfo = chain_api::SourceInfo;
using WindowTarget = chain_api::WindowTarget;
using WindowRect = chain_api::WindowRect;
using WindowObservation = chain_api::WindowObservation;

// Displays first (in capture-service order), then the windows worth offering.
std::vector<SourceInfo> enumerate_sources();
// The display the primary captures: "--display N" when in range, else the
// main display when listed, else the first listed; none without displays.
std::optional<std::uint32_t> resolve_display_id();
// The index after the first "--display" argument.
std::optional<std::uint32_t> display_arg();
// The value after the first "--width" argument.
std::optional<std::uint32_t> width_arg();
// The coded size for a native size: the size itself when within the ceilings
// (at least 16 a side), else scaled down (never up, aspect kept) under them,
// each side a multiple of 16 and at least 16.
std::pair<std::uint32_t, std::uint32_t> cap_dims(std::uint32_t w, std::uint32_t h);
// The same with the knobs file given (tests).
std::pair<std::uint32_t, std::uint32_t> cap_dims_from(std::uint32_t w, std::uint32_t h, std::string_view knobs_path);
// Pixels per point of the main display, at least 1.0.
double main_backing_scale();
// Where a window is, whether it shows and is uncovered, and raising it: the
// window server's answers (window_query.h), under the capture side's names.
using window_query::AxRaiseSteps;
using window_query::raise_window;
using window_query::raised_window_order;
using window_query::window_observe_direct;
using window_query::window_target_direct;
using window_query::window_uncovered_at;
// The preflight check only: never prompts.
bool has_screen_recording();
// The preflight check, then the system prompt when it answered false.
bool ensure_screen_recording();
// One "Tavric capture environment" event (target "tavric_support").
void log_capture_environment();
// TAVRIC_DESKTOP_RES_FLOOR, read once: on when unset or exactly "1".
bool desktop_floor_enabled();
bool desktop_floor_from(const platform::env::Value& value);
// The display's current mode in pixels, else the capture-service size; each
// side even and at least 2.
std::pair<std::uint32_t, std::uint32_t> pixel_dims(std::uint32_t display_id, std::uint32_t sck_w, std::uint32_t sck_h);
// ((logical w, h), scale × 1000) of a display whose bounds and pixels agree
// on one scale of at least 0.99; none otherwise.
std::optional<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> display_logical_dims(
    std::uint32_t display_id, std::uint32_t physical_w, std::uint32_t physical_h);

// The program's arguments, program path first: those recorded at start-up,
// else the process's own command line.
std::vector<std::string> command_line();
void set_command_line(std::vector<std::string> args);

namespace testing {
// Replaces the command line for one scope.
class ScopedCommandLine {
 public:
  explicit ScopedCommandLine(std::vector<std::string> args);
  ~ScopedCommandLine();
  ScopedCommandLine(const ScopedCommandLine&) = delete;
  ScopedCommandLine& operator=(const ScopedCommandLine&) = delete;

 private:
  std::optional<std::vector<std::string>> previous_;
};
const platform::env::Switch<bool>& desktop_floor_switch();
}  // namespace testing

}  // namespace tavric_host::capture_mac::display
