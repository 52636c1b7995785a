// The selector language: an ordered list of terms that narrows the nodes a
// call may go to, its parser (every error with the byte it points at), its
// printed form and the verdict on one candidate node.
//
//   auto s = Selector::from_str("node.status=ready, role in (gateway, edge)");
//   s->to_string();                       // "node.status=ready, role in (gateway, edge)"
//   Selector::from_str("role in (a, (b))").error().to_string();   // "nested set at byte 12"
//   s->explain(candidate, Trust::Admitted);   // none, or "role=edge": why it does not match
//
// Printing a parsed selector and parsing the text again gives an equal
// selector. A term that still carries a request template never matches here;
// the component serving the request replaces it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velid::select {

// Trust in the fields that peers publish about themselves.
enum class Trust : std::uint8_t { Admitted, Never, Unverified };

struct ParseError {
  std::string message;
  std::size_t offset = 0;
  // "{message} at byte {offset}"
  std::string to_string() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The one constructor of parse errors.
ParseError error(std::size_t offset, std::string_view message);

enum class KeyKind : std::uint8_t { Id, Role, Holder, NodeName, NodeTag, NodeAttr, NodeStatus, Claim };

struct Key {
  KeyKind kind = KeyKind::Id;
  std::string text;  // the attribute or claim key; empty for the other kinds

  static std::expected<Key, ParseError> parse(std::string_view key, std::size_t offset);
  std::string to_string() const;
  friend bool operator==(const Key&, const Key&) = default;
};

enum class TemplateKind : std::uint8_t { Host, Path, Header };

struct Template {
  TemplateKind kind = TemplateKind::Host;
  std::size_t index = 0;  // host and path
  std::string name;       // header
  std::string to_string() const;
  friend bool operator==(const Template&, const Template&) = default;
};

enum class Op : std::uint8_t { Equals, Differs, In, NotIn, Exists, Absent };

struct Term {
  Key key;
  std::vector<std::string> values;
  std::optional<Template> tmpl;
  Op op = Op::Exists;

  std::string to_string() const;
  friend bool operator==(const Term&, const Term&) = default;
};

// The view of one node for one service on which a selector is evaluated.
struct Candidate {
  std::string id;  // lower case
  std::vector<std::string> roles;
  std::vector<std::string> holds;
  std::vector<std::string> tags;
  std::optional<std::string> name;
  std::optional<std::string> status;
  bool status_published = false;
  std::map<std::string, std::vector<std::string>> claims;
  std::map<std::string, std::string> attrs;
  bool admitted = false;
};

class Selector {
 public:
  Selector() = default;
  explicit Selector(std::vector<Term> terms) : terms_(std::move(terms)) {}

  static std::expected<Selector, ParseError> from_str(std::string_view text);
  // With `replace` the target alone; otherwise the base terms, then the target's.
  static Selector target(const Selector& base, const Selector& target, bool replace);

  const std::vector<Term>& terms() const { return terms_; }
  bool empty() const { return terms_.empty(); }
  // Terms joined with ", "; the empty selector prints as "".
  std::string to_string() const;
  // The value of the first `holder=` term without a template.
  std::optional<std::string> holder_resource() const;
  // None when `c` satisfies every term, else the reason for the first it fails.
  std::optional<std::string> explain(const Candidate& c, Trust trust) const;

  friend bool operator==(const Selector&, const Selector&) = default;

 private:
  std::vector<Term> terms_;
};

std::expected<Term, ParseError> parse_term(std::string_view slice, std::size_t offset);
std::expected<void, ParseError> validate_literal(KeyKind kind, std::string_view value, std::size_t offset);

// "no candidate for {} matching \"{}\" ({} found, {} eligible)"
struct NoCandidate {
  std::string service;
  Selector selector;
  std::size_t found = 0;
  std::size_t eligible = 0;
  std::string to_string() const;
};

}  // namespace velid::select
