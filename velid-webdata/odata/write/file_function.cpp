// The file functions of a set that stores files, called with GET:
// `/Docs/listFileVersions(File=@f)?@f={"Name":"a.txt"}` lists a file's
// versions newest first without their contents, `getFileVersion` reads
// one version, `hasFileVersion` answers whether it exists.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "strict-json/write.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/write/file.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/typed.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write::file {

namespace {

namespace policy = velid_webdata_rewrite::policy;
using strict_json::ValueKind;
using velid_webdata_catalog::facts::FileSourceSpec;

// Removes spaces and tabs only. The result is a view into the argument, so the text behind it must
// outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The query string's parameter aliases: "@f=..." items, values still encoded.
std::vector<std::pair<std::string, std::string>> aliases(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // The bound includes query.size() so that the last item is handled like the others, and `start`
  // then steps past it to end the loop. For `@f=1&$top=2`, 11 characters long, the items start at
  // 0 and 5; the second is skipped for want of an `@`, and `start` becomes 12. An empty query
  // makes one pass over an empty item.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = item.find('=');
    if (!item.starts_with('@') || eq == std::string_view::npos) continue;
    // The name is stored without its `@`. The split is at the first `=`, so any later one stays in
    // the value.
    out.emplace_back(std::string(item.substr(1, eq - 1)), std::string(item.substr(eq + 1)));
  }
  return out;
}

std::string_view function_name(path::Builtin kind) {
  switch (kind) {
    case path::Builtin::ListFileVersions: return "listFileVersions";
    case path::Builtin::GetFileVersion: return "getFileVersion";
    default: return "hasFileVersion";
  }
}

// The arguments by name, aliases resolved and percent-decoded; every
// declared one given once.
std::expected<std::vector<std::pair<std::string, std::string>>, ODataError> arguments(path::Builtin kind,
                                                                                      std::string_view text,
                                                                                      std::string_view query) {
  // On success the result holds File exactly once and, for getFileVersion and hasFileVersion,
  // Version exactly once. file_function relies on this when it uses File without testing for null.
  const std::string name(function_name(kind));
  std::vector<std::string> declared = {"File"};
  if (kind != path::Builtin::ListFileVersions) declared.emplace_back("Version");
  auto split = split_args(text);
  if (!split) return split;
  const auto given_aliases = aliases(query);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [arg, value] : *split) {
    if (std::find(declared.begin(), declared.end(), arg) == declared.end()) {
      std::string list;
      for (const auto& d : declared) {
        if (!list.empty()) list += ", ";
        list += d;
      }
      std::string message = "`";
      message += arg;
      message += "` is not a parameter of `";
      message += name;
      message += "`; it takes ";
      message += list;
      return std::unexpected(ODataError::invalid_request(std::move(message)).with_target(arg));
    }
    // An alias is looked up once: a value that itself starts with `@` is taken as it stands. The
    // lookup compares text that is still encoded on both sides.
    std::string_view raw = value;
    if (raw.starts_with('@')) {
      const auto at = std::find_if(given_aliases.begin(), given_aliases.end(),
                                   [&](const auto& a) { return a.first == raw.substr(1); });
      if (at == given_aliases.end()) {
        return std::unexpected(
            ODataError::invalid_request("the parameter alias `" + std::string(raw) + "` has no value")
                .with_target(arg));
      }
      raw = at->second;
    }
    // Decoding comes after the arguments and the query string were split, so an encoded comma or
    // ampersand inside a value, such as `%2C` or `%26`, does not act as a separator.
    auto decoded = percent::decode(raw);
    if (!decoded) return std::unexpected(ODataError::invalid_request("malformed `" + arg + "`").with_target(arg));
    if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == arg; })) {
      return std::unexpected(ODataError::invalid_request("`" + arg + "` is given more than once").with_target(arg));
    }
    out.emplace_back(arg, std::move(*decoded));
  }
  for (const auto& d : declared) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.first == d; })) {
      std::string message = "`";
      message += name;
      message += "` needs the parameter `";
      message += d;
      message += "`";
      return std::unexpected(ODataError::invalid_request(std::move(message)).with_target(d));
    }
  }
  return out;
}

// The pointer leads into `args` and holds only while that vector is alive and unchanged.
const std::string* argument(const std::vector<std::pair<std::string, std::string>>& args, std::string_view name) {
  for (const auto& [n, v] : args) {
    if (n == name) return &v;
  }
  return nullptr;
}

// A Version argument without one pair of enclosing quotes.
std::string unquoted(std::string_view v) {
  v = trimmed(v);
  // The length test keeps a lone quote from being counted as both ends. `'abc'`, `"abc"` and `abc`
  // all give `abc`, `''` gives an empty string, and a value whose two ends differ is left as it
  // is.
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// The set's properties the caller may read, the contents left out, as a $select.
std::expected<std::string, ODataError> without_contents(const Engine& engine, const EntitySet& set,
                                                        const policy::Context& context) {
  std::vector<SharedStr> hidden;
  auto decision = policy::decide_read(engine.catalog(), set.source_ref(), context, engine.catalog());
  if (decision && *decision) hidden.assign((*decision)->hidden.begin(), (*decision)->hidden.end());
  std::string out;
  for (const auto& p : set.properties) {
    if (p.name.view() == set.file_source->contents_property) continue;
    if (std::find(hidden.begin(), hidden.end(), p.name) != hidden.end()) continue;
    // Names are joined by plain commas in the order of set.properties; file_function encodes the
    // list before it goes into a target.
    out += (out.empty() ? "" : ",") + p.name.str();
  }
  return out;
}

// Everything else in the outer request carries over to the read. The body and the two conditions
// are cleared because they were sent with the function call, and would otherwise be applied to the
// inner read.
Request inner_request(const Request& outer, std::string target) {
  Request inner = outer;
  inner.target = std::move(target);
  inner.body.reset();
  inner.if_match.reset();
  inner.if_none_match.reset();
  return inner;
}

}  // namespace

bool is_function(path::Builtin kind) {
  return kind == path::Builtin::ListFileVersions || kind == path::Builtin::GetFileVersion ||
         kind == path::Builtin::HasFileVersion;
}

std::expected<std::vector<std::pair<std::string, std::string>>, ODataError> split_args(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes nothing but the same quote character counts, so commas, brackets and the other
    // kind of quote are plain text there. A doubled quote closes and reopens at once and so stays
    // within its value.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // A comma separates arguments only at depth 0. In `File={"Name":"a","Type":"b"},Version=@v`
      // the comma after `"a"` is at depth 1 and is passed over, while the one after the closing
      // brace splits.
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string_view last = text.substr(start);
  // Blank text gives no arguments at all. After a comma, though, the rest counts even when empty,
  // so `File=@f,` yields a second, empty piece that is refused below for lacking a `=`.
  if (!trimmed(last).empty() || !pieces.empty()) pieces.push_back(last);
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string_view piece : pieces) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(
          ODataError::invalid_request("`" + std::string(trimmed(piece)) + "` is not a named parameter (`Name=value`)"));
    }
    // The split is at the first `=`, so a value may contain more of them. The results are copies
    // and do not depend on `text`.
    out.emplace_back(std::string(trimmed(piece.substr(0, eq))), std::string(trimmed(piece.substr(eq + 1))));
  }
  return out;
}

// Two kinds of answer come back: hasFileVersion makes its response here, while the other two
// return a new request for an ordinary read of the set. Listing needs no read of its own, but the
// other two first read the file's rows to look for the version.
std::expected<FunctionAnswer, ODataError> file_function(const Engine& engine, const Request& request,
                                                        const EntitySet& set, path::Builtin kind, std::string_view args,
                                                        std::string_view query) {
  if (!set.file_source)
    return std::unexpected(ODataError::bug("a file operation was routed to a set that stores no files"));
  const FileSourceSpec& files = *set.file_source;
  const std::string name(function_name(kind));
  if (!files.version_property) {
    return std::unexpected(ODataError::invalid_request("'" + name + "' API called for DataSource " + set.name.str() +
                                                       " but that DataSource does not specify a fileVersionField "
                                                       "property.  Cannot continue.")
                               .with_target(name));
  }
  auto given = arguments(kind, args, query);
  if (!given) return std::unexpected(std::move(given.error()));
  // `file_text` refers to the string held in `given`, which therefore has to stay alive and
  // unchanged while the document parsed from it is in use.
  const std::string& file_text = *argument(*given, "File");
  strict_json::Document file_doc(file_text);
  auto record_json = body::read_json(file_doc, file_text);
  if (!record_json) return std::unexpected(std::move(record_json.error()));
  if (record_json->kind() != ValueKind::Object) {
    return std::unexpected(ODataError::invalid_request("`File` is a record of the entity set").with_target("File"));
  }
  std::vector<ErrorDetail> details;
  auto record = body::entity(engine.catalog(), set, *record_json, "", 0, details);
  if (!record) return std::unexpected(std::move(record.error()));
  std::optional<Value> version;
  if (const std::string* v = argument(*given, "Version")) {
    strict_json::write::Writer w;
    // The version is turned into a JSON string so that value_of can convert it as it does a value
    // from a request body. With its quotes removed first, `'abc'` and `abc` both become `"abc"`,
    // and the writer takes care of escaping.
    w.string(unquoted(*v));
    const std::string version_text = w.text();
    strict_json::Document version_doc(version_text);
    auto json = body::read_json(version_doc, version_text);
    const Property* prop = set.prop(*files.version_property);
    if (!json || prop == nullptr) return std::unexpected(ODataError::bug("a version operation without a version"));
    auto typed = value_of(*prop, *json);
    if (!typed) {
      details.push_back(ErrorDetail::make("Type", "`Version`: " + typed.error(), "Version"));
    } else {
      version = std::move(*typed);
    }
  }
  // The parameters are answered for before the file they name.
  if (!details.empty()) return std::unexpected(validation(std::move(details)));
  ValueList values;
  for (const auto& [column, v] : record->values) {
    if (v.is_null() || (v.kind() == Value::Kind::String && v.as_string().view().empty())) continue;
    if (column.view() == *files.version_property) continue;  // only Version narrows the lookup
    values.emplace_back(column, v);
  }
  ValueList identity;
  for (const auto& column : files.identity()) {
    const auto at = std::find_if(values.begin(), values.end(), [&](const auto& p) { return p.first.view() == column; });
    if (at != values.end()) {
      identity.push_back(*at);
    } else if (kind == path::Builtin::ListFileVersions || column == files.name_property) {
      details.push_back(ErrorDetail::make("Required", "`" + column + "`: Field is required", column));
    }
  }
  if (!details.empty()) return std::unexpected(validation(std::move(details)));
  // The separators are passed in encoded form because the filter goes straight into a target. An
  // error here ends all three functions, though the text is used for listing alone.
  auto filter = key_filter(set, identity, "%20eq%20", "%20and%20");
  if (!filter) return std::unexpected(std::move(filter.error()));
  const policy::Context context = engine::context_of(request);
  if (kind == path::Builtin::ListFileVersions) {
    auto select = without_contents(engine, set, context);
    if (!select) return std::unexpected(std::move(select.error()));
    std::string s = percent::encode(*select);
    // Replaces any comma still present after encoding, so `Name,Size` ends up as `Name%2CSize`.
    // The search can resume at the same position because the replacement contains no comma.
    for (std::size_t at = s.find(','); at != std::string::npos; at = s.find(',', at)) s.replace(at, 1, "%2C");
    return inner_request(request, "/" + set.name.str() + "?$filter=" + *filter +
                                      "&$orderby=" + *files.version_property + "%20desc&$select=" + s);
  }
  // read_rows takes a Planning, which refers to a group and a planned write. These two locals fill
  // those places and are dropped on return, so nothing from here reaches a request's group.
  WriteGroup scratch;
  PlannedWrite unused;
  const Planning reading{{}, request, context, scratch, unused, true, request_instant(request), std::nullopt};
  auto rows = read_rows(engine, reading, set, identity, policy::Operation::Fetch);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const Stored* found = nullptr;
  for (const Stored& row : *rows) {
    const Value* held = row.value(*files.version_property);
    // A row with a null pointer for its version is passed over, and the search stops at the first
    // match. `version` is set by now, as Version is a required argument for both kinds that get
    // here.
    if (held != nullptr && version && values_equal(*held, *version)) {
      found = &row;
      break;
    }
  }
  if (kind == path::Builtin::HasFileVersion) {
    const std::string root = engine.config().root;
    Response r;
    // A missing version is an ordinary answer here, 200 with `false`, whereas getFileVersion turns
    // the same result into 404.
    r.status = 200;
    r.headers.emplace_back("Content-Type", "application/json;odata.metadata=minimal");
    r.headers.emplace_back("OData-Version", std::string(engine::version_for(request)));
    strict_json::write::Writer w;
    // The writer quotes and escapes the context address, since the root comes from the
    // configuration; the rest of the body is fixed text.
    w.string(root + "/$metadata#Edm.Boolean");
    r.body = "{\"@odata.context\":" + w.text() + ",\"value\":" + (found != nullptr ? "true" : "false") + "}";
    return r;
  }
  if (found == nullptr) {
    return std::unexpected(file_not_found("`" + set.name.str() + "` has no such file version").with_target("Version"));
  }
  auto id = entity_id(engine.config().root, set, found->key(set.key));
  if (!id) return std::unexpected(std::move(id.error()));
  std::string target = *id;
  // Removes the root so that the target has the same form as the one built for listing. With a
  // root of `/api`, an id of `/api/Docs(1)` becomes `/Docs(1)`; with an empty root the id is
  // unchanged.
  if (target.starts_with(engine.config().root)) target = target.substr(engine.config().root.size());
  return inner_request(request, std::move(target));
}

}  // namespace velid_webdata_odata::write::file
