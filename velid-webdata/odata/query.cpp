/*
 * Parses a request's query string into options, aliases and raw items, and the text of $expand and
 * $select into lists. parse_query splits the still encoded text at "&" and hands each option to
 * apply_option, which also serves the options inside $expand. There the calls recurse:
 * apply_option, parse_expand, parse_expand_item, parse_expand_options and back, with Limits
 * carrying the depth. Expression texts are stored still encoded, while numbers, flags, $format and
 * $skiptoken are decoded here.
 */
#include "velid-webdata/odata/query.h"

#include <limits>

#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/scan.h"

namespace velid_webdata_odata::query {

namespace {

// The upper limit of $top and $skip, 9223372036854775807, so an accepted count also fits a signed
// 64-bit integer.
constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string quoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Malformed escapes become empty text. The number, $levels and $count checks refuse that like any
// other bad value; the $filter check lets it pass and the raw text is stored.
std::string decoded_or_empty(std::string_view raw) {
  auto d = percent::decode(raw);
  return d ? std::move(*d) : std::string();
}

ODataError invalid(std::string message, std::string target) {
  return ODataError::invalid_query(std::move(message)).with_target(std::move(target));
}

ODataError expand_error(std::string message) { return invalid(std::move(message), "$expand"); }

ODataError expand_unsupported(std::string message) {
  return ODataError::not_implemented(std::move(message)).with_target("$expand");
}

ODataError unbalanced() { return expand_error("$expand has unbalanced parentheses or quotes"); }

// Empty text is not a number, which also lets set_levels read front() after this test.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits only; none when the value is above `max`.
std::optional<std::uint64_t> bounded_number(std::string_view digits, std::uint64_t max) {
  std::uint64_t n = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With max 4294967295 and n 429496729, a next
    // digit 5 gives a limit of 429496729 and passes, while 6 gives 429496728 and is refused. `max`
    // must be at least 9, or max - d could wrap.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Where the option being applied stands: `nested` is true inside an $expand item's parentheses,
// and `depth` is the level a $expand found there would have, 1 for the request itself.
struct Limits {
  bool nested = false;
  std::uint32_t depth = 1;
  std::uint16_t max_expand_depth = 8;
};

// Declared ahead because expand options are applied by the same function that parses $expand.
std::expected<void, ODataError> apply_option(Query& q, std::string_view name, std::string_view raw, Limits limits);

// Shared by $top and $skip; `display` serves as both the name in the message and the error target.
// The slot is written only once the value has passed, so a refusal leaves it unset.
std::expected<void, ODataError> set_count_like(std::optional<std::uint64_t>& slot, std::string_view display,
                                               std::string_view raw) {
  const std::string value = decoded_or_empty(raw);
  if (!all_digits(value)) {
    return std::unexpected(invalid(std::string(display) + " must be a non-negative integer, found " + quoted(value),
                                   std::string(display)));
  }
  const auto n = bounded_number(value, kMaxCount);
  if (!n)
    return std::unexpected(invalid(std::string(display) + " is too large: " + quoted(value), std::string(display)));
  slot = *n;
  return {};
}

std::expected<void, ODataError> set_levels(Query& q, std::string_view raw) {
  const std::string value = decoded_or_empty(raw);
  // "max" is accepted in any letter case.
  if (lower_ascii(value) == "max") {
    q.levels = Levels::max();
    return {};
  }
  // A positive integer has no leading zero: "04" is not one.
  const bool plain = all_digits(value) && value.front() != '0';
  // The leading-zero rule also refuses "0" itself, so the smallest level accepted is 1 and the
  // largest 4294967295.
  const auto n = plain ? bounded_number(value, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
  if (!n) {
    return std::unexpected(invalid("$levels must be a positive integer or `max`, found " + quoted(value), "$levels"));
  }
  q.levels = Levels::of(static_cast<std::uint32_t>(*n));
  return {};
}

// Structural escapes of $expand read as the characters they stand for; every
// other escape stays as written.
std::string decode_structural(std::string_view raw) {
  // "Orders%28%24top%3D5%29" becomes "Orders($top=5)", while "%20" and "%25" stay for the later
  // decoding. A nested $expand passes through here again, which changes nothing: no replacement
  // yields a "%" or a hex digit, so no new escape can form.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Needs two characters after the "%"; a shorter tail is copied as it is and left for
    // percent::decode to refuse.
    if (raw[i] == '%' && raw.size() - i >= 3) {
      const char hi = raw[i + 1];
      // Folds the second hex digit so that "%2c" and "%2C" read alike; the first digit is only
      // ever compared with 2 and 3.
      const char lo = static_cast<char>(raw[i + 2] >= 'a' && raw[i + 2] <= 'z' ? raw[i + 2] - 'a' + 'A' : raw[i + 2]);
      char c = 0;
      if (hi == '2') {
        c = lo == '4' ? '$' : lo == '7' ? '\'' : lo == '8' ? '(' : lo == '9' ? ')' : lo == 'C' ? ',' : '\0';
      } else if (hi == '3') {
        c = lo == 'B' ? ';' : lo == 'D' ? '=' : '\0';
      }
      if (c != 0) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

// Fills `nested` option by option and stops at the first refusal. `path` is used only in the
// message for an option without a value.
std::expected<void, ODataError> parse_expand_options(Query& nested, std::string_view options, std::string_view path,
                                                     Limits limits) {
  auto parts = scan::split(options, ';', scan::Mode::Default);
  if (!parts) return std::unexpected(unbalanced());
  for (const std::string_view part : *parts) {
    // Blank parts are skipped, so a trailing ";" is not an error.
    if (trim(part).empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(expand_error("expand option " + quoted(part) + " of " + quoted(path) + " has no value"));
    }
    // Only the name is trimmed and decoded. The value goes on raw, since apply_option decides for
    // each option whether to decode, and untrimmed, so "$top= 5" is refused.
    auto name = percent::decode(trim(part.substr(0, eq)));
    if (!name) return std::unexpected(expand_error("malformed expand option name"));
    if (name->starts_with('@')) {
      return std::unexpected(expand_unsupported("parameter alias assignment inside $expand is not supported"));
    }
    auto applied = apply_option(nested, *name, part.substr(eq + 1), limits);
    if (!applied) return applied;
  }
  return {};
}

// Splits one item into path and options, then checks what the path form permits. For
// "Orders($top=5)" the parenthesis is at 6, so the path is "Orders" and the options are the 14 - 6
// - 2 = 6 characters "$top=5".
std::expected<ExpandItem, ODataError> parse_expand_item(std::string_view text, Limits limits) {
  const std::string_view item = trim(text);
  if (item.empty()) return std::unexpected(expand_error("$expand has an empty item"));
  auto open = scan::top_level(item, '(', true, scan::Mode::Default);
  if (!open) return std::unexpected(unbalanced());
  std::string_view path_text = item;
  std::string_view options;
  bool has_options = false;
  if (!open->empty()) {
    const std::size_t at = open->front();
    // The item must end with the closing parenthesis, so text after it, as in "Orders($top=5)x",
    // is refused.
    if (item.back() != ')' || at + 1 == item.size()) return std::unexpected(unbalanced());
    path_text = item.substr(0, at);
    options = item.substr(at + 1, item.size() - at - 2);
    has_options = true;
  }
  auto path = percent::decode(trim(path_text));
  if (!path) return std::unexpected(expand_error("malformed $expand item"));

  ExpandItem out;
  // Looked for after decoding, so an escaped slash divides the path just as a plain one does.
  const std::size_t slash = path->find('/');
  std::string_view head = *path;
  if (slash != std::string::npos) {
    head = std::string_view(*path).substr(0, slash);
    const std::string_view rest = std::string_view(*path).substr(slash + 1);
    if (rest == "$ref") {
      return std::unexpected(expand_unsupported("$expand=" + *path + ": entity references are not supported"));
    }
    // The comparison is with all that follows the first slash, so "Orders/$count" sets `count` but
    // "Orders/$count/x" is refused as a path.
    if (rest != "$count") {
      return std::unexpected(
          expand_unsupported("$expand=" + *path + ": type-cast and path segments are not supported"));
    }
    out.count = true;
  }
  // Catches what the first emptiness test cannot see, such as "/$count" or options with no path
  // before them.
  if (head.empty()) return std::unexpected(expand_error("$expand has an empty item"));
  out.path = std::string(head);

  if (has_options) {
    Limits inner = limits;
    inner.nested = true;
    // The options belong to this level, but a $expand among them opens the next one. With a
    // maximum of 1, the request's own $expand passes at depth 1 and one inside it is refused at
    // depth 2.
    inner.depth = limits.depth + 1;
    auto applied = parse_expand_options(out.query, options, out.path, inner);
    if (!applied) return std::unexpected(std::move(applied.error()));
  }
  if (out.path == "*") {
    // Clears $levels in a copy and compares the rest with an empty Query, so any other option is
    // refused without being listed. This relies on operator== covering the field of each option.
    Query rest = out.query;
    rest.levels.reset();
    if (out.count || !(rest == Query{})) return std::unexpected(expand_error("$expand=* accepts only $levels"));
  }
  if (out.count) {
    const Query& q = out.query;
    if (q.orderby || q.select || q.top || q.skip || q.count || !q.expand.empty()) {
      return std::unexpected(expand_error(out.path + "/$count accepts only $filter"));
    }
  }
  return out;
}

// An engaged slot marks the option as already given. Spellings share a slot, so "$top=1&TOP=2" is
// a repeat.
std::expected<void, ODataError> once(bool already, std::string_view norm) {
  if (!already) return {};
  return std::unexpected(
      invalid("the system query option $" + std::string(norm) + " must not be specified more than once",
              "$" + std::string(norm)));
}

// Stores the value as received, escapes included; whoever reads the slot must decode it, as
// parse_select does for its own input.
std::expected<void, ODataError> set_text(std::optional<std::string>& slot, std::string_view norm,
                                         std::string_view raw) {
  auto ok = once(slot.has_value(), norm);
  if (!ok) return ok;
  slot = std::string(raw);
  return {};
}

// Names match in any letter case, with or without "$". The prefix matters only at the end: an
// unrecognised name is refused with it and accepted as a custom option without it.
std::expected<void, ODataError> apply_option(Query& q, std::string_view name, std::string_view raw, Limits limits) {
  using namespace std::string_view_literals;
  const bool dollar = name.starts_with('$');
  const std::string lowered = lower_ascii(dollar ? name.substr(1) : name);
  const std::string_view norm = lowered;
  // Only refusals and the numeric options name the option.
  const auto display = [&] { return "$" + lowered; };

  if (norm == "top"sv || norm == "skip"sv) {
    auto& slot = norm == "top"sv ? q.top : q.skip;
    auto ok = once(slot.has_value(), norm);
    if (!ok) return ok;
    return set_count_like(slot, display(), raw);
  }
  if (norm == "filter"sv) {
    auto ok = once(q.filter.has_value(), norm);
    if (!ok) return ok;
    // The expression follows "=" at once: no white space may come between.
    const std::string value = decoded_or_empty(raw);
    // Works on the decoded first character, so "%20" is caught, and so is "+", which parse_query
    // has already turned into "%20". An empty value passes.
    if (!value.empty() && trim(std::string_view(value).substr(0, 1)).empty()) {
      return std::unexpected(invalid("$filter must begin with its expression, not with white space", "$filter"));
    }
    q.filter = std::string(raw);
    return {};
  }
  if (norm == "orderby"sv) return set_text(q.orderby, norm, raw);
  if (norm == "select"sv) return set_text(q.select, norm, raw);
  if (norm == "apply"sv) {
    if (limits.nested) {
      return std::unexpected(
          ODataError::not_implemented("$apply inside $expand is not supported").with_target("$apply"));
    }
    return set_text(q.apply, norm, raw);
  }
  if (norm == "expand"sv) {
    // The list has no separate unset state, so a non-empty one marks an earlier $expand.
    auto ok = once(!q.expand.empty(), norm);
    if (!ok) return ok;
    auto items = parse_expand(raw, limits.depth, limits.max_expand_depth);
    if (!items) return std::unexpected(std::move(items.error()));
    q.expand = std::move(*items);
    return {};
  }
  if (norm == "count"sv) {
    auto ok = once(q.count.has_value(), norm);
    if (!ok) return ok;
    const std::string value = decoded_or_empty(raw);
    const std::string lower = lower_ascii(value);
    if (lower != "true" && lower != "false") {
      return std::unexpected(invalid("$count must be true or false, found " + quoted(value), "$count"));
    }
    q.count = lower == "true";
    return {};
  }
  if (norm == "levels"sv) {
    // $levels has meaning only for an expand item, so the request's own option list refuses it,
    // with or without the "$".
    if (!limits.nested) {
      return std::unexpected(invalid(display() + " is an expand option, not a query option of the request", "$levels"));
    }
    auto ok = once(q.levels.has_value(), norm);
    if (!ok) return ok;
    return set_levels(q, raw);
  }
  if (norm == "format"sv || norm == "skiptoken"sv) {
    if (limits.nested) return std::unexpected(invalid(display() + " is not an expand option", display()));
    auto& slot = norm == "format"sv ? q.format : q.skiptoken;
    auto ok = once(slot.has_value(), norm);
    if (!ok) return ok;
    // Decoded directly rather than through decoded_or_empty, so a malformed escape is reported
    // instead of being stored as an empty value.
    auto value = percent::decode(raw);
    if (!value) return std::unexpected(invalid("malformed value of " + display(), display()));
    slot = std::move(*value);
    return {};
  }
  const bool refused_always = norm == "search"sv || norm == "compute"sv;
  // Refused only when written with "$": "index=3" is taken as a custom option, while "search=x" is
  // refused either way.
  const bool refused_with_dollar = norm == "index"sv || norm == "deltatoken"sv || norm == "schemaversion"sv;
  if (refused_always || (dollar && refused_with_dollar)) {
    return std::unexpected(ODataError::not_implemented("the system query option " + display() + " is not supported")
                               .with_target(display()));
  }
  if (dollar) {
    // Quotes the name as the client wrote it, not the lowered form used in the other messages.
    return std::unexpected(invalid("unknown system query option " + quoted(name), std::string(name)));
  }
  return {};  // a custom option
}

}  // namespace

// Written out: the two records hold each other, and some compilers fail on
// defaulted comparisons of such a pair.
bool operator==(const Query& a, const Query& b) {
  // A field added to Query must be added here too; the check on "$expand=*" compares against an
  // empty Query and would otherwise not notice it.
  return a.filter == b.filter && a.orderby == b.orderby && a.select == b.select && a.apply == b.apply &&
         a.expand == b.expand && a.levels == b.levels && a.top == b.top && a.skip == b.skip && a.count == b.count &&
         a.skiptoken == b.skiptoken && a.resume == b.resume && a.format == b.format &&
         a.binding_filter == b.binding_filter && a.shared_texts == b.shared_texts && a.shared_text == b.shared_text &&
         a.shared_pair == b.shared_pair && a.exempt == b.exempt && a.newest == b.newest;
}

bool operator==(const ExpandItem& a, const ExpandItem& b) {
  return a.query == b.query && a.path == b.path && a.count == b.count;
}

std::expected<std::vector<ExpandItem>, ODataError> parse_expand(std::string_view raw, std::uint32_t depth,
                                                                std::uint16_t max_expand_depth) {
  // Must live as long as `text` and the pieces split from it, which are views; the items returned
  // own their paths.
  std::string decoded;
  std::string_view text = raw;
  if (raw.find('%') != std::string_view::npos) {
    decoded = decode_structural(raw);
    text = decoded;
  }
  // Checked before any splitting, so the recursion through nested $expand stops at the limit
  // instead of following the input's depth.
  if (max_expand_depth < depth) {
    return std::unexpected(
        ODataError::make(400, "QueryTooExpensive",
                         "$expand is nested more than " + std::to_string(max_expand_depth) + " levels deep")
            .with_target("$expand"));
  }
  auto items = scan::split(text, ',', scan::Mode::Default);
  if (!items) return std::unexpected(unbalanced());
  std::vector<ExpandItem> out;
  out.reserve(items->size());
  for (const std::string_view piece : *items) {
    // `nested` is false here because the flag describes the options, and parse_expand_item sets it
    // for those itself.
    auto item = parse_expand_item(piece, Limits{false, depth, max_expand_depth});
    if (!item) return std::unexpected(std::move(item.error()));
    for (const ExpandItem& earlier : out) {
      // Paths are compared without their "/$count" and with case, so "Orders,Orders/$count" is
      // refused as a repeat.
      if (earlier.path == item->path) {
        return std::unexpected(expand_error(item->path + " appears in more than one $expand item"));
      }
    }
    out.push_back(std::move(*item));
  }
  return out;
}

// Expects the raw text as apply_option stored it. Decoding comes before splitting, so "%2C"
// separates items just as a comma does.
std::expected<std::vector<SelectItem>, ODataError> parse_select(std::string_view raw) {
  auto text = percent::decode(raw);
  if (!text) return std::unexpected(invalid("malformed $select", "$select"));
  std::vector<SelectItem> out;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    // Refuses empty text, "a,,b" and a trailing comma alike, because the piece after the last
    // comma is examined too.
    if (item.empty()) return std::unexpected(invalid("$select has an empty item", "$select"));
    if (item == "*") {
      out.push_back(SelectItem::star());
    } else if (item.find_first_of("/(.") != std::string_view::npos) {
      return std::unexpected(ODataError::not_implemented("$select item " + quoted(item) +
                                                         ": paths, nested options and operations are not supported")
                                 .with_target("$select"));
    } else {
      // Copied, since `item` views the decoded text, which ends with this function. Repeated names
      // are kept in the order given.
      out.push_back(SelectItem::of(std::string(item)));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<ParsedQuery, ODataError> parse_query(std::string_view text, std::uint16_t max_expand_depth) {
  // Backs `query` whenever a "+" was replaced, so it must outlive the loop.
  std::string storage;
  const std::string_view query = plus_as_space(text, storage);
  ParsedQuery out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    // Past the last item this exceeds query.size() and ends the loop; it is advanced before the
    // checks so that `continue` cannot repeat an item.
    start = end + 1;
    if (item.empty()) continue;
    // Recorded before the name is examined, so aliases and custom options are listed as well,
    // escapes kept and each "+" already rewritten.
    out.items.emplace_back(item);

    const std::size_t eq = item.find('=');
    const std::string_view raw_name = item.substr(0, eq);
    // An option without "=" gets an empty value, so a bare "$top" is refused as not being a
    // number.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    auto name = percent::decode(raw_name);
    if (!name) return std::unexpected(ODataError::invalid_query("malformed option name " + quoted(raw_name)));
    if (name->starts_with('@')) {
      // Keyed without the "@" and with its letter case kept; the value is stored still encoded.
      std::string alias = name->substr(1);
      if (out.aliases.contains(alias)) {
        return std::unexpected(invalid("parameter alias `@" + alias + "` is given more than once", "@" + alias));
      }
      out.aliases.emplace(std::move(alias), std::string(value));
      continue;
    }
    // Options of the request start outside any $expand at depth 1, the level its own $expand will
    // have.
    auto applied = apply_option(out.query, *name, value, Limits{false, 1, max_expand_depth});
    if (!applied) return std::unexpected(std::move(applied.error()));
  }
  return out;
}

}  // namespace velid_webdata_odata::query
