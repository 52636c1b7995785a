#include "host/desktop/file_transfer/names.h"

#include <fmt/format.h>

#include <system_error>

namespace tavric_host::file_transfer {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at `i`, 0 when there is none.
std::size_t sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return b == 0 ? 0 : 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1FU;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0FU;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07U;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6U) | (byte(i + k) & 0x3FU);
  }
  const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_at(bytes, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_at(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_upload_name(std::string_view name) {
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name.empty() || name == "..") return std::string(kFallbackName);
  return std::string(name);
}

std::filesystem::path numbered_name(const std::filesystem::path& path, std::uint32_t n) {
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();  // with its dot
  std::string name = fmt::format("{} ({})", valid_utf8(stem) ? stem : "file", n);
  if (ext.size() > 1 && valid_utf8(ext)) name += ext;
  return path.parent_path() / name;
}

std::string part_name(std::string_view name, std::uint64_t random) {
  return fmt::format("{}.{:016x}.part", name, random);
}

std::string document_path(std::string_view document) {
  constexpr std::string_view kScheme = "file://";
  if (!document.starts_with(kScheme)) return std::string(document);
  document.remove_prefix(kScheme.size());
  std::string bytes;
  bytes.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    if (document[i] == '%' && i + 2 < document.size()) {
      const int hi = hex_value(document[i + 1]);
      const int lo = hex_value(document[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(document[i]);
  }
  return utf8_lossy(bytes);
}

bool drop_dir_allowed(const std::filesystem::path& dir, const std::filesystem::path& home) {
  if (!dir.is_absolute() || !home.is_absolute()) return false;
  std::error_code ec;
  const auto real_dir = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return false;
  const auto real_home = std::filesystem::weakly_canonical(home, ec);
  if (ec) return false;
  const auto relative = real_dir.lexically_relative(real_home);
  if (relative.empty()) return false;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name == ".") continue;
    if (name == "Library" || name.starts_with('.')) return false;
  }
  return true;
}

std::string display_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && valid_utf8(name) ? name : std::string("file");
}

}  // namespace tavric_host::file_transfer
