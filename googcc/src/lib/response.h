// The controller's reply to one command, read into typed fields; keys the
// record does not name are kept with their JSON values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/src/lib/ffi.h"
#include "googcc/src/lib/probe.h"

namespace tavric_googcc {

struct ProbePacingInfo {
  int64_t probe_cluster_id = -1, probe_cluster_min_probes = -1, probe_cluster_min_bytes = -1,
          probe_cluster_bytes_sent = 0, send_bitrate_bps = 0;
};

struct Emission {
  uint64_t emission_id = 0;
  int64_t packet_id = 0, frame_id = 0, size_ip_bytes = 0;
  uint64_t type = 0;
  int64_t original_packet_id = -1, original_ssrc = -1, original_rtp_sequence_number = -1, original_expiry_time_us = -1;
  std::optional<int64_t> template_id, optional_permit_id;
  int64_t emitted_at_us = 0, stamped_rtp_bytes = 0, rtp_header_bytes = 0, rtp_padding_bytes = 0, rtp_payload_bytes = 0,
          enqueue_projected_ip_bytes = 0, pacer_charged_ip_bytes = 0;
  ProbePacingInfo pacing_info;
};

struct Sent {
  int64_t packet_id = 0, sequence_number = 0, size_ip_bytes = 0, type = 0, physical_send_time_us = 0,
          rtp_sequence_number = 0, rtp_timestamp = 0, ssrc = 0, pacer_charged_ip_bytes = 0;
  ProbePacingInfo pacing_info;
};

struct Discard {
  int64_t packet_id = 0, size_ip_bytes = 0, type = 0;
};

struct RepairRetired {
  int64_t packet_id = 0, frame_id = 0, original_packet_id = 0, original_ssrc = 0, original_rtp_sequence_number = 0,
          original_expiry_time_us = 0, time_us = 0;
  std::string reason;
  int64_t enqueue_projected_ip_bytes = 0, pacer_charged_ip_bytes = 0, physical_ip_bytes = 0;
};

struct Cancellation {
  int64_t packet_id = 0;
  std::string status;
};

enum class FeedbackStatus { kAccepted, kDeferred };

struct FeedbackDisposition {
  FeedbackStatus status = FeedbackStatus::kAccepted;
  uint64_t reader_observed_at_us = 0, command_processing_time_us = 0;
  std::optional<std::string> reason;
  std::vector<uint16_t> unregistered_received_sequence_numbers;
};

struct Nack {
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> lost_rtp_sequence_numbers;
};

// The members of a reply its record does not name, one a key (a repeated key
// holding its last value), kept in an order of their own: by key length, then
// by key. Each is kept as the text the controller wrote
// and read into a value the first time it is looked at: a reply carries some
// fifty of them and a caller asks for a few. That first look fills the value
// in place, so one reply is not looked into from two threads at once (copies
// are independent).
class OtherMembers {
 public:
  struct Member {
    std::string_view first;
    nlohmann::json second;
  };

  class const_iterator;

  const_iterator begin() const;
  const_iterator end() const;
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Throws std::out_of_range for a key the reply does not hold.
  const nlohmann::json& at(std::string_view key) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // The member `key`, added as null when absent (records built by hand).
  nlohmann::json& operator[](std::string_view key);

  // The same keys with the same values (reads every value of both).
  bool operator==(const OtherMembers& other) const;

 private:
  friend struct OtherMembersReader;

  struct Entry {
    // The key's own copy when it is not in the reply's text as written.
    std::shared_ptr<const std::string> owned_key;
    std::string_view text;
    // The key's first eight bytes as one word (the order's second key).
    uint64_t head = 0;
    mutable bool read = false;
    mutable Member member;
  };
  const Entry* lower_bound(std::string_view key) const;
  static const Member& value_of(const Entry& entry);

  // The reply's text, which the kept keys and values point into.
  std::shared_ptr<const std::string> reply_;
  std::vector<Entry> entries_;
};

class OtherMembers::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = const Member*;
  using reference = const Member&;

  const_iterator() = default;
  reference operator*() const { return value_of(*at_); }
  pointer operator->() const { return &value_of(*at_); }
  const_iterator& operator++() {
    ++at_;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const const_iterator& other) const = default;

 private:
  friend class OtherMembers;
  explicit const_iterator(const Entry* at) : at_(at) {}
  const Entry* at_ = nullptr;
};

// Filled by the session thread, never read from the reply.
struct ServiceTiming {
  std::optional<uint64_t> submitted_us;
  uint64_t finished_us = 0;
  bool cpu_valid = false;
  uint64_t cpu_ns = 0;
};

struct Response {
  std::string event;
  uint64_t time_us = 0;
  uint64_t encoder_target_bps = 0, actual_pacer_bps = 0, queue_packets = 0, queue_bytes = 0, pending_emissions = 0;
  std::optional<int64_t> next_send_time_us;
  std::optional<uint64_t> next_probe_deadline_us, retired_original;
  std::optional<bool> write_start_accepted;
  std::vector<probe::ProbeRequest> probe_requests;
  std::vector<probe::ProbeEvent> probe_events;
  std::vector<probe::PaddingEvent> padding_events;
  std::vector<uint64_t> returned_emission_ids;
  std::vector<Emission> emissions;
  std::vector<Sent> sends;
  std::vector<Discard> discarded_packets;
  std::vector<RepairRetired> repair_retired;
  std::optional<Cancellation> cancel_result;
  std::optional<FeedbackDisposition> raw_rtcp_result;
  std::vector<Nack> nack_requests;
  std::vector<uint64_t> discarded_packet_ids;
  // Every other key, a repeated one holding its last value.
  OtherMembers other;
  ServiceTiming timing;

  // Fails on invalid JSON, a missing required key, a repeated named key, a
  // value of the wrong type or nesting deeper than 64 levels.
  static std::optional<Response> parse(std::string_view text);
};

}  // namespace tavric_googcc
