/*
 * Turns the pieces of a node into bytes in an accumulator, using two framings: a token carries its
 * length in front, a displayed or debugged text an 0xFF behind. Collations, columns, key pairs and
 * aggregate functions are built from these two. Numbers and lengths are split by shifts, so the
 * stream does not depend on the host's byte order.
 */
#include "velid-webdata/fingerprint/internal/nb.h"

#include <array>
#include <bit>
#include <string>

#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_fingerprint::internal {

void num(Acc& acc, std::uint64_t n) {
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  acc.put(b.data(), b.size());
}

void tok(Acc& acc, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                      static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  acc.put(b.data(), b.size());
  acc.write_str(s);
}

void child(Acc& acc, const NodeFingerprint& f) {
  num(acc, f.digest);
  // The digest joins the byte stream, but the word is mixed apart from it. The rotation and
  // multiplication make the result depend on the order of the children.
  acc.word = (std::rotl(acc.word, 5) ^ f.word) * kWordMultiplier;
}

void text(Acc& acc, std::string_view s) {
  acc.write_str(s);
  acc.put_byte(0xFF);
}

void coll(Acc& acc, const std::optional<ir::collation::Collation>& c) {
  if (!c) {
    tok(acc, "-");
    return;
  }
  disp(acc, ir::collation::to_string(*c));
}

void cols(Acc& acc, const std::vector<ir::source::ColumnDecl>& columns) {
  open(acc);
  for (const auto& c : columns) {
    tok(acc, c.name.view());
    disp(acc, ir::types::to_string(c.type));
  }
  close(acc);
}

void key_pair(Acc& acc, const ir::expr::KeyPair& pair) {
  disp(acc, pair.outer.view());
  disp(acc, pair.inner.view());
  coll(acc, pair.collation);
}

void agg(Acc& acc, const ir::plan::AggFunc& function) {
  using K = ir::plan::AggFunc::Kind;
  switch (function.kind) {
    case K::Count: return dbg(acc, "Count");
    case K::Sum: return dbg(acc, "Sum");
    case K::Avg: return dbg(acc, "Avg");
    case K::Min: return dbg(acc, "Min");
    case K::Max: return dbg(acc, "Max");
    case K::First: return dbg(acc, "First");
    case K::Concat:
      // The separator changes the result of a concat, so it is written as well.
      tok(acc, "concat");
      return disp(acc, ir::value::to_string(ir::value::Value::string(function.separator)));
  }
}

}  // namespace velid_webdata_fingerprint::internal
