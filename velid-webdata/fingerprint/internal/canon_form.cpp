// The writing primitives of the canonical encoder and the texts it puts in
// tokens.
#include <algorithm>
#include <string>

#include "velid-webdata/fingerprint/internal/canon_walk.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_fingerprint::internal {

namespace {

// Bytes that give the text its structure, such as blanks, parentheses, square brackets and the
// colon, are left out on purpose. Bytes above 0x7F are not bare either.
bool bare_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kMarks = "#$%*,-.<=>?@_{}";
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Writes a token so that its end can be found again. A token of bare bytes stands as it is;
// others, and the empty one, get their length in bytes in front: "ab" gives " ab", "a b" gives "
// 3:a b", and the empty token " 0:". As the colon is not bare, a token that looks like a length
// prefix gets a prefix too.
void write_token(std::string& out, std::string_view token) {
  out += ' ';
  const bool bare = !token.empty() && std::all_of(token.begin(), token.end(),
                                                  [](char c) { return bare_byte(static_cast<unsigned char>(c)); });
  if (!bare) {
    out += std::to_string(token.size());
    out += ':';
  }
  out += token;
}

void Form::child(Enc&& c) {
  enc_.text += ' ';
  enc_.text += c.text;
  // Parameters are appended in the order in which the children are written. The first child's list
  // can be taken over whole, as there is nothing before it to keep.
  if (enc_.params.empty()) {
    enc_.params = std::move(c.params);
  } else {
    std::move(c.params.begin(), c.params.end(), std::back_inserter(enc_.params));
  }
}

void Form::children(std::vector<Enc>&& list) {
  open_list();
  for (Enc& e : list) child(std::move(e));
  close_list();
}

void Form::param(ir::value::Value value, std::optional<ir::id::ExprId> site) {
  canon::Param p{{}, {}, std::move(value)};
  if (site) p.sites.push_back(*site);
  param(std::move(p));
}

void Form::param(canon::Param p) {
  // Only the type reaches the text. Two values of the same type thus leave the same text and
  // differ in the parameter list alone.
  tok("?" + ir::types::to_string(ir::value::type_of(p.value)));
  enc_.params.push_back(std::move(p));
}

EncResult Form::done() && {
  // An error met while the form was filled comes out here, so callers may go on adding items
  // without testing each one.
  if (error_) return std::unexpected(*error_);
  enc_.text += ')';
  return std::move(enc_);
}

// Turns encodings into a set: sorted, with one survivor for each group of equals. The survivor
// takes over the sites and lists of the members dropped, so a parameter still knows the places it
// stands for.
void sort_set(std::vector<Enc>& set) {
  std::stable_sort(set.begin(), set.end(), [](const Enc& a, const Enc& b) { return canon::cmp_enc(a, b) < 0; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    // The comparison is with the last survivor and not with the neighbour, which may already have
    // been moved away. For a, a, b the second a merges into slot 0 and b moves to slot 1.
    if (i > 0 && canon::cmp_enc(set[kept], set[i]) == 0) {
      // Equal encodings have as many parameters, in the same places.
      for (std::size_t p = 0; p < set[i].params.size(); ++p) {
        auto& into = set[kept].params[p];
        const auto& from = set[i].params[p];
        into.sites.insert(into.sites.end(), from.sites.begin(), from.sites.end());
        into.lists.insert(into.lists.end(), from.lists.begin(), from.lists.end());
      }
      continue;
    }
    if (i > 0) ++kept;
    if (kept != i) set[kept] = std::move(set[i]);
  }
  // An empty set has no survivor, and kept + 1 would wrongly make it one long.
  if (!set.empty()) set.resize(kept + 1);
}

std::string coll_text(const std::optional<ir::collation::Collation>& c) {
  return c ? ir::collation::to_string(*c) : std::string("-");
}

// Joins the columns as name:type with commas, in declared order. Collations are not written, so
// they make no difference to the form.
std::string cols_text(const std::vector<ir::source::ColumnDecl>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += columns[i].name.view();
    out += ':';
    out += ir::types::to_string(columns[i].type);
  }
  return out;
}

std::string key_pair_text(const ir::expr::KeyPair& pair) {
  std::string out(pair.outer.view());
  out += '=';
  out += pair.inner.view();
  if (pair.collation) out += ir::collation::to_string(*pair.collation);
  return out;
}

std::string agg_text(const ir::plan::AggFunc& function) {
  using K = ir::plan::AggFunc::Kind;
  switch (function.kind) {
    case K::Count: return "Count";
    case K::Sum: return "Sum";
    case K::Avg: return "Avg";
    case K::Min: return "Min";
    case K::Max: return "Max";
    case K::First: return "First";
    // The separator goes through the text of a string value, so two concats with different
    // separators differ.
    case K::Concat: return "concat[" + ir::value::to_string(ir::value::Value::string(function.separator)) + "]";
  }
  return {};
}

// Quotes the tags in their given order and escapes quotes, backslashes and control bytes. Bytes
// from 0x80 up pass through unchanged.
std::string etag_text(const ir::plan::EtagSet& set) {
  if (set.kind == ir::plan::EtagSet::Kind::Any) return "Any";
  std::string out = "Tags([";
  for (std::size_t i = 0; i < set.tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : set.tags[i].view()) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\0') {
        out += "\\0";
      } else if (u < 0x20 || u == 0x7F) {
        constexpr std::string_view kHex = "0123456789abcdef";
        out += "\\u{";
        if (u >= 0x10) out += kHex[u >> 4];
        out += kHex[u & 0xF];
        out += '}';
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += "])";
  return out;
}

}  // namespace velid_webdata_fingerprint::internal
