/*
 * Turns frames into two growing files: a numbered text line of rectangles for each call, and the
 * raw pixels when there are any. Nothing is built unless the environment asks for it and the state
 * folder can be made. Both writes share one helper that opens and closes its file each time, so no
 * descriptor is held between frames.
 */
#include "host/encode/av1_worker/damage_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "host/platform/state_dir/state_dir.h"
#include "platform/env/env.h"

namespace tavric_host::av1_worker {
namespace {

// Appends `bytes` to `path`, creating it owner-only; never through a link.
void append_private(const std::filesystem::path& path, const std::uint8_t* bytes, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (size > 0) {
    // A write may take fewer bytes than offered, so the loop advances by what was taken; an error
    // or a zero ends it with the rest unwritten.
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) break;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  (void)::close(fd);
}

void put_rect(std::string& line, const media_core::frame::DamageRect& r, bool& first) {
  if (!first) line += ';';
  first = false;
  line +=
      std::to_string(r.x) + ',' + std::to_string(r.y) + ',' + std::to_string(r.width) + ',' + std::to_string(r.height);
}

}  // namespace

std::optional<DamageDump> DamageDump::from_env() {
  if (platform::env::read("TAVRIC_DAMAGE_DUMP").text() != "1") return std::nullopt;
  const auto dir = state_dir::state_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::nullopt;
  return DamageDump(*dir);
}

void DamageDump::append(const media_core::frame::Frame& frame,
                        std::span<const media_core::frame::DamageRect> gathered) {
  // The number moves on whether or not the writes succeed, and starts at 0 for each new object.
  std::string line = std::to_string(next_++) + ' ';
  bool first = true;
  for (const auto& r : frame.damage_rects) put_rect(line, r, first);
  // The flag carries over from the first loop, so a ';' also parts the frame's last rectangle from
  // the first gathered one.
  for (const auto& r : gathered) put_rect(line, r, first);
  line += '\n';
  append_private(rects_path(), reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  const auto& px = frame.pixels;
  if (!px.empty()) append_private(pixels_path(), px.data(), px.size());
}

}  // namespace tavric_host::av1_worker
