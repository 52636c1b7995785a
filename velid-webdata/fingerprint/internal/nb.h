// The token writer: what a node encoding appends to its accumulator. Every
// displayed or debugged text ends with the byte 0xFF, which UTF-8 text never
// holds, so two texts cannot run into each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/fingerprint/internal/acc.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/source.h"

namespace velid_webdata_fingerprint::internal {

namespace ir = velid_webdata_ir;
using fingerprint::NodeFingerprint;

inline constexpr std::uint64_t kWordMultiplier = 0x9E3779B97F4A7C15ULL;

// The 8 bytes of n, least significant first.
void num(Acc& acc, std::uint64_t n);
// The length as 4 little-endian bytes, then the bytes.
void tok(Acc& acc, std::string_view s);
inline void open(Acc& acc) { acc.put_byte(0x5B); }
inline void close(Acc& acc) { acc.put_byte(0x5D); }
// The child's digest; its word folded into the accumulator's.
void child(Acc& acc, const NodeFingerprint& f);
// A Debug or Display text, then 0xFF.
void text(Acc& acc, std::string_view s);
inline void dbg(Acc& acc, std::string_view debug_text) { text(acc, debug_text); }
inline void disp(Acc& acc, std::string_view display_text) { text(acc, display_text); }
// "-" as a token when absent, else the collation's Display text.
void coll(Acc& acc, const std::optional<ir::collation::Collation>& c);

// "[", each column's name (token) and type (Display), "]"; collations and
// nullability are not written.
void cols(Acc& acc, const std::vector<ir::source::ColumnDecl>& columns);
void key_pair(Acc& acc, const ir::expr::KeyPair& pair);
// The function's Debug name, or for concat the token and its separator as a
// string literal.
void agg(Acc& acc, const ir::plan::AggFunc& function);

inline NodeFingerprint finish(const Acc& acc) { return {acc.digest(), acc.word}; }

}  // namespace velid_webdata_fingerprint::internal
