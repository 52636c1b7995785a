#include "host/platform/state_dir/state_dir.h"

#include <chrono>

#include "platform/env/env.h"

namespace tavric_host::state_dir {

std::optional<std::filesystem::path> state_dir() {
  const platform::env::Value home = platform::env::read("HOME");
  const auto bytes = home.bytes();
  if (!bytes) return std::nullopt;
  return std::filesystem::path(std::string(*bytes)) / kRelativeStateDir;
}

std::optional<std::string> read_state(std::string_view name) {
  auto dir = state_dir();
  if (!dir) return std::nullopt;
  auto text = install_settings::read_optional(*dir / name);
  if (!text || !*text) return std::nullopt;
  std::string_view s = **text;
  // Unicode white space at both ends: ASCII blanks plus the encoded forms of
  // NEL, NBSP, the U+2000 block, LS, PS, NNBSP, MMSP and the ideographic space.
  auto trim_front = [](std::string_view& v) {
    for (;;) {
      if (!v.empty() && (v.front() == ' ' || (v.front() >= '\t' && v.front() <= '\r'))) {
        v.remove_prefix(1);
        continue;
      }
      static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
      bool hit = false;
      for (auto m : kMulti) {
        if (v.starts_with(m)) {
          v.remove_prefix(m.size());
          hit = true;
          break;
        }
      }
      if (!hit && v.size() >= 3 && v[0] == '\xE2' && v[1] == '\x80' && static_cast<unsigned char>(v[2]) >= 0x80 &&
          static_cast<unsigned char>(v[2]) <= 0x8A) {
        v.remove_prefix(3);
        hit = true;
      }
      if (!hit) return;
    }
  };
  auto trim_back = [](std::string_view& v) {
    for (;;) {
      if (!v.empty() && (v.back() == ' ' || (v.back() >= '\t' && v.back() <= '\r'))) {
        v.remove_suffix(1);
        continue;
      }
      static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
      bool hit = false;
      for (auto m : kMulti) {
        if (v.ends_with(m)) {
          v.remove_suffix(m.size());
          hit = true;
          break;
        }
      }
      if (!hit && v.size() >= 3 && v[v.size() - 3] == '\xE2' && v[v.size() - 2] == '\x80' &&
          static_cast<unsigned char>(v.back()) >= 0x80 && static_cast<unsigned char>(v.back()) <= 0x8A) {
        v.remove_suffix(3);
        hit = true;
      }
      if (!hit) return;
    }
  };
  trim_front(s);
  trim_back(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

install_settings::Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  return install_settings::replace_private(path, bytes);
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace tavric_host::state_dir
