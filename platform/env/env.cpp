/*
 * Reads environment variables, sorts their values into text and not text, and lets a scope
 * override them. A lookup asks the table of overrides first and the real environment only for
 * names not in it. ScopedVar changes just that table, so code calling getenv directly does not see
 * an override.
 */
#include "platform/env/env.h"

#include <cstdint>
#include <cstdlib>
#include <map>

namespace platform::env {
namespace {

std::mutex g_vars_mu;
// Overridden variables; a mapped nothing means "unset". Guarded by g_vars_mu.
std::map<std::string, std::optional<std::string>, std::less<>>& vars() {
  // Never freed, so lookups and ScopedVar destructors that run during static destruction still
  // find the table.
  static auto* const m = new std::map<std::string, std::optional<std::string>, std::less<>>();
  return *m;
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // The bounds test makes a sequence cut off at the end fail, and lets the reads of bytes[i + 1]
  // below happen only in range.
  auto cont = [&](std::size_t at) { return at < n && (static_cast<std::uint8_t>(bytes[at]) & 0xC0) == 0x80; };
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
      continue;
    }
    if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
      if (b == 0xE0 && b1 < 0xA0) return false;  // overlong
      if (b == 0xED && b1 > 0x9F) return false;  // surrogate
      i += 3;
      continue;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
      if (b == 0xF0 && b1 < 0x90) return false;  // overlong
      if (b == 0xF4 && b1 > 0x8F) return false;  // past U+10FFFF
      i += 4;
      continue;
    }
    // Reached by a stray continuation byte, by 0xC0 and 0xC1 (overlong) and by 0xF5 and above.
    return false;
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Value Value::of(std::optional<std::string> bytes) {
  Value v;
  if (!bytes) return v;
  v.kind_ = is_utf8(*bytes) ? Kind::text : Kind::not_text;
  v.bytes_ = std::move(*bytes);
  return v;
}

Value read(std::string_view name) {
  {
    std::lock_guard lock(g_vars_mu);
    // An override of nothing also returns here, which hides a variable that is really set.
    if (auto it = vars().find(name); it != vars().end()) return Value::of(it->second);
  }
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return Value();
  return Value::of(std::string(raw));
}

ScopedVar::ScopedVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  std::lock_guard lock(g_vars_mu);
  auto& m = vars();
  if (auto it = m.find(name_); it != m.end()) {
    // Kept apart from previous_, because an earlier override may itself be nothing. Nested scopes
    // restore correctly when the inner one ends first.
    had_previous_ = true;
    previous_ = std::move(it->second);
    it->second = std::move(value);
  } else {
    m.emplace(name_, std::move(value));
  }
}

ScopedVar::~ScopedVar() {
  std::lock_guard lock(g_vars_mu);
  auto& m = vars();
  if (had_previous_) {
    m[name_] = std::move(previous_);
  } else {
    m.erase(name_);
  }
}

}  // namespace platform::env
