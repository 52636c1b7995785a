// The thin codec layer over the call envelopes: envelope failures become
// framework errors. A codec failure converted to `Error` is `Transport` whose
// text nests three prefixes:
//
//   auto bytes = codec::encode_rpc_status(status);       // or CodecError::Encode
//   Error e = codec::to_error(bytes.error());            // "rpc codec: encode error: envelope: ..."
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velid-transport-core/envelope/envelope.h"
#include "velid/error/error.h"

namespace velid::rpc::codec {

struct CodecError {
  enum class Kind : std::uint8_t { Encode, Decode };
  Kind kind = Kind::Encode;
  std::string text;
  // "encode error: {}" or "decode error: {}".
  std::string display() const;
};

template <typename T>
using Result = std::expected<T, CodecError>;

CodecError enc(velid_transport_core::envelope::EnvelopeError e);
CodecError dec(velid_transport_core::envelope::EnvelopeError e);

// `Transport` with the message "rpc codec: {display}" and no further cause.
error::Error to_error(const CodecError& e);

Result<std::vector<std::uint8_t>> encode_rpc_status(const velid_transport_core::envelope::RpcStatus& status);
Result<std::vector<std::uint8_t>> encode_stream_header(const velid_transport_core::envelope::StreamHeader& header);

}  // namespace velid::rpc::codec
