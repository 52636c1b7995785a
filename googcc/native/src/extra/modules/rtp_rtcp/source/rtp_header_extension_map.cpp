/*
 * Binds header-extension ids to extension types, one id per type and one type per id. Register
 * checks a new pair against the table through GetType and IsRegistered and stores it only when
 * both sides are free; a refused call changes nothing.
 */
#include "googcc/native/src/extra/modules/rtp_rtcp/source/rtp_header_extension_map.h"

#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {

bool RtpHeaderExtensionMap::Register(int id, RTPExtensionType type, std::string_view uri) {
  if (id < 1 || id > 255 || type <= kRtpExtensionNone || type >= kRtpExtensionNumberOfExtensions) {
    GOOGCC_LOG(LS_WARNING) << "Failed to register extension uri:'" << uri << "' with invalid id:" << id << ".";
    return false;
  }
  // Id 0 was refused above, so kRtpExtensionNone here means the id is free. An identical pair has
  // to be accepted before the two conflict checks, which would otherwise refuse it.
  const RTPExtensionType registered_type = GetType(id);
  if (registered_type == type) {
    GOOGCC_LOG(LS_VERBOSE) << "Reregistering extension uri:'" << uri << "', id:" << id;
    return true;
  }
  if (registered_type != kRtpExtensionNone) {
    GOOGCC_LOG(LS_WARNING) << "Failed to register extension uri:'" << uri << "', id:" << id
                           << ". Id already in use by extension type " << static_cast<int>(registered_type);
    return false;
  }
  if (IsRegistered(type)) {
    GOOGCC_LOG(LS_WARNING) << "Illegal reregistration for uri: " << uri << " is previously registered with id "
                           << static_cast<int>(GetId(type)) << " and cannot be reregistered with id " << id;
    return false;
  }
  // The range check above makes the narrowing to one byte lossless.
  ids_[static_cast<size_t>(type)] = static_cast<uint8_t>(id);
  return true;
}

RTPExtensionType RtpHeaderExtensionMap::GetType(int id) const {
  if (id == kInvalidId) return kRtpExtensionNone;  // unregistered types hold 0
  for (int type = kRtpExtensionNone + 1; type < kRtpExtensionNumberOfExtensions; ++type) {
    if (ids_[static_cast<size_t>(type)] == id) return static_cast<RTPExtensionType>(type);
  }
  return kRtpExtensionNone;
}

}  // namespace webrtc
