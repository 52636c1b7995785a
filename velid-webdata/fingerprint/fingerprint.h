// Structural fingerprints of plans. A fingerprint is a 64-bit digest of a
// node's token stream (only digests enter a parent's stream) and a value word
// combining the literals below it, which never enters a digest but tells
// duplicates apart where operands are combined without order.
//
//   auto id = shape_id(plan, root);  // or a KeyError: unknown id, too deep
//
// The accumulator and token writer are `internal/acc.h` and `internal/nb.h`;
// the encodings of expressions and plan nodes `internal/walk.h`.
#pragma once

#include <cstdint>
#include <expected>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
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

// The fingerprint of the plan node `root` and everything below it.
std::expected<NodeFingerprint, canon::KeyError> plan_fingerprint(const ir::plan::Plan& plan, ir::id::PlanId root);

// The request shape id: XXH3-64 with seed 1 of the root fingerprint's digest
// (8 little-endian bytes). Equal for plans that differ only in what
// fingerprints leave out: literal and parameter values, the order and
// repetition of `and`/`or` operands and literal `in` items, the direction a
// comparison is written in, lambda variable numbers.
std::expected<std::uint64_t, canon::KeyError> shape_id(const ir::plan::Plan& plan, ir::id::PlanId root);

}  // namespace velid_webdata_fingerprint::fingerprint
