// PEM text (RFC 7468) around DER: writing, and a strict reader for files this
// system wrote itself (certificates, keys). The reader takes exactly one block
// in the strict form: the BEGIN line, base64 lines of 64 characters with a
// shorter last line, the matching END line, LF or CRLF line ends, and nothing
// else before or after.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

namespace platform::crypto {

std::string pem_encode(std::string_view label, ByteView der);

// Decodes the single block labelled `label` (for example "CERTIFICATE").
Result<Bytes> pem_decode(std::string_view text, std::string_view label);

}  // namespace platform::crypto
