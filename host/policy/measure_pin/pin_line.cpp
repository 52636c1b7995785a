#include "host/policy/measure_pin/pin_line.h"

#include <vector>

namespace tavric_host::measure_pin {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

// Decimal u32 with an optional leading '+'; anything else fails.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFULL) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<PinCodec> parse_codec(std::string_view token) {
  if (token == "av1") {
    return PinCodec::Av1;
  }
  if (token == "h264") {
    return PinCodec::H264;
  }
  if (token == "hevc") {
    return PinCodec::Hevc;
  }
  return std::nullopt;
}

}  // namespace

std::string_view debug_name(PinCodec codec) noexcept {
  switch (codec) {
    case PinCodec::Av1: return "Av1";
    case PinCodec::H264: return "H264";
    case PinCodec::Hevc: return "Hevc";
  }
  return "?";
}

std::optional<std::string> Reading::name() const {
  if (pin) {
    return pin->cell;
  }
  return record;
}

std::string sanitize_label(std::string_view token) {
  std::string out;
  for (char c : token) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(c);
    }
  }
  return out;
}

Reading parse_pin_file(std::string_view contents) {
  std::string_view line = contents.substr(0, contents.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  const auto parts = tokens(line);
  if (parts.empty()) {
    return {};
  }
  if (parts[0] == "record") {
    return {std::nullopt, parts.size() > 1 ? sanitize_label(parts[1]) : std::string("record")};
  }
  if (parts.size() < 3) {
    return {};
  }
  const auto codec = parse_codec(parts[0]);
  const auto bps = parse_u32(parts[1]);
  const auto fps = parse_u32(parts[2]);
  if (!codec || !bps || !fps || *bps == 0 || *fps == 0) {
    return {};
  }
  return {Pin{*codec, *bps, *fps, parts.size() > 3 ? sanitize_label(parts[3]) : std::string("cell")}, std::nullopt};
}

std::string debug_string(const std::optional<Pin>& pin) {
  if (!pin) {
    return "None";
  }
  return "Some(Pin { codec: " + std::string(debug_name(pin->codec)) + ", bps: " + std::to_string(pin->bps) +
         ", fps: " + std::to_string(pin->fps) + ", cell: \"" + pin->cell + "\" })";
}

std::string debug_string(const std::optional<std::string>& record) {
  return record ? "Some(\"" + *record + "\")" : std::string("None");
}

}  // namespace tavric_host::measure_pin
