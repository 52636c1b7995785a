// Structural fingerprints of plans. A fingerprint is a 64-bit digest of a
// node's token stream (only digests enter a parent's stream) and a value word
// combining the literals below it, which never enters a digest but tells
// duplicates apart where operands are combined without order.
//
//   value_word(Value::int64(7))  // XXH3-64 of the 8 little-endian bytes of 7
//
// Built so far: the node result, the accumulator and token writer the node
// encodings write with (`internal/acc.h`, `internal/nb.h`) and the value
// words of literals.
#pragma once

#include <cstdint>

#include "velid-webdata/ir/value.h"

namespace velid_webdata_fingerprint::fingerprint {

namespace ir = velid_webdata_ir;

struct NodeFingerprint {
  std::uint64_t digest = 0;
  std::uint64_t word = 0;
  friend bool operator==(const NodeFingerprint&, const NodeFingerprint&) = default;
};

// XXH3-64 (seed 0) of: an Int64's 8 little-endian bytes; a String's, Binary's
// or Json's bytes; a Date's day number (1 January of year 1 is day 1) as 4
// little-endian bytes; a DateTimeOffset's UTC seconds since 1970 (signed, 8
// bytes) then its nanoseconds and offset (4 bytes each); a Guid's 16 bytes;
// for every other kind the value's Display text.
std::uint64_t value_word(const ir::value::Value& value);

}  // namespace velid_webdata_fingerprint::fingerprint
