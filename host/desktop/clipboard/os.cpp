#include "host/desktop/clipboard/os.h"

#include <utility>

#include "platform/mac/appkit/appkit.h"

namespace tavric_host::clipboard::os {

namespace {

namespace appkit = platform::mac::appkit;

// Runs `call` under the object runtime's guard: a raised exception gives `failed`.
template <typename F, typename R = std::invoke_result_t<F>>
R guarded(F&& call, R failed) {
  try {
    return std::forward<F>(call)();
  } catch (const appkit::ObjcException&) {
    return failed;
  }
}

// `text` with every byte that starts no well-formed UTF-8 character as U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= text.size();
    std::uint32_t cp = len == 1 ? b : (b & (0x7FU >> len));
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0U) == 0x80U;
      cp = (cp << 6U) | (c & 0x3FU);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::int64_t change_count() {
  return guarded([] { return appkit::pasteboard_change_count(); }, std::int64_t{0});
}

std::optional<std::string> read_text() {
  return guarded(
      []() -> std::optional<std::string> {
        if (appkit::pasteboard_available_type({std::string(appkit::kTypeFileUrl)})) return std::nullopt;
        return appkit::pasteboard_string(appkit::kTypeString);
      },
      std::optional<std::string>{});
}

bool write_text(std::string_view text) {
  return guarded(
      [text] {
        appkit::pasteboard_clear_contents();
        return appkit::pasteboard_set_string(text, appkit::kTypeString);
      },
      false);
}

bool write_image(const std::vector<std::uint8_t>& bytes) {
  return guarded(
      [&bytes] {
        if (!appkit::image_decodes(bytes)) return false;
        appkit::pasteboard_clear_contents();
        return appkit::pasteboard_write_data(appkit::kTypePng, bytes);
      },
      false);
}

void write_file_url(std::string_view path) {
  const std::string text = valid_utf8(path);
  if (text.empty()) return;  // `fileURLWithPath:` makes no URL of an empty path
  guarded(
      [&text] {
        appkit::pasteboard_clear_contents();
        std::string url = "file://" + text;
        return appkit::pasteboard_write_data(appkit::kTypeFileUrl, std::vector<std::uint8_t>(url.begin(), url.end()));
      },
      false);
}

}  // namespace tavric_host::clipboard::os
