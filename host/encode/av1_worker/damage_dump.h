// The opt-in dump of what the AV1 worker takes: with TAVRIC_DAMAGE_DUMP set
// to exactly "1", every taken frame's damage rectangles are appended as one
// line to "damage-dump.rects" and its raw pixels to "damage-dump.bgra" in
// the host's state folder. These hold the user's screen, so the files are
// the owner's alone (0600, created without following a link) and nothing is
// written anywhere a path in the environment names.
//
//   auto dump = DamageDump::from_env();        // none unless asked for
//   if (dump) dump->append(frame, gathered);   // write errors are ignored
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "media-core/frame/frame.h"

namespace tavric_host::av1_worker {

class DamageDump {
 public:
  // None unless TAVRIC_DAMAGE_DUMP is exactly "1" and a state folder exists.
  static std::optional<DamageDump> from_env();
  explicit DamageDump(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // One line "<n> x,y,w,h;x,y,w,h..." (the frame's rectangles, then the
  // gathered ones) and the frame's pixel bytes.
  void append(const media_core::frame::Frame& frame, std::span<const media_core::frame::DamageRect> gathered);

  std::filesystem::path rects_path() const { return dir_ / "damage-dump.rects"; }
  std::filesystem::path pixels_path() const { return dir_ / "damage-dump.bgra"; }

 private:
  std::filesystem::path dir_;
  std::uint64_t next_ = 0;
};

}  // namespace tavric_host::av1_worker
