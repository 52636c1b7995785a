// The measurement pin file's first line: a codec, bitrate and frame rate to
// hold the primary stream at, or only a measurement name for the dumps.
//
//   hevc 4000000 60 desk-1     pin HEVC at 4 Mbit/s, 60 fps, cell "desk-1"
//   record run2                no pin, dumps named "run2"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::measure_pin {

enum class PinCodec : std::uint8_t { Av1 = 0, H264 = 1, Hevc = 2 };

std::string_view debug_name(PinCodec codec) noexcept;

struct Pin {
  PinCodec codec = PinCodec::H264;
  std::uint32_t bps = 0;  // above 0
  std::uint32_t fps = 0;  // above 0
  std::string cell;       // names the dump files

  friend bool operator==(const Pin&, const Pin&) = default;
};

struct Reading {
  std::optional<Pin> pin;
  std::optional<std::string> record;

  // The name dumps are filed under: the pin's cell, else the record name.
  std::optional<std::string> name() const;
  friend bool operator==(const Reading&, const Reading&) = default;
};

// Parses the file's contents; only the first line counts.
Reading parse_pin_file(std::string_view contents);

// Keeps the ASCII letters, digits, '_' and '-' of a label.
std::string sanitize_label(std::string_view token);

// Debug forms used in the diagnostic log line.
std::string debug_string(const std::optional<Pin>& pin);
std::string debug_string(const std::optional<std::string>& record);

}  // namespace tavric_host::measure_pin
