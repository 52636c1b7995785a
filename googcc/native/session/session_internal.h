// Helpers shared by the session's translation units.
#pragma once

#include <stdexcept>

#include "googcc/native/session/controller_session.h"

namespace tavric_googcc::session_internal {

__extension__ using Int128 = __int128;

// Every refusal of a command is an error carrying exactly its message.
[[noreturn]] inline void Fail(const char* message) { throw std::runtime_error(message); }

inline PacketMeta* MetaOf(const webrtc::RtpPacketToSend& packet) {
  return static_cast<PacketMeta*>(packet.additional_data().get());
}

}  // namespace tavric_googcc::session_internal
