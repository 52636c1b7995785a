#include "host/capture/capture_mac/knobs_file.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/capture/capture_mac/display.h"

namespace tavric_host::capture_mac::display {
namespace {

constexpr std::uint32_t kDirEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::optional<std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::string> find_knob(std::string_view content, std::string_view key) {
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (auto value = knob_line_value(line, key)) return value;
  }
  return std::nullopt;
}

}  // namespace

KnobsFile::KnobsFile(std::string path) : path_(std::move(path)) {
  const auto slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

KnobsFile::KnobsFile() : KnobsFile(std::string(KNOBS_FILE)) {}

KnobsFile::~KnobsFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool KnobsFile::unchanged_locked() {
  if (!watch_tried_) {
    watch_tried_ = true;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir_.c_str(), kDirEvents) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) return false;
  bool unchanged = loaded_;
  alignas(inotify_event) std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) break;  // nothing more queued
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event ev{};
      std::memcpy(&ev, buf.data() + at, sizeof ev);
      const char* name = buf.data() + at + sizeof ev;
      if ((ev.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 ||
          (ev.len > 0 && name_ == std::string_view(name, ::strnlen(name, ev.len)))) {
        unchanged = false;
      }
      if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        // The directory itself went: back to reading every time.
        ::close(fd_);
        fd_ = -1;
        return false;
      }
      at += sizeof ev + ev.len;
    }
  }
  return unchanged;
}

std::optional<std::string> KnobsFile::text(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!unchanged_locked()) {
    content_ = read_all(path_);
    loaded_ = true;
  }
  if (!content_) return std::nullopt;
  return find_knob(*content_, key);
}

std::optional<std::uint32_t> KnobsFile::u32(std::string_view key) {
  if (auto parsed = env_knob_u32(key)) return parsed;
  if (auto file_text = text(key)) return parse_knob_u32(*file_text);
  return std::nullopt;
}

}  // namespace tavric_host::capture_mac::display
