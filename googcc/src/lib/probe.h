// Probe requests the controller makes, the bounds a probe train must keep,
// and padding templates copied from retained originals.
#pragma once

#include <cstdint>
#include <string>

#include "googcc/src/lib/ffi.h"

namespace tavric_googcc::probe {

struct ProbeEnvelope {
  uint64_t min_ip_bytes = 0;
  uint64_t max_group_ip_bytes = 0;
  uint64_t max_ip_bytes = 0;
  uint64_t max_train_us = 0;
  friend bool operator==(const ProbeEnvelope&, const ProbeEnvelope&) = default;
};

struct ProbeRequest {
  int32_t id = 0;
  uint64_t requested_at_us = 0;
  int64_t target_bps = 0;
  uint64_t duration_us = 0;
  uint64_t min_delta_us = 0;
  int32_t count = 0;

  // Byte and time bounds of a train of packet_ip_bytes packets; slack_us is
  // added to the train's time.
  ffi::Result<ProbeEnvelope> envelope(uint16_t packet_ip_bytes, uint64_t slack_us) const;
};

struct PaddingTemplate {
  uint64_t template_id = 0;
  uint64_t original_id = 0;
  uint32_t media_ssrc = 0;
  uint16_t original_sequence = 0;
  uint32_t rtx_ssrc = 0;
  uint16_t stamped_header_bytes = 0;
  uint16_t payload_bytes = 0;
  uint8_t max_padding_bytes = 0;
  TimeUs expires;

  ffi::Result<uint16_t> ip_bytes(uint8_t padding, uint16_t overhead, uint16_t mtu) const;
};

struct ProbeEvent {
  int32_t id = 0;
  std::string state;
  uint64_t physical_bytes = 0;
  uint64_t at_us = 0;
  friend bool operator==(const ProbeEvent&, const ProbeEvent&) = default;
};

struct PaddingEvent {
  int64_t id = 0;
  std::string state;
  uint64_t at_us = 0;
  friend bool operator==(const PaddingEvent&, const PaddingEvent&) = default;
};

}  // namespace tavric_googcc::probe
