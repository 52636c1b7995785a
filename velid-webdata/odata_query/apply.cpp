// The readers of $apply transformations. Each reads one transformation from
// its name to its closing `)`: a step, no step (identity, and valid OData
// this service does not implement, recorded so that the whole parse fails
// with it once the text has been read), or a syntax error that ends the
// parse. Names are not resolved here.
#include "velid-webdata/odata_query/apply.h"

#include <array>
#include <charconv>
#include <utility>

#include "velid-webdata/odata_query/ext.h"
#include "velid-webdata/odata_query/grammar.h"
#include "velid-webdata/odata_query/internal/grammar_text.h"
#include "velid-webdata/odata_query/parser.h"

namespace velid_webdata_odata_query::parser {

namespace {

using grammar_text::iequals;
using lexer::Tok;
using lexer::Token;

constexpr std::array<std::string_view, 16> kNotImplemented = {
    "topcount", "topsum", "toppercent", "bottomcount", "bottomsum", "bottompercent", "concat", "expand",
    "compute",  "search", "join",       "outerjoin",   "nest",      "addnested",     "from",   "groupby_rollup"};

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool not_implemented(std::string_view lower) {
  for (const std::string_view n : kNotImplemented) {
    if (n == lower) return true;
  }
  return false;
}

apply::TextSpan text_span(Span s) { return {s.start, s.end}; }

template <class T>
using Read = std::expected<T, ParseError>;

class ApplyReader {
 public:
  ApplyReader(Grammar& g, const Options& options) : g_(g), p_(g.parser()), options_(options) {}

  Read<std::optional<apply::ApplyStep>> step();

 private:
  bool word_is(const Token* t, std::string_view word) const {
    return t != nullptr && t->kind == Tok::Ident && iequals(p_.text_of(*t), word);
  }
  bool is(const Token* t, Tok kind) const { return t != nullptr && t->kind == kind; }
  Read<void> adjacent_paren(const Token& name) const { return p_.expect_adjacent_lparen(name.end); }
  Read<Token> skip_parens();
  void skip_item();
  Read<apply::GroupProp> group_path();
  Read<std::optional<apply::Rollup>> rollup();
  Read<apply::ApplyStep> group_by(std::uint64_t start);
  Read<std::vector<apply::Aggregation>> aggregate_items();
  Read<std::optional<apply::Aggregation>> aggregation(std::uint64_t first);
  Read<std::optional<apply::HierarchyHead>> hierarchy_head();
  Read<std::optional<apply::ApplyStep>> traverse(std::uint64_t start);
  Read<std::optional<apply::ApplyStep>> hierarchy(std::uint64_t start, bool descendants);
  Read<void> hierarchy_options(apply::Hierarchy& h);
  Read<std::optional<apply::ApplyStep>> named(const Token& name, std::uint64_t start);
  void record(Span span, std::string message) { p_.mark_unsupported_message(span, std::move(message)); }
  std::string quoted(const Token& t) const { return "`" + std::string(p_.text_of(t)) + "`"; }

  Grammar& g_;
  Parser& p_;
  const Options& options_;
};

Read<Token> ApplyReader::skip_parens() {
  auto open = p_.expect(Tok::LParen, "`(`");
  if (!open) return std::unexpected(std::move(open.error()));
  std::uint64_t depth = 1;
  while (const Token* t = p_.current()) {
    p_.advance();
    if (t->kind == Tok::LParen) ++depth;
    if (t->kind == Tok::RParen && --depth == 0) return *t;
  }
  const Span s = p_.span_of_token(*open);
  return std::unexpected(p_.message_at(s, "unbalanced parentheses"));
}

void ApplyReader::skip_item() {
  std::uint64_t depth = 0;
  while (const Token* t = p_.current()) {
    if (depth == 0 && (t->kind == Tok::Comma || t->kind == Tok::RParen)) return;
    if (t->kind == Tok::LParen) ++depth;
    if (t->kind == Tok::RParen) --depth;
    p_.advance();
  }
}

Read<apply::GroupProp> ApplyReader::group_path() {
  const Token* t = p_.current();
  if (!is(t, Tok::Ident)) return std::unexpected(p_.expected("a grouping property"));
  const std::uint64_t first = p_.pos();
  apply::GroupProp out;
  out.path = std::string(p_.text_of(p_.advance()));
  while (is(p_.current(), Tok::Slash)) {
    p_.advance();
    if (!is(p_.current(), Tok::Ident)) return std::unexpected(p_.expected("a property name after `/`"));
    out.path += '/';
    out.path += p_.text_of(p_.advance());
  }
  out.span = text_span(p_.span_from(first));
  return out;
}

Read<std::optional<apply::Rollup>> ApplyReader::rollup() {
  const std::uint64_t first = p_.pos();
  const Token word = p_.advance();
  if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
  apply::Rollup out;
  for (std::uint64_t item = 0;; ++item) {
    if (auto ok = p_.check_list_size(item, options_.max_list_items); !ok) return std::unexpected(std::move(ok.error()));
    const Token* t = p_.current();
    if (is(t, Tok::DollarName) && iequals(p_.text_of(*t), "$all")) {
      if (item != 0)
        return std::unexpected(p_.message_at(p_.span_of_token(*t), "`$all` can only be the first parameter of rollup"));
      p_.advance();
      out.all = true;
    } else if (item == 0 && is(t, Tok::Ident) && p_.text_of(*t) == "null") {
      p_.advance();
      out.all = true;
    } else {
      auto prop = group_path();
      if (!prop) return std::unexpected(std::move(prop.error()));
      out.props.push_back(std::move(*prop));
    }
    if (is(p_.current(), Tok::Comma)) {
      p_.advance();
      continue;
    }
    if (auto close = p_.expect(Tok::RParen, "`,` or `)`"); !close) return std::unexpected(std::move(close.error()));
    const std::uint64_t items = item + 1;
    if (items < 2 || out.props.empty()) {
      record(p_.span_of_token(word), "`rollup` over a named hierarchy is not supported; give two or more properties");
      return std::optional<apply::Rollup>{};
    }
    out.span = text_span(p_.span_from(first));
    return std::optional<apply::Rollup>(std::move(out));
  }
}

Read<apply::ApplyStep> ApplyReader::group_by(std::uint64_t start) {
  if (auto open = p_.expect(Tok::LParen, "`(` opening the grouping properties"); !open) {
    return std::unexpected(std::move(open.error()));
  }
  apply::GroupBy out;
  while (true) {
    const std::uint64_t held = out.props.size() + out.rollups.size();
    if (auto ok = p_.check_list_size(held, options_.max_list_items); !ok) return std::unexpected(std::move(ok.error()));
    const Token* t = p_.current();
    if (t == nullptr) return std::unexpected(p_.expected("a grouping property"));
    const Token* next = p_.peek(1);
    if (word_is(t, "rollup") && is(next, Tok::LParen)) {
      auto r = rollup();
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r) out.rollups.push_back(std::move(**r));
    } else {
      auto prop = group_path();
      if (!prop) return std::unexpected(std::move(prop.error()));
      out.props.push_back(std::move(*prop));
    }
    if (is(p_.current(), Tok::Comma)) {
      p_.advance();
      continue;
    }
    if (auto close = p_.expect(Tok::RParen, "`,` or `)`"); !close) return std::unexpected(std::move(close.error()));
    break;
  }
  if (is(p_.current(), Tok::Comma)) {
    p_.advance();
    const Token* t = p_.current();
    if (t == nullptr) return std::unexpected(p_.expected("`aggregate(`"));
    if (word_is(t, "aggregate")) {
      const Token name = p_.advance();
      if (auto ok = adjacent_paren(name); !ok) return std::unexpected(std::move(ok.error()));
      auto items = aggregate_items();
      if (!items) return std::unexpected(std::move(items.error()));
      out.aggregations = std::move(*items);
    } else if (is(t, Tok::Ident) &&
               (not_implemented(lowered(p_.text_of(*t))) || word_is(t, "filter") || word_is(t, "groupby"))) {
      const Token name = p_.advance();
      if (auto ok = adjacent_paren(name); !ok) return std::unexpected(std::move(ok.error()));
      if (auto skipped = skip_parens(); !skipped) return std::unexpected(std::move(skipped.error()));
      record(p_.span_of_token(name),
             quoted(name) + " as the second argument of groupby is not supported; only `aggregate`");
    } else {
      return std::unexpected(p_.expected("`aggregate(`"));
    }
  }
  if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
  out.span = text_span(p_.span_from(start));
  return apply::ApplyStep(std::move(out));
}

Read<std::optional<apply::Aggregation>> ApplyReader::aggregation(std::uint64_t first) {
  apply::Aggregation out;
  const Token* t = p_.current();
  if (is(t, Tok::DollarName) && iequals(p_.text_of(*t), "$count")) {
    p_.advance();
  } else {
    auto e = g_.expr(0);
    if (!e) return std::unexpected(std::move(e.error()));
    out.has_expression = true;
    out.expression = *e;
    if (!word_is(p_.current(), "with")) {
      record(p_.span_from(first), "custom aggregates are not supported; use `with` and a standard method");
      skip_item();
      return std::optional<apply::Aggregation>{};
    }
    p_.advance();
    const Token* m = p_.current();
    if (m == nullptr) return std::unexpected(p_.expected("an aggregation method"));
    static constexpr std::array<std::string_view, 5> kMethods = {"sum", "min", "max", "average", "countdistinct"};
    std::optional<std::uint8_t> method;
    if (m->kind == Tok::Ident) {
      const std::string lower = lowered(p_.text_of(*m));
      for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (kMethods[i] == lower) method = static_cast<std::uint8_t>(i);
      }
    } else if (m->kind == Tok::QualifiedName) {
      method = ext::aggregation_method(p_.text_of(*m));
      if (!method) {
        record(p_.span_of_token(*m), "the custom aggregate method " + quoted(*m) + " is not supported");
        skip_item();
        return std::optional<apply::Aggregation>{};
      }
    }
    if (!method) {
      return std::unexpected(p_.message_at(
          p_.span_of_token(*m),
          "unknown aggregation method " + quoted(*m) + "; expected sum, min, max, average or countdistinct"));
    }
    out.method = *method;
    p_.advance();
  }
  if (!word_is(p_.current(), "as")) return std::unexpected(p_.expected("`as` and an alias"));
  p_.advance();
  const Token* alias = p_.current();
  if (!is(alias, Tok::Ident)) return std::unexpected(p_.expected("an alias"));
  out.alias = std::string(p_.text_of(*alias));
  out.alias_span = text_span(p_.span_of_token(*alias));
  p_.advance();
  out.span = text_span(p_.span_from(first));
  if (word_is(p_.current(), "from")) {
    record(p_.span_of_token(*p_.current()), "`from` in an aggregation is not supported");
    skip_item();
    return std::optional<apply::Aggregation>{};
  }
  return std::optional<apply::Aggregation>(std::move(out));
}

Read<std::vector<apply::Aggregation>> ApplyReader::aggregate_items() {
  return p_.nest([&]() -> Read<std::vector<apply::Aggregation>> {
    if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
    std::vector<apply::Aggregation> out;
    while (true) {
      if (auto ok = p_.check_list_size(out.size(), options_.max_list_items); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      if (p_.at_end()) return std::unexpected(p_.expected("an aggregation"));
      auto item = aggregation(p_.pos());
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) out.push_back(std::move(**item));
      if (is(p_.current(), Tok::Comma)) {
        p_.advance();
        continue;
      }
      if (auto close = p_.expect(Tok::RParen, "`,` or `)`"); !close) return std::unexpected(std::move(close.error()));
      return out;
    }
  });
}

Read<std::optional<apply::HierarchyHead>> ApplyReader::hierarchy_head() {
  const Token* t = p_.current();
  if (t == nullptr) return std::unexpected(p_.expected("the hierarchy nodes (`$root/<set>`)"));
  apply::HierarchyHead head;
  if (!(is(t, Tok::DollarName) && iequals(p_.text_of(*t), "$root"))) {
    record(p_.span_of_token(*t), "the hierarchy nodes must be `$root/<the entity set>`");
    // Through the `)` that closes the transformation.
    std::uint64_t depth = 1;
    while (const Token* k = p_.current()) {
      p_.advance();
      if (k->kind == Tok::LParen) ++depth;
      if (k->kind == Tok::RParen && --depth == 0) return std::optional<apply::HierarchyHead>{};
    }
    return std::unexpected(p_.expected("`)`"));
  }
  const std::uint64_t first = p_.pos();
  p_.advance();
  while (is(p_.current(), Tok::Slash)) {
    p_.advance();
    if (!is(p_.current(), Tok::Ident)) return std::unexpected(p_.expected("a name after `$root/`"));
    head.nodes_path.emplace_back(p_.text_of(p_.advance()));
  }
  head.nodes_span = text_span(p_.span_from(first));
  if (auto c = p_.expect(Tok::Comma, "`,` and the hierarchy qualifier"); !c)
    return std::unexpected(std::move(c.error()));
  const Token* q = p_.current();
  if (!is(q, Tok::Ident) && !is(q, Tok::QualifiedName)) return std::unexpected(p_.expected("the hierarchy qualifier"));
  head.qualifier = std::string(p_.text_of(*q));
  head.qualifier_span = text_span(p_.span_of_token(*q));
  p_.advance();
  if (auto c = p_.expect(Tok::Comma, "`,` and the node property"); !c) return std::unexpected(std::move(c.error()));
  auto prop = group_path();
  if (!prop) return std::unexpected(std::move(prop.error()));
  head.node_property = std::move(*prop);
  return std::optional<apply::HierarchyHead>(std::move(head));
}

Read<std::optional<apply::ApplyStep>> ApplyReader::traverse(std::uint64_t start) {
  if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
  auto head = hierarchy_head();
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return std::optional<apply::ApplyStep>{};
  apply::Traverse out;
  out.head = std::move(**head);
  if (auto c = p_.expect(Tok::Comma, "`,` and `preorder` or `postorder`"); !c)
    return std::unexpected(std::move(c.error()));
  const Token* order = p_.current();
  if (!word_is(order, "preorder") && !word_is(order, "postorder")) {
    return std::unexpected(p_.expected("`preorder` or `postorder`"));
  }
  out.postorder = word_is(order, "postorder");
  p_.advance();
  if (is(p_.current(), Tok::Comma)) {
    p_.advance();
    if (is(p_.current(), Tok::RParen)) return std::unexpected(p_.expected("a sort expression"));
    const Token* first = p_.current();
    std::uint64_t depth = 0;
    while (true) {
      const Token* t = p_.current();
      if (t == nullptr) return std::unexpected(p_.expected("`)`"));
      if (t->kind == Tok::RParen && depth == 0) {
        out.sibling_order = text_span(p_.span_of(first->start, t->start));
        break;
      }
      if (t->kind == Tok::LParen) ++depth;
      if (t->kind == Tok::RParen) --depth;
      p_.advance();
    }
  }
  if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
  out.span = text_span(p_.span_from(start));
  return std::optional<apply::ApplyStep>(std::move(out));
}

Read<void> ApplyReader::hierarchy_options(apply::Hierarchy& h) {
  while (is(p_.current(), Tok::Comma)) {
    p_.advance();
    const Token* t = p_.current();
    if (t == nullptr) return std::unexpected(p_.expected("a distance or `keep start`"));
    if (t->kind == Tok::Number) {
      if (h.max_distance || h.keep_start) return std::unexpected(p_.expected("`keep start` or `)`"));
      std::string_view digits = p_.text_of(*t);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || v < 1 || v > 4294967295U ||
          digits.front() < '0' || digits.front() > '9') {
        return std::unexpected(
            p_.message_at(p_.span_of_token(*t), "the maximum distance must be an integer of at least 1"));
      }
      h.max_distance = static_cast<std::uint32_t>(v);
      p_.advance();
    } else if (word_is(t, "keep")) {
      if (h.keep_start) return std::unexpected(p_.expected("`)`"));
      p_.advance();
      if (!word_is(p_.current(), "start")) return std::unexpected(p_.expected("`start` after `keep`"));
      p_.advance();
      h.keep_start = true;
    } else if (t->kind == Tok::Minus) {
      return std::unexpected(
          p_.message_at(p_.span_of_token(*t), "the maximum distance must be an integer of at least 1"));
    } else {
      return std::unexpected(p_.expected("a distance or `keep start`"));
    }
  }
  return {};
}

Read<std::optional<apply::ApplyStep>> ApplyReader::hierarchy(std::uint64_t start, bool descendants) {
  if (auto open = p_.expect(Tok::LParen, "`(`"); !open) return std::unexpected(std::move(open.error()));
  auto head = hierarchy_head();
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return std::optional<apply::ApplyStep>{};
  apply::Hierarchy out;
  out.head = std::move(**head);
  out.descendants = descendants;
  if (auto c = p_.expect(Tok::Comma, "`,` and the start nodes"); !c) return std::unexpected(std::move(c.error()));
  while (true) {
    const Token* first = p_.current();
    auto s = p_.nest([&] { return step(); });
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s) {
      if (const auto* f = std::get_if<apply::Filter>(&**s)) {
        out.start_filters.push_back(f->predicate);
      } else {
        record(p_.span_at(first), "the start nodes of a hierarchy transformation can only be chosen with `filter`");
      }
    }
    if (!is(p_.current(), Tok::Slash)) break;
    p_.advance();
  }
  if (auto ok = hierarchy_options(out); !ok) return std::unexpected(std::move(ok.error()));
  if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
  out.span = text_span(p_.span_from(start));
  return std::optional<apply::ApplyStep>(std::move(out));
}

Read<std::optional<apply::ApplyStep>> ApplyReader::named(const Token& name, std::uint64_t start) {
  const std::string lower = lowered(p_.text_of(name));
  if (lower == "identity") return std::optional<apply::ApplyStep>{};
  if (auto ok = adjacent_paren(name); !ok) {
    if (lower == "filter" || lower == "groupby" || lower == "aggregate" || lower == "ancestors" ||
        lower == "descendants" || lower == "traverse" || lower == "top" || lower == "skip" || lower == "orderby" ||
        not_implemented(lower)) {
      return std::unexpected(std::move(ok.error()));
    }
    return std::unexpected(p_.message_at(p_.span_of_token(name), "unknown transformation " + quoted(name)));
  }
  if (lower == "filter") {
    p_.advance();
    auto e = g_.expr(0);
    if (!e) return std::unexpected(std::move(e.error()));
    if (auto close = p_.expect(Tok::RParen, "`)`"); !close) return std::unexpected(std::move(close.error()));
    return std::optional<apply::ApplyStep>(apply::Filter{text_span(p_.span_from(start)), *e});
  }
  if (lower == "groupby") {
    p_.advance();
    auto g = group_by(start);
    if (!g) return std::unexpected(std::move(g.error()));
    return std::optional<apply::ApplyStep>(std::move(*g));
  }
  if (lower == "aggregate") {
    auto items = aggregate_items();
    if (!items) return std::unexpected(std::move(items.error()));
    return std::optional<apply::ApplyStep>(apply::Aggregate{std::move(*items), text_span(p_.span_from(start))});
  }
  if (lower == "ancestors" || lower == "descendants") return hierarchy(start, lower == "descendants");
  if (lower == "traverse") return traverse(start);
  if (lower == "top" || lower == "skip" || lower == "orderby") {
    const Token open = *p_.current();
    auto close = skip_parens();
    if (!close) return std::unexpected(std::move(close.error()));
    const apply::TextSpan argument = text_span(p_.span_of(open.end, close->start));
    if (argument.start == argument.end) {
      return std::unexpected(p_.message_at(p_.span_of(open.end, close->start), "`" + lower + "` needs an argument"));
    }
    const apply::TextSpan span = text_span(p_.span_from(start));
    if (lower == "top") return std::optional<apply::ApplyStep>(apply::Top{argument, span});
    if (lower == "skip") return std::optional<apply::ApplyStep>(apply::Skip{argument, span});
    return std::optional<apply::ApplyStep>(apply::OrderBy{argument, span});
  }
  if (not_implemented(lower)) {
    if (auto skipped = skip_parens(); !skipped) return std::unexpected(std::move(skipped.error()));
    record(p_.span_of_token(name), "the transformation " + quoted(name) + " is not supported");
    return std::optional<apply::ApplyStep>{};
  }
  return std::unexpected(p_.message_at(p_.span_of_token(name), "unknown transformation " + quoted(name)));
}

Read<std::optional<apply::ApplyStep>> ApplyReader::step() {
  const Token* t = p_.current();
  const std::uint64_t start = p_.pos();
  if (is(t, Tok::Ident)) {
    const Token name = p_.advance();
    return named(name, start);
  }
  if (is(t, Tok::QualifiedName)) {
    const Token name = p_.advance();
    if (auto ok = adjacent_paren(name); !ok) return std::unexpected(std::move(ok.error()));
    if (auto skipped = skip_parens(); !skipped) return std::unexpected(std::move(skipped.error()));
    record(p_.span_of_token(name), "the custom transformation " + quoted(name) + " is not supported");
    return std::optional<apply::ApplyStep>{};
  }
  return std::unexpected(p_.expected("a transformation"));
}

}  // namespace

Read<std::vector<apply::ApplyStep>> read_apply(Grammar& g, const Options& options) {
  Parser& p = g.parser();
  ApplyReader reader(g, options);
  std::vector<apply::ApplyStep> out;
  while (true) {
    auto s = p.nest([&] { return reader.step(); });
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s) out.push_back(std::move(**s));
    if (p.at_end()) return out;
    if (p.current()->kind != Tok::Slash) return std::unexpected(p.expected("an operator or the end of the input"));
    p.advance();
    if (out.size() >= p.max_depth()) {
      const Span s = p.span_at(p.current());
      return std::unexpected(ParseError::too_deep(
          p.max_depth(), "$apply has more than " + std::to_string(p.max_depth()) + " transformations in a sequence",
          s.start, s.end));
    }
  }
}

}  // namespace velid_webdata_odata_query::parser
