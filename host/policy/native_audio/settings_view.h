// What a native session's audio negotiation reads of the session's audio
// control: the settings the viewer agreed and the revision they carry. The
// control itself (the lane pumps' `AudioCtrl`) sits in a later stage and
// implements this view, so the negotiation holds it without depending on it.
//
//   std::weak_ptr<const native_audio::AudioSettingsView> control = audio_ctrl;
//   if (auto c = control.lock(); c && c->agreed_audio().revision == revision) ...
#pragma once

#include <cstdint>

namespace tavric_host::native_audio {

struct AgreedAudio {
  std::uint64_t revision = 1;
  bool enabled = true;
  // kbit/s: 48, 64, 96 or 128.
  std::uint32_t kbps = 96;
  bool operator==(const AgreedAudio&) const = default;
};

class AudioSettingsView {
 public:
  virtual ~AudioSettingsView() = default;
  virtual AgreedAudio agreed_audio() const = 0;
};

}  // namespace tavric_host::native_audio
