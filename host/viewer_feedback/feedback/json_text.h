// JSON string text for the notices the hub writes to the viewer.
//
//   std::string out = "{\"label\":";
//   append_json_string(out, label);   // "video-0", with quotes, backslashes and control characters escaped
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavric_host::feedback {

// Appends `text` as a JSON string: quoted, with '"' and '\' escaped and every
// control character as \u00XX.
inline void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      char esc[8];
      (void)std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace tavric_host::feedback
