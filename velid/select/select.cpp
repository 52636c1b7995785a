#include "velid/select/select.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace velid::select {

namespace {

// Byte length of the Unicode white-space character that starts at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0U; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
  if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c0 == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return b(2) >= 0x80 ? 3 : 0;
  }
  if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Byte length of the white-space character that ends just before `end`, 0 when there is none.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (space_at(s, end - n) == n) return n;
  }
  return 0;
}

std::size_t leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::string_view trim(std::string_view s) {
  s.remove_prefix(leading_space(s));
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (space_at(s, i) != 0) return true;
  }
  return false;
}

bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_key_text(std::string_view k) {
  if (k.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = k.find('.', start);
    const std::string_view seg = k.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty() || !std::all_of(seg.begin(), seg.end(), segment_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<std::size_t, ParseError> parse_index(std::string_view text, std::size_t offset, std::string_view what) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::size_t v = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(error(offset, what));
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::unexpected(error(offset, what));
  return v;
}

std::expected<Template, ParseError> parse_template(std::string_view v, std::size_t offset) {
  if (v.size() < 7) return std::unexpected(error(offset, "unknown template"));
  const std::string_view inner = v.substr(0, v.size() - 1);
  for (const auto& [prefix, kind, what] :
       {std::tuple{std::string_view("{host."), TemplateKind::Host, std::string_view("invalid host index")},
        std::tuple{std::string_view("{path."), TemplateKind::Path, std::string_view("invalid path index")}}) {
    if (!inner.starts_with(prefix)) continue;
    auto index = parse_index(inner.substr(prefix.size()), offset, what);
    if (!index) return std::unexpected(index.error());
    return Template{kind, *index, {}};
  }
  if (v.size() < 9 || !v.starts_with("{header:")) return std::unexpected(error(offset, "unknown template"));
  const std::string_view name = inner.substr(8);
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) return std::unexpected(error(offset, "invalid header name"));
  return Template{TemplateKind::Header, 0, std::string(name)};
}

bool template_allowed(const Key& key, Op op) {
  if (op != Op::Equals) return false;
  return key.kind == KeyKind::Id || key.kind == KeyKind::NodeName ||
         (key.kind == KeyKind::Claim && key.text == "velid.route.name");
}

bool key_end(std::string_view s, std::size_t i) { return s[i] == '!' || s[i] == '=' || space_at(s, i) != 0; }

// The operator and its value texts, read from the rest after the key.
struct OpValues {
  Op op = Op::Exists;
  std::vector<std::string_view> values;
  bool set = false;
};

std::expected<OpValues, ParseError> read_operator(std::string_view rest, std::size_t after_key) {
  OpValues out;
  if (rest.empty()) return out;
  const auto expected_op = [&] { return std::unexpected(error(after_key, "expected selector operator")); };
  if (rest.size() == 1) {
    if (rest != "=") return expected_op();
    out.op = Op::Equals;
    out.values.push_back(std::string_view());
    return out;
  }
  std::string_view set_text;
  if (rest.starts_with("!=")) {
    out.op = Op::Differs;
    out.values.push_back(trim(rest.substr(2)));
    return out;
  }
  if (rest.starts_with("=")) {
    out.op = Op::Equals;
    out.values.push_back(trim(rest.substr(1)));
    return out;
  }
  if (rest.size() >= 5 && rest.starts_with("notin")) {
    out.op = Op::NotIn;
    set_text = trim(rest.substr(5));
  } else if (rest.starts_with("in")) {
    out.op = Op::In;
    set_text = trim(rest.substr(2));
  } else {
    return expected_op();
  }
  if (set_text.size() < 2 || set_text.front() != '(' || set_text.back() != ')') {
    return std::unexpected(error(after_key, "expected parenthesized set"));
  }
  out.set = true;
  std::string_view inner = set_text.substr(1, set_text.size() - 2);
  for (;;) {
    const std::size_t comma = inner.find(',');
    out.values.push_back(trim(inner.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view op_word(Op op) { return op == Op::In ? "in" : "notin"; }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += sep;
    out += v[i];
  }
  return out;
}

// The candidate's values for a key; empty when the key is absent on it.
std::vector<std::string> values_of(const Candidate& c, const Key& key) {
  switch (key.kind) {
    case KeyKind::Id: return c.id.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.id};
    case KeyKind::Role: return c.roles;
    case KeyKind::Holder: return c.holds;
    case KeyKind::NodeName: return c.name ? std::vector<std::string>{*c.name} : std::vector<std::string>{};
    case KeyKind::NodeTag: return c.tags;
    case KeyKind::NodeAttr: {
      auto it = c.attrs.find(key.text);
      return it == c.attrs.end() ? std::vector<std::string>{} : std::vector<std::string>{it->second};
    }
    case KeyKind::NodeStatus: return c.status ? std::vector<std::string>{*c.status} : std::vector<std::string>{};
    case KeyKind::Claim: {
      auto it = c.claims.find(key.text);
      return it == c.claims.end() ? std::vector<std::string>{} : it->second;
    }
  }
  return {};
}

bool judgeable(const Term& t, const Candidate& c, Trust trust) {
  if (t.tmpl) return false;
  const KeyKind k = t.key.kind;
  const bool published = k == KeyKind::NodeName || k == KeyKind::NodeTag || k == KeyKind::NodeAttr ||
                         (k == KeyKind::NodeStatus && c.status && c.status_published);
  if (!published) return true;
  return trust == Trust::Unverified || (trust == Trust::Admitted && c.admitted);
}

bool passes(const Term& t, const std::vector<std::string>& have) {
  bool matched = false;
  for (const auto& h : have) {
    for (const auto& v : t.values) {
      if (t.key.kind == KeyKind::Id ? equal_ignoring_case(h, v) : h == v) matched = true;
    }
  }
  switch (t.op) {
    case Op::Equals:
    case Op::In: return matched;
    case Op::Differs:
    case Op::NotIn: return !matched;
    case Op::Exists: return !have.empty();
    case Op::Absent: return have.empty();
  }
  return false;
}

}  // namespace

ParseError error(std::size_t offset, std::string_view message) { return ParseError{std::string(message), offset}; }

std::string ParseError::to_string() const { return fmt::format("{} at byte {}", message, offset); }

std::expected<Key, ParseError> Key::parse(std::string_view key, std::size_t offset) {
  static constexpr std::pair<std::string_view, KeyKind> kExact[] = {{"id", KeyKind::Id},
                                                                    {"role", KeyKind::Role},
                                                                    {"holder", KeyKind::Holder},
                                                                    {"node.name", KeyKind::NodeName},
                                                                    {"node.tag", KeyKind::NodeTag},
                                                                    {"node.status", KeyKind::NodeStatus}};
  for (const auto& [text, kind] : kExact) {
    if (key == text) return Key{kind, {}};
  }
  for (const auto& [prefix, kind] : {std::pair{std::string_view("node.attr."), KeyKind::NodeAttr},
                                     std::pair{std::string_view("claim."), KeyKind::Claim}}) {
    if (key.starts_with(prefix) && valid_key_text(key.substr(prefix.size()))) {
      return Key{kind, std::string(key.substr(prefix.size()))};
    }
  }
  return std::unexpected(error(offset, "unknown selector key"));
}

std::string Key::to_string() const {
  switch (kind) {
    case KeyKind::Id: return "id";
    case KeyKind::Role: return "role";
    case KeyKind::Holder: return "holder";
    case KeyKind::NodeName: return "node.name";
    case KeyKind::NodeTag: return "node.tag";
    case KeyKind::NodeAttr: return "node.attr." + text;
    case KeyKind::NodeStatus: return "node.status";
    case KeyKind::Claim: return "claim." + text;
  }
  return {};
}

std::string Template::to_string() const {
  switch (kind) {
    case TemplateKind::Host: return fmt::format("{{host.{}}}", index);
    case TemplateKind::Path: return fmt::format("{{path.{}}}", index);
    case TemplateKind::Header: return fmt::format("{{header:{}}}", name);
  }
  return {};
}

std::string Term::to_string() const {
  std::string k = key.to_string();
  switch (op) {
    case Op::Absent: return "!" + k;
    case Op::Exists: return k;
    case Op::Equals: return k + "=" + (tmpl ? tmpl->to_string() : (values.empty() ? std::string() : values[0]));
    case Op::Differs: return k + "!=" + (values.empty() ? std::string() : values[0]);
    case Op::In:
    case Op::NotIn: return fmt::format("{} {} ({})", k, op_word(op), join(values, ", "));
  }
  return k;
}

std::expected<void, ParseError> validate_literal(KeyKind kind, std::string_view value, std::size_t offset) {
  if (value.empty() || has_space(value) || value.find_first_of(",(){}=!") != std::string_view::npos) {
    return std::unexpected(error(offset, "invalid literal"));
  }
  if (kind == KeyKind::NodeStatus && value != "ready" && value != "starting" && value != "degraded" &&
      value != "draining") {
    return std::unexpected(error(offset, "invalid node status"));
  }
  if (kind == KeyKind::Id && (value.size() != 64 || !std::all_of(value.begin(), value.end(), hex_char))) {
    return std::unexpected(error(offset, "id must be 64 hex characters"));
  }
  return {};
}

std::expected<Term, ParseError> parse_term(std::string_view slice, std::size_t offset) {
  const std::size_t e = offset + leading_space(slice);
  const std::string_view t = trim(slice);
  if (t.empty()) return std::unexpected(error(e, "empty term"));
  const bool absent = t.front() == '!';
  const std::string_view body = absent ? t.substr(1) : t;
  const std::size_t key_at = absent ? e + 1 : e;
  std::size_t k = 0;
  while (k < body.size() && !key_end(body, k)) ++k;
  auto key = Key::parse(body.substr(0, k), key_at);
  if (!key) return std::unexpected(key.error());
  const std::size_t a = key_at + k;
  const std::string_view after = body.substr(k);
  const std::string_view rest = trim(after);
  const std::size_t rest_at = a + leading_space(after);
  if (absent) {
    if (!rest.empty()) return std::unexpected(error(a, "absent term has a value"));
    return Term{std::move(*key), {}, std::nullopt, Op::Absent};
  }
  auto ov = read_operator(rest, a);
  if (!ov) return std::unexpected(ov.error());
  Term term{std::move(*key), {}, std::nullopt, ov->op};
  for (const std::string_view v : ov->values) {
    std::size_t at = 0;
    if (v.empty()) {
      at = ov->set ? e + t.size() - 1 : e + t.size();
    } else {
      at = rest_at + rest.find(v);
    }
    if (!v.empty() && v.front() == '{' && v.back() == '}' && template_allowed(term.key, term.op)) {
      auto tm = parse_template(v, at);
      if (!tm) return std::unexpected(tm.error());
      term.tmpl = std::move(*tm);
      term.values.clear();
      continue;
    }
    if (auto ok = validate_literal(term.key.kind, v, at); !ok) return std::unexpected(ok.error());
    term.values.emplace_back(v);
  }
  return term;
}

std::expected<Selector, ParseError> Selector::from_str(std::string_view text) {
  if (trim(text).empty()) return Selector();
  std::vector<Term> terms;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      if (inside) return std::unexpected(error(i, "nested set"));
      inside = true;
    } else if (c == ')') {
      if (!inside) return std::unexpected(error(i, "unexpected closing parenthesis"));
      inside = false;
    } else if (c == ',' && !inside) {
      auto term = parse_term(text.substr(start, i - start), start);
      if (!term) return std::unexpected(term.error());
      terms.push_back(std::move(*term));
      start = i + 1;
    }
  }
  if (inside) return std::unexpected(error(text.size(), "unclosed set"));
  auto last = parse_term(text.substr(start), start);
  if (!last) return std::unexpected(last.error());
  terms.push_back(std::move(*last));
  return Selector(std::move(terms));
}

Selector Selector::target(const Selector& base, const Selector& target, bool replace) {
  if (replace) return target;
  std::vector<Term> terms = base.terms_;
  terms.insert(terms.end(), target.terms_.begin(), target.terms_.end());
  return Selector(std::move(terms));
}

std::string Selector::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    if (i != 0) out += ", ";
    out += terms_[i].to_string();
  }
  return out;
}

std::optional<std::string> Selector::holder_resource() const {
  for (const auto& t : terms_) {
    if (t.key.kind == KeyKind::Holder && t.op == Op::Equals && !t.tmpl) {
      if (t.values.empty()) return std::nullopt;
      return t.values[0];
    }
  }
  return std::nullopt;
}

std::optional<std::string> Selector::explain(const Candidate& c, Trust trust) const {
  for (const auto& t : terms_) {
    if (!judgeable(t, c, trust)) return t.to_string();
    const std::vector<std::string> have = values_of(c, t.key);
    if (passes(t, have)) continue;
    if (have.empty()) return t.to_string();
    return fmt::format("{}={}", t.key.to_string(), join(have, "|"));
  }
  return std::nullopt;
}

std::string NoCandidate::to_string() const {
  return fmt::format("no candidate for {} matching \"{}\" ({} found, {} eligible)", service, selector.to_string(),
                     found, eligible);
}

}  // namespace velid::select
