/*
 * Wraps the envelope encoders so that a failure comes back as a CodecError, while success moves
 * the encoded bytes out untouched. Prefixes build from the inside out: an encoding failure with
 * text "x" ends up in to_error as "rpc codec: encode error: envelope: x".
 */
#include "velid/rpc/codec.h"

#include <utility>

namespace velid::rpc::codec {

std::string CodecError::display() const { return (kind == Kind::Encode ? "encode error: " : "decode error: ") + text; }

// The envelope error is consumed: its text moves into the codec error, behind the prefix its display adds.
CodecError enc(velid_transport_core::envelope::EnvelopeError e) {
  return {CodecError::Kind::Encode, "envelope: " + std::move(e.text)};
}
CodecError dec(velid_transport_core::envelope::EnvelopeError e) {
  return {CodecError::Kind::Decode, "envelope: " + std::move(e.text)};
}

error::Error to_error(const CodecError& e) { return error::Error::transport("rpc codec: " + e.display()); }

Result<std::vector<std::uint8_t>> encode_rpc_status(const velid_transport_core::envelope::RpcStatus& status) {
  // Full qualification picks the envelope's encoder, since this wrapper shares its name and
  // parameter.
  auto r = velid_transport_core::envelope::encode_rpc_status(status);
  if (!r) return std::unexpected(enc(std::move(r.error())));
  return std::move(*r);
}

Result<std::vector<std::uint8_t>> encode_stream_header(const velid_transport_core::envelope::StreamHeader& header) {
  auto r = velid_transport_core::envelope::encode_stream_header(header);
  if (!r) return std::unexpected(enc(std::move(r.error())));
  return std::move(*r);
}

}  // namespace velid::rpc::codec
