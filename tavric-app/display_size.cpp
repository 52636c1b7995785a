#include "tavric-app/display_size.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "host/capture/capture_mac/zero_copy_base_run.h"

namespace tavric_app {
namespace {

std::optional<std::uint32_t> side(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < kMinDisplaySide || v > kMaxDisplaySide) return std::nullopt;
  return v;
}

}  // namespace

std::expected<DisplaySize, std::string> display_size_from(const ::platform::env::Value& value) {
  if (!value.is_set()) return DisplaySize{};
  const auto text = value.text();
  if (text && text->empty()) return DisplaySize{};
  const auto refuse = [&] {
    return std::unexpected(fmt::format(
        "TAVRIC_SCRIPTED_DISPLAY must be WIDTHxHEIGHT, each side from {} to {} pixels (for example 1920x1080); "
        "it is \"{}\".",
        kMinDisplaySide, kMaxDisplaySide, text ? *text : std::string_view("(not text)")));
  };
  if (!text) return refuse();
  const auto x = text->find('x');
  if (x == std::string_view::npos) return refuse();
  const auto w = side(text->substr(0, x));
  const auto h = side(text->substr(x + 1));
  if (!w || !h) return refuse();
  return DisplaySize{*w, *h};
}

std::expected<std::uint32_t, std::string> scripted_fps_from(const ::platform::env::Value& value) {
  if (!value.is_set()) return kScriptedDisplayFps;
  const auto text = value.text();
  if (text && text->empty()) return kScriptedDisplayFps;
  constexpr std::uint32_t most = ::tavric_host::capture_mac::zc_base_run::STREAM_FPS;
  std::uint32_t v = 0;
  const bool digits = text && text->size() <= 3 && text->find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) (void)std::from_chars(text->data(), text->data() + text->size(), v);
  if (!digits || v < 1 || v > most) {
    return std::unexpected(
        fmt::format("TAVRIC_SCRIPTED_FPS must be a whole number of frames a second from 1 to {}; "
                    "it is \"{}\".",
                    most, text ? *text : std::string_view("(not text)")));
  }
  return v;
}

namespace {

std::expected<std::optional<std::uint64_t>, std::string> frames_from(const ::platform::env::Value& value,
                                                                     std::string_view name, std::uint64_t least) {
  const auto text = value.text();
  if (!value.is_set() || (text && text->empty())) return std::nullopt;
  std::uint64_t v = 0;
  const bool digits = text && text->size() <= 7 && text->find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) (void)std::from_chars(text->data(), text->data() + text->size(), v);
  if (!digits || v < least || v > kMostScriptedMotionFrames) {
    return std::unexpected(fmt::format("{} must be a whole number of frames from {} to {}; it is {}.", name, least,
                                       kMostScriptedMotionFrames,
                                       text ? ::platform::env::quoted(*text) : std::string("(not text)")));
  }
  return v;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> scripted_motion_from(const ::platform::env::Value& value) {
  return frames_from(value, "TAVRIC_TEST_SCRIPTED_MOTION_FRAMES", 1);
}

std::expected<std::optional<std::uint64_t>, std::string> scripted_still_change_from(
    const ::platform::env::Value& value) {
  return frames_from(value, "TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES", 2);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> scripted_still_periods(std::uint64_t motion,
                                                                            std::optional<std::uint64_t> every) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t from = motion;
  if (every) {
    for (std::uint64_t k = 1; k <= kMostScriptedStillChanges; ++k) {
      const std::uint64_t changed = motion + k * *every;
      out.emplace_back(from, changed);
      from = changed + 1;
    }
  }
  out.emplace_back(from, UINT64_MAX);
  return out;
}

std::uint32_t display_fps(bool x_display, std::uint32_t scripted_fps) {
  return x_display ? ::tavric_host::capture_mac::zc_base_run::STREAM_FPS : scripted_fps;
}

}  // namespace tavric_app
