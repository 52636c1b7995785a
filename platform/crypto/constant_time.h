// Comparison of secrets (password digests, tokens, MACs) in time that does not
// depend on where the inputs differ.
#pragma once

#include "platform/crypto/bytes.h"

namespace platform::crypto {

// True when both spans hold the same bytes. The running time depends only on
// the lengths, which are not treated as secret; a length mismatch is false.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace platform::crypto
