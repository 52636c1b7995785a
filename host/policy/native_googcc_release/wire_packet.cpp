/*
 * Holds the shared helpers behind a wire packet: a mutex-guarded hook that one caller can take and
 * hand back, the text error, and the mapping from emission type to physical class.
 */
#include "host/policy/native_googcc_release/wire_packet.h"

#include "host/policy/native_googcc_release/packet_class.h"

namespace tavric_host::native_googcc_release {

std::optional<std::function<bool()>> CommitHook::take() {
  std::lock_guard lock(mutex_);
  std::optional<std::function<bool()>> out = std::move(hook_);
  // Moving from an optional leaves it engaged with a moved-from function, so without the reset a
  // second take would return an unusable hook instead of none.
  hook_.reset();
  return out;
}

void CommitHook::put_back(std::function<bool()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

platform::webrtc::Error error(std::string text) {
  return platform::webrtc::Error{platform::webrtc::ErrorCode::invalid_input, std::move(text)};
}

std::optional<native_rtp_feedback::PhysicalClass> physical_class(std::uint64_t type, std::size_t payload_bytes) {
  using native_rtp_feedback::PhysicalClass;
  switch (type) {
    case emission_type::kMedia: return PhysicalClass::Original;
    case emission_type::kRtx:
      // A repair that carries only the original sequence number is filler.
      return payload_bytes == 2 ? PhysicalClass::Filler : PhysicalClass::Rtx;
    case emission_type::kPacerPadding:
    case emission_type::kPaddingOriginal: return PhysicalClass::Filler;
    case emission_type::kFec: return PhysicalClass::Fec;
    case emission_type::kAudio: return PhysicalClass::Audio;
    // An unknown type yields no class, which write_next turns into an error before anything is
    // written.
    default: return std::nullopt;
  }
}

}  // namespace tavric_host::native_googcc_release
