// Which header-extension id each extension type is sent under.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace webrtc {

enum RTPExtensionType : int {
  kRtpExtensionNone = 0,
  kRtpExtensionTransmissionTimeOffset = 1,
  kRtpExtensionAudioLevel = 2,
  kRtpExtensionCsrcAudioLevel = 3,
  kRtpExtensionInbandComfortNoise = 4,
  kRtpExtensionAbsoluteSendTime = 5,
  kRtpExtensionAbsoluteCaptureTime = 6,
  kRtpExtensionVideoRotation = 7,
  // draft-holmer-rmcat-transport-wide-cc-extensions-01, 2 bytes.
  kRtpExtensionTransportSequenceNumber = 8,
  kRtpExtensionTransportSequenceNumber02 = 9,
  // Minimum and maximum playout delay, 3 bytes.
  kRtpExtensionPlayoutDelay = 10,
  kRtpExtensionVideoContentType = 11,
  kRtpExtensionVideoLayersAllocation = 12,
  kRtpExtensionVideoTiming = 13,
  kRtpExtensionRtpStreamId = 14,
  kRtpExtensionRepairedRtpStreamId = 15,
  kRtpExtensionMid = 16,
  kRtpExtensionGenericFrameDescriptor = 17,
  kRtpExtensionDependencyDescriptor = 18,
  kRtpExtensionColorSpace = 19,
  kRtpExtensionVideoFrameTrackingId = 20,
  kRtpExtensionCorruptionDetection = 21,
  kRtpExtensionNumberOfExtensions = 22,
};

class RtpHeaderExtensionMap {
 public:
  static constexpr uint8_t kInvalidId = 0;

  RtpHeaderExtensionMap() = default;
  explicit RtpHeaderExtensionMap(bool extmap_allow_mixed) : extmap_allow_mixed_(extmap_allow_mixed) {}

  bool Register(int id, RTPExtensionType type, std::string_view uri);
  // The lowest type registered under `id`, kRtpExtensionNone when none.
  RTPExtensionType GetType(int id) const;
  uint8_t GetId(RTPExtensionType type) const { return ids_[static_cast<size_t>(type)]; }
  bool IsRegistered(RTPExtensionType type) const { return GetId(type) != kInvalidId; }
  // One-byte and two-byte elements may be mixed in one packet.
  bool ExtmapAllowMixed() const { return extmap_allow_mixed_; }
  void SetExtmapAllowMixed(bool allow) { extmap_allow_mixed_ = allow; }

 private:
  std::array<uint8_t, kRtpExtensionNumberOfExtensions> ids_{};
  bool extmap_allow_mixed_ = false;
};

}  // namespace webrtc
