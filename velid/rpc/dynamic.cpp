/*
 * Checks a service description and turns it into a contract, a contract id and a set of
 * publishable files. Everything hangs on validate(), which stops at the first broken rule;
 * contract_id() and contract_collection() run it again themselves, so callers need not have done
 * so. Typed services go on to a trial encoding and a walk over their type definitions, while raw
 * ones stop before both and are refused a contract. A supplied manifest is compared with the
 * computed contract before it replaces the generated one.
 */
#include "velid/rpc/dynamic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "velid-transport-core/contract/canonical.h"
#include "velid-transport-core/contract/nfc.h"

namespace velid::rpc::dynamic {
namespace {

namespace core = velid_transport_core::contract;

// Serves twice: when a raw service declares types, and when a valid raw service is asked for its
// contract id or collection.
constexpr std::string_view kRawDeclares =
    "raw payload services cannot declare payload types, manifests, or serialization producers";

// The names under "velid." that even a raw service may not take.
constexpr std::array<std::string_view, 8> kFrameworkServices = {
    "velid.ops.NodeInfo",   "velid.net.Topology",      "velid.ops.Manifests",      "velid.lease.Grantor",
    "velid.ops.NodeConfig", "velid.coordination.Raft", "velid.coordination.Store", "velid.identity.KeyPublisher"};

ValidationError invalid(std::string message) { return ValidationError{std::move(message)}; }

// Folds ASCII case by hand, so "HTTP:x" matches as well as "http:x", whatever the locale.
bool starts_http(std::string_view name) {
  if (name.size() < 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    const char c = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != "http:"[i]) return false;
  }
  return true;
}

// Raw services get more room: "velid.foo" is refused for a typed service but allowed for a raw
// one, as it is not in the list. "velid", "velid/..." and the http names are refused for both.
bool reserved(std::string_view name, bool raw) {
  if (name == "velid" || name.starts_with("velid/") || starts_http(name)) return true;
  if (!name.starts_with("velid.")) return false;
  if (!raw) return true;
  return std::find(kFrameworkServices.begin(), kFrameworkServices.end(), name) != kFrameworkServices.end();
}

// A manifest counts by its presence, so even an empty string in manifest_json makes a raw service
// invalid.
bool raw_declares(const DynamicService& s) {
  if (!s.serialization_modes.empty() || !s.producer_language.empty() || !s.type_defs.empty() || s.manifest_json) {
    return true;
  }
  return std::any_of(s.methods.begin(), s.methods.end(), [](const MethodDesc& m) {
    return !m.request.hash.empty() || !m.request.label.empty() || !m.response.hash.empty() || !m.response.label.empty();
  });
}

// `seen` is shared across the service's methods to catch duplicates. The index appears only in the
// empty-name message, where there is no name to show.
std::optional<ValidationError> check_method(const MethodDesc& m, std::size_t i, bool raw, std::set<std::string>& seen) {
  if (m.name.empty()) return invalid(fmt::format("method #{} has an empty name", i));
  if (auto e = check_nfc("method name", m.name)) return e;
  if (!seen.insert(m.name).second) return invalid("duplicate method name " + quoted(m.name));
  // For a raw service raw_declares() has already shown these hashes to be empty, and an empty hash
  // would fail here.
  if (!raw) {
    if (auto e = check_hash(m.name + ".request", m.request.hash)) return e;
    if (auto e = check_hash(m.name + ".response", m.response.hash)) return e;
  }
  // signbit also refuses -0.0, which a plain comparison with zero would let through.
  if (m.default_timeout && (!std::isfinite(*m.default_timeout) || std::signbit(*m.default_timeout))) {
    const std::string shown = std::isnan(*m.default_timeout) ? "NaN" : fmt::format("{}", *m.default_timeout);
    return invalid(fmt::format("method {}: default_timeout {} must be finite and non-negative", quoted(m.name), shown));
  }
  // An absent limit passes, but a stated zero does not; both bounds are inclusive.
  if (m.response_buffer_bytes && (*m.response_buffer_bytes < 1 || *m.response_buffer_bytes > kMaxResponseBufferBytes)) {
    return invalid(fmt::format("method {}: response_buffer_bytes {} is outside 1..={}", quoted(m.name),
                               *m.response_buffer_bytes, kMaxResponseBufferBytes));
  }
  if (m.max_frame_size && (*m.max_frame_size < 1 || *m.max_frame_size > kMaxFrameSize)) {
    return invalid(fmt::format("method {}: max_frame_size {} is outside 1..={}", quoted(m.name), *m.max_frame_size,
                               kMaxFrameSize));
  }
  return std::nullopt;
}

// Must give the same form that check_hash() accepts, since the result is compared with the hashes
// written in methods and fields. Each byte takes two digits, so 0x0a becomes "0a".
std::string hex_hash(const core::TypeHash& h) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : h) out += fmt::format("{:02x}", b);
  return out;
}

// Works in two passes: the first hashes each definition and checks the form of its references, the
// second walks from the methods' hashes and refuses any definition it did not reach.
std::optional<ValidationError> check_type_defs(const DynamicService& s) {
  std::map<std::string, const TypeDef*> by_hash;
  std::vector<std::string> hashes;
  for (const TypeDef& def : s.type_defs) {
    const std::string hash = hex_hash(core::compute_type_hash(core::canonical_xlang_bytes_type_def(def)));
    for (const auto& f : def.fields) {
      const std::string where = def.name + "." + f.name;
      // The reference text is checked only where the kind says the field refers to another type.
      if (f.value_kind == core::kLeafRef) {
        if (auto e = check_hash(where, f.value_ref)) return e;
      }
      if (f.key_kind == core::kLeafRef) {
        if (auto e = check_hash(where + " (key)", f.key_ref)) return e;
      }
    }
    for (const auto& v : def.variants) {
      if (auto e = check_hash(def.name + "." + v.name, v.type_hash)) return e;
    }
    // A definition is known by its computed hash, so listing the same one twice collides here.
    if (!by_hash.emplace(hash, &def).second) return invalid("type_defs contains " + hash + " twice");
    hashes.push_back(hash);
  }
  std::vector<std::string> work;
  for (const auto& m : s.methods) {
    work.push_back(m.request.hash);
    work.push_back(m.response.hash);
  }
  std::set<std::string> visited;
  while (!work.empty()) {
    std::string h = std::move(work.back());
    work.pop_back();
    // Skipping visited hashes ends the walk on cycles: with A referring to B and B to A, the
    // second A is dropped.
    if (!visited.insert(h).second) continue;
    auto it = by_hash.find(h);
    // A reference to a type outside type_defs is not an error; the walk just goes no further
    // there.
    if (it == by_hash.end()) continue;
    for (const auto& f : it->second->fields) {
      if (f.value_kind == core::kLeafRef) work.push_back(f.value_ref);
      if (f.key_kind == core::kLeafRef) work.push_back(f.key_ref);
    }
    for (const auto& v : it->second->variants) work.push_back(v.type_hash);
  }
  // `hashes` runs parallel to type_defs, so the index finds the name, and the first unreachable
  // definition in declaration order is reported.
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (!visited.contains(hashes[i])) {
      return invalid(fmt::format("type_def {} ({}) is not reachable from any method's request or response type",
                                 s.type_defs[i].name, hashes[i]));
    }
  }
  return std::nullopt;
}

std::unexpected<error::Error> refuse(const std::string& message) {
  return std::unexpected(error::Error(error::InvalidArgument{"dynamic service: " + message}));
}

std::unexpected<error::Error> bad_manifest(const std::string& message) {
  return std::unexpected(error::Error(error::InvalidArgument{"manifest_json: " + message}));
}

using MethodPairs = std::vector<std::pair<std::string, std::string>>;

std::string show(const MethodPairs& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out += ", ";
    out += "(" + quoted(pairs[i].first) + ", " + quoted(pairs[i].second) + ")";
  }
  return out + "]";
}

}  // namespace

std::string_view mode_text(SerializationMode m) {
  switch (m) {
    case SerializationMode::Xlang: return "xlang";
    case SerializationMode::Native: return "native";
    // Shares the final return, which also covers values outside the enum.
    case SerializationMode::Row: break;
  }
  return "row";
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::optional<ValidationError> check_hash(std::string_view where, std::string_view value) {
  const bool ok = value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (ok) return std::nullopt;
  return invalid(fmt::format("{}: {} is not a lowercase 64-hex hash", where, quoted(value)));
}

// Compares with the normalized form and never rewrites the value: "e" followed by U+0301 is
// refused, while the single U+00E9 passes.
std::optional<ValidationError> check_nfc(std::string_view what, std::string_view value) {
  if (core::normalize_identifier(value) == value) return std::nullopt;
  return invalid(fmt::format("{} {} is not NFC-normalized", what, quoted(value)));
}

// Labels, the response buffer limit and the frame limit are not carried over, so changing them
// leaves the contract id as it was.
MethodDef MethodDesc::method_def() const {
  MethodDef d;
  d.name = name;
  d.request_type = request.hash;
  d.response_type = response.hash;
  d.requires_ = requires_;
  // An absent timeout and an explicit 0 give the same contract.
  d.timeout = default_timeout.value_or(0.0);
  d.pattern = pattern;
  d.idempotent = idempotent;
  return d;
}

std::optional<std::chrono::nanoseconds> MethodDesc::timeout() const {
  // Written as a negation so that NaN is caught too.
  if (!default_timeout || !(*default_timeout > 0.0)) return std::nullopt;
  const double ns = std::round(*default_timeout * 1e9);
  // 9.2e18 lies just below the int64 maximum of about 9.22e18, which keeps the cast defined. A
  // timeout of 1.5 s gives 1'500'000'000 ns.
  if (!std::isfinite(ns) || ns >= 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::optional<ValidationError> DynamicService::validate() const {
  if (name.empty()) return invalid("service name is empty");
  if (auto e = check_nfc("service name", name)) return e;
  if (reserved(name, raw)) {
    return invalid(
        fmt::format("service name {} is reserved (`velid.*` and `http:*` are the framework's)", quoted(name)));
  }
  // Comes before the method checks, which rely on it to skip the hashes of raw services.
  if (raw && raw_declares(*this)) return invalid(std::string(kRawDeclares));
  for (std::size_t i = 0; i < serialization_modes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (serialization_modes[j] == serialization_modes[i]) {
        return invalid("duplicate serialization mode " + quoted(mode_text(serialization_modes[i])));
      }
    }
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (auto e = check_method(methods[i], i, raw, seen)) return e;
  }
  if (raw) return std::nullopt;
  // A trial encoding: the bytes are dropped and only a refusal matters.
  if (auto bytes = core::canonical_xlang_bytes_service_contract_checked(typed_contract()); !bytes) {
    return invalid("producer_language: " + bytes.error().chain_text());
  }
  return check_type_defs(*this);
}

// Does no checking of its own, and validate() itself calls it. Methods and modes keep their
// declared order.
ServiceContract DynamicService::typed_contract() const {
  ServiceContract c;
  c.name = name;
  c.version = version;
  c.methods.reserve(methods.size());
  for (const auto& m : methods) c.methods.push_back(m.method_def());
  for (auto m : serialization_modes) c.serialization_modes.emplace_back(mode_text(m));
  c.producer_language = producer_language;
  c.requires_ = requires_;
  c.scoped = scoped;
  return c;
}

std::expected<std::string, error::Error> DynamicService::contract_id() const {
  // Validation goes first, so a broken raw service reports its own error rather than the general
  // refusal.
  if (auto e = validate()) return refuse(e->message);
  if (raw) return refuse(std::string(kRawDeclares));
  auto bytes = core::canonical_xlang_bytes_service_contract_checked(typed_contract());
  if (!bytes) return std::unexpected(error::Error::transport(std::move(bytes.error())));
  return core::compute_contract_id(*bytes);
}

std::expected<std::vector<ContractFile>, error::Error> DynamicService::contract_collection(
    std::string published_by, std::int64_t published_at_epoch_ms) const {
  if (auto e = validate()) return refuse(e->message);
  if (raw) return refuse(std::string(kRawDeclares));
  auto files =
      core::build_contract_collection(typed_contract(), type_defs, std::move(published_by), published_at_epoch_ms);
  if (!files) return std::unexpected(error::Error::transport(std::move(files.error())));
  if (!manifest_json) return std::move(*files);
  // Relies on the collection's first file being the encoded contract, whose bytes give the id.
  const std::string id = core::compute_contract_id(files->front().second);
  auto m = core::ContractManifest::from_json(*manifest_json);
  if (!m) return bad_manifest(m.error().chain_text());
  if (m->contract_id != id)
    return bad_manifest(fmt::format("contract_id {} does not match the service's {}", m->contract_id, id));
  // Checked apart from the id so that the message can name the differing service or version.
  if (m->service != name || m->version != version) {
    return bad_manifest(fmt::format("names {} v{}, but the service is {} v{}", m->service, m->version, name, version));
  }
  MethodPairs supplied;
  MethodPairs own;
  for (const auto& mm : m->methods) supplied.emplace_back(mm.name, mm.pattern);
  for (const auto& md : methods) own.emplace_back(md.name, std::string(core::pattern_text(md.pattern)));
  // Sorting both sides makes the order of methods in the manifest irrelevant; only the pairs of
  // name and pattern must agree.
  std::sort(supplied.begin(), supplied.end());
  std::sort(own.begin(), own.end());
  if (supplied != own) {
    return bad_manifest(fmt::format("methods {} do not match the service's {}", show(supplied), show(own)));
  }
  // Reached only after every check has passed. The producer's text goes in byte for byte, not
  // re-encoded.
  for (auto& [file, bytes] : *files) {
    if (file == "manifest.json") bytes.assign(manifest_json->begin(), manifest_json->end());
  }
  return std::move(*files);
}

}  // namespace velid::rpc::dynamic
