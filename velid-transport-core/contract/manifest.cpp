/*
 * Turns a service contract and its payload types into the list of named files to publish, and
 * converts the manifest to and from JSON. build_contract_collection encodes the contract, hashes
 * the types, copies the results into a ContractManifest and serialises that with to_json as the
 * last entry. In the other direction, from_json bounds the text before the strict reader runs and
 * bounds the list sizes afterwards. A failed encoding, parse or cap comes back as an Error, with
 * no partial result.
 */
#include "velid-transport-core/contract/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/crypto/hex.h"
#include "strict-json/write.h"
#include "velid-transport-core/contract/internal/manifest_reader.h"

namespace velid_transport_core::contract {

namespace {

// A number as JSON: the shortest text that reads back to the same double,
// with ".0" on integral values; JSON has no form for NaN or the infinities.
void write_float(strict_json::write::Writer& out, double v) {
  // NaN and the infinities become null, which the reader takes as the default, so such a timeout
  // comes back as 0.0.
  if (!std::isfinite(v)) {
    out.null();
    return;
  }
  std::string text = fmt::format("{}", v);
  // 30.0 formats as "30" and gains ".0", while 1.5 and 1e+20 already hold a point or an exponent
  // and stay as they are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  out.raw(text);
}

void write_strings(strict_json::write::Writer& out, const std::vector<std::string>& items) {
  out.begin_array();
  for (const auto& s : items) out.string(s);
  out.end_array();
}

void write_optional(strict_json::write::Writer& out, const std::optional<std::string>& s) {
  // An unset value still gets its key, with null, so the set of keys in a manifest doesn't depend
  // on which values are known.
  if (s) {
    out.string(*s);
  } else {
    out.null();
  }
}

ManifestMethod manifest_method(const MethodDef& m) {
  // The method's capability requirement isn't copied, as ManifestMethod has no field for it.
  return {.name = m.name,
          .pattern = std::string(pattern_text(m.pattern)),
          .request_type = m.request_type,
          .response_type = m.response_type,
          .idempotent = m.idempotent,
          .timeout = m.timeout};
}

}  // namespace

std::expected<std::string, Error> ContractManifest::to_json() const {
  strict_json::write::Writer w;
  w.begin_object();
  w.key("v").number(v);
  w.key("service").string(service);
  w.key("version").number(version);
  w.key("contract_id").string(contract_id);
  w.key("canonical_encoding").string(canonical_encoding);
  // The counts are written as stored, not taken from the list sizes, so code that fills a manifest
  // sets both.
  w.key("type_count").number(type_count);
  w.key("type_hashes");
  write_strings(w, type_hashes);
  w.key("method_count").number(method_count);
  w.key("methods").begin_array();
  for (const auto& m : methods) {
    w.begin_object();
    w.key("name").string(m.name);
    w.key("pattern").string(m.pattern);
    w.key("request_type").string(m.request_type);
    w.key("response_type").string(m.response_type);
    w.key("idempotent").boolean(m.idempotent);
    w.key("timeout");
    write_float(w, m.timeout);
    w.end_object();
  }
  w.end_array();
  w.key("serialization_modes");
  write_strings(w, serialization_modes);
  w.key("producer_language").string(producer_language);
  w.key("scoped").string(scoped);
  w.key("description").string(description);
  w.key("tags");
  write_strings(w, tags);
  w.key("deprecated").boolean(deprecated);
  w.key("semver");
  write_optional(w, semver);
  w.key("vcs_revision");
  write_optional(w, vcs_revision);
  w.key("vcs_tag");
  write_optional(w, vcs_tag);
  w.key("vcs_url");
  write_optional(w, vcs_url);
  w.key("changelog");
  write_optional(w, changelog);
  w.key("published_by").string(published_by);
  w.key("published_at_epoch_ms").number(published_at_epoch_ms);
  w.end_object();
  return std::move(w).take();
}

std::expected<ContractManifest, Error> ContractManifest::from_json(std::string_view text) {
  // Checked first so that oversized text is never parsed; exactly 1,048,576 bytes still pass.
  if (text.size() > kManifestMaxBytes) {
    return std::unexpected(
        Error(fmt::format("manifest.json is {} bytes, exceeds cap {}", text.size(), kManifestMaxBytes)));
  }
  auto m = internal::read_manifest(text);
  if (!m) return std::unexpected(Error(std::move(m.error())));
  // Counts the methods actually parsed, not the method_count the text claims.
  if (m->methods.size() > kManifestMaxMethods) {
    return std::unexpected(
        Error(fmt::format("manifest declares {} methods, exceeds cap {}", m->methods.size(), kManifestMaxMethods)));
  }
  if (m->type_hashes.size() > kManifestMaxTypeHashes) {
    return std::unexpected(Error(fmt::format("manifest declares {} type hashes, exceeds cap {}", m->type_hashes.size(),
                                             kManifestMaxTypeHashes)));
  }
  return std::move(*m);
}

std::expected<std::vector<ContractFile>, Error> build_contract_collection(const ServiceContract& contract,
                                                                          const std::vector<TypeDef>& types,
                                                                          std::string published_by,
                                                                          std::int64_t published_at_epoch_ms) {
  auto bytes = canonical_xlang_bytes_service_contract_checked(contract);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<ContractFile> files;
  files.reserve(types.size() + 2);
  ContractManifest m;
  // The id has to be taken from the bytes before the next line moves them into the file list.
  m.contract_id = compute_contract_id(*bytes);
  files.emplace_back("contract.bin", std::move(*bytes));

  std::vector<TypeHash> hashes;
  hashes.reserve(types.size());
  for (const auto& t : types) {
    auto canonical = canonical_xlang_bytes_type_def(t);
    hashes.push_back(compute_type_hash(canonical));
    // The name uses the hash just appended, so the hashes can only be sorted after this loop.
    // Files follow the order of the given types, and a type given twice yields two entries with
    // one name.
    files.emplace_back(fmt::format("types/{}.bin", platform::crypto::hex_encode(hashes.back())), std::move(canonical));
  }
  // Sorting makes the manifest's hash list independent of the order in which the types were
  // passed.
  std::sort(hashes.begin(), hashes.end());

  m.service = contract.name;
  m.version = contract.version;
  m.type_count = static_cast<std::int32_t>(types.size());
  m.type_hashes.reserve(hashes.size());
  for (const auto& h : hashes) m.type_hashes.push_back(platform::crypto::hex_encode(h));
  m.method_count = static_cast<std::int32_t>(contract.methods.size());
  m.methods.reserve(contract.methods.size());
  for (const auto& meth : contract.methods) m.methods.push_back(manifest_method(meth));
  // Fields not set in this function, such as description, tags and semver, keep their defaults.
  m.serialization_modes = contract.serialization_modes;
  m.producer_language = contract.producer_language;
  m.scoped = contract.scoped ? "session" : std::string(kDefaultScoped);
  m.published_by = std::move(published_by);
  m.published_at_epoch_ms = published_at_epoch_ms;
  auto json = m.to_json();
  if (!json) return std::unexpected(json.error());
  files.emplace_back("manifest.json", Bytes(json->begin(), json->end()));
  return files;
}

}  // namespace velid_transport_core::contract
