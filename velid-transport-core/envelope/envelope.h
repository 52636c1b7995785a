// The call envelopes: the header that opens a call (`StreamHeader`, prefix
// A1 01) and the status that ends its response (`RpcStatus`, prefix A3 01),
// in the canonical encoding. The decoder is strict: one byte form per value,
// nothing after the last field, keys and values in pairs; every error names
// its field first.
//
//   envelope::StreamHeader h{.service = "velid.lease.Grantor", .method = "grant"};
//   auto bytes = envelope::encode_stream_header(h);          // A1 01 ...
//   auto back = envelope::decode_stream_header(*bytes);      // == h
//   auto s = envelope::RpcStatus::not_dispatched(14, "draining");
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velid_transport_core::envelope {

// The status vocabulary, numbered as in gRPC.
enum class StatusCode : std::int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
  // The framework's own: a call or reply broke its service's contract.
  ContractViolation = 101,
};
// The variant's name ("Unavailable").
std::string_view to_string(StatusCode code);

// Every encoding or decoding failure; it displays as "envelope: {text}".
struct EnvelopeError {
  std::string text;
  std::string display() const { return "envelope: " + text; }
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};
template <typename T>
using Result = std::expected<T, EnvelopeError>;

struct StreamHeader {
  std::string service;
  std::string method;
  std::int32_t version = 0;
  std::int32_t call_id = 0;
  std::int16_t deadline = 0;  // whole seconds; 0 when the header carries none
  std::int8_t serialization_mode = 0;
  std::vector<std::string> metadata_keys;
  std::vector<std::string> metadata_values;
  std::int32_t session_id = 0;
  friend bool operator==(const StreamHeader&, const StreamHeader&) = default;
};

struct RpcStatus {
  std::int32_t code = 0;
  std::string message;
  std::vector<std::string> detail_keys;
  std::vector<std::string> detail_values;

  // The code when it lies in 0..16, `Unknown` for every other.
  StatusCode status_code() const;
  // A refusal before any handler ran: the one detail "velid.not_dispatched" = "true".
  static RpcStatus not_dispatched(std::int32_t code, std::string message);
  static RpcStatus error(std::int32_t code, std::string message);
  friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

inline constexpr std::uint8_t kStreamHeaderTag = 0xA1;
inline constexpr std::uint8_t kRpcStatusTag = 0xA3;
inline constexpr std::uint8_t kEnvelopeVersion = 1;

Result<std::vector<std::uint8_t>> encode_stream_header(const StreamHeader& header);
Result<StreamHeader> decode_stream_header(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> encode_rpc_status(const RpcStatus& status);
Result<RpcStatus> decode_rpc_status(std::span<const std::uint8_t> bytes);

// The strict readers under the two decoders; each names `label` in its errors.
Result<std::size_t> expect_prefix(std::span<const std::uint8_t> in, std::uint8_t tag, std::string_view label);
Result<std::int64_t> read_int(std::span<const std::uint8_t> in, std::size_t& pos, std::int64_t min, std::int64_t max,
                              std::string_view label);
Result<std::string> read_str(std::span<const std::uint8_t> in, std::size_t& pos, std::string_view label);
Result<std::vector<std::string>> read_list(std::span<const std::uint8_t> in, std::size_t& pos, std::string_view label);
Result<void> finish(std::size_t length, std::size_t pos, std::string_view label);
Result<void> check_pairs(std::size_t keys, std::size_t values, std::string_view label);

}  // namespace velid_transport_core::envelope
