// The typed commands the host sends the controller, each rendered as one
// text line; values the controller could not represent are refused here, so
// that no invalid line ever poisons the controller.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "googcc/src/lib/ffi.h"
#include "googcc/src/lib/probe.h"

namespace tavric_googcc {

namespace command {

struct Configure {
  uint32_t start_bps = 0, min_bps = 0, max_bps = 0;
  uint16_t transport_overhead = 0, ip_mtu = 0;
  std::vector<uint32_t> owned_ssrcs;
  uint8_t playout = 0;
};
struct Retransmission {
  uint64_t original_id = 0;
  uint32_t original_ssrc = 0;
  uint16_t original_sequence = 0;
  TimeUs expiry;
};
struct Protection {
  std::optional<TimeUs> expiry;
};
struct Video {};
struct Padding {};
struct Audio {};
struct EnqueuedPacket {
  uint64_t packet_id = 0, frame_id = 0;
  uint32_t ip_size = 0;
  uint32_t ssrc = 0;
  bool key_frame = false, first_of_frame = false, third_flag = false;
  std::variant<Video, Retransmission, Protection, Padding, Audio> kind;
};
struct Enqueue {
  std::vector<EnqueuedPacket> packets;
};
struct ProcessInterval {};
struct PacerTick {};
struct SwitchProbeOwnership {};
struct AdmitProbe {
  int32_t cluster = 0;
  TimeUs deadline;
  uint64_t byte_cap = 0;
  probe::PaddingTemplate padding_template;
};
struct AbortProbe {
  int32_t probe = 0;
};
struct ClockTick {};
struct OptionalPadding {
  uint64_t permit = 0;
  TimeUs deadline;
  probe::PaddingTemplate padding_template;
};
struct ImmediatePadding : OptionalPadding {};
struct WithdrawPadding {
  uint64_t permit = 0;
};
struct StreamsConfig {
  uint32_t min_total_bps = 0, max_total_bps = 0, max_padding_bps = 0;
};
struct TargetConstraints {
  uint32_t min_bps = 0, max_bps = 0;
};
struct Availability {
  bool available = true;
};
struct ProbeWithoutMedia {
  bool allow = false;
};
struct RecoveryPadding {
  bool blocked = false;
};
struct WriteStart {
  uint64_t emission = 0;
  uint16_t wire_sequence = 0;
};
struct Written {
  uint16_t transport_sequence = 0;
  uint32_t network_bytes = 0;
  TimeUs send_time;
  uint32_t stamped_rtp_bytes = 0;
  uint16_t rtp_sequence = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t ssrc = 0;
};
struct Completion {
  uint64_t emission = 0;
  std::optional<Written> written;  // absent: the packet was not written
};
struct RawRtcp {
  TimeUs arrival;
  std::optional<uint32_t> compact_ntp;
  std::vector<uint8_t> bytes;
};
struct CancelRepair {
  uint64_t repair = 0;
};
struct RetireOriginal {
  uint64_t original = 0;
};

}  // namespace command

using Command =
    std::variant<command::Configure, command::Enqueue, command::ProcessInterval, command::PacerTick,
                 command::SwitchProbeOwnership, command::AdmitProbe, command::AbortProbe, command::ClockTick,
                 command::OptionalPadding, command::ImmediatePadding, command::WithdrawPadding, command::StreamsConfig,
                 command::TargetConstraints, command::Availability, command::ProbeWithoutMedia,
                 command::RecoveryPadding, command::WriteStart, command::Completion, command::RawRtcp,
                 command::CancelRepair, command::RetireOriginal>;

// The command's line at the given time, or a code-1 error.
ffi::Result<PreparedCommand> prepare(const Command& command, TimeUs time);

}  // namespace tavric_googcc
