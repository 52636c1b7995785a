// The knobs file as one capture run reads it: the value a knob has in the
// file right now, without reading the file again while it has not changed.
// A watch on the file's directory (inotify) says when it was created,
// written, replaced or removed; every lookup first drains what the watch
// queued, and the kernel queues an event before the write that caused it
// returns, so a lookup never sees an older file than a plain read would.
// Where no watch can be set, every lookup reads the file.
//
//   display::KnobsFile knobs;                          // "/tmp/tavric-knobs"
//   const auto ll = knobs.u32("TAVRIC_VT_LL");         // environment first, as env_u32
//
// The watch is set at the first lookup. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::capture_mac::display {

class KnobsFile {
 public:
  explicit KnobsFile(std::string path);
  KnobsFile();  // the machine-wide knobs file
  KnobsFile(const KnobsFile&) = delete;
  KnobsFile& operator=(const KnobsFile&) = delete;
  ~KnobsFile();

  // The first "key=value" line for `key`, trimmed; none when the file or the
  // line is missing.
  std::optional<std::string> text(std::string_view key);
  // The environment variable `key`, else this file's value, as `env_u32`.
  std::optional<std::uint32_t> u32(std::string_view key);

 private:
  // Drains the watch; false when the cached content may be stale.
  bool unchanged_locked();

  std::mutex mu_;
  std::string path_;
  std::string dir_;
  std::string name_;
  bool watch_tried_ = false;
  int fd_ = -1;
  bool loaded_ = false;
  std::optional<std::string> content_;
};

}  // namespace tavric_host::capture_mac::display
