// The contract manifest ("manifest.json") and the contract collection a
// service publishes: the contract's canonical bytes, each payload type's
// canonical bytes under "types/{hash}.bin", and the manifest last.
//
//   auto files = build_contract_collection(contract, types, "node-1", now_ms);
//   // files->at(0) is ("contract.bin", bytes), the last is ("manifest.json", json)
//   auto m = ContractManifest::from_json(text);   // bounded: 1 MiB, 10,000 methods, 100,000 hashes
//
// The JSON is compact with the keys in declaration order; a timeout with an
// integral value keeps a ".0" fraction. The reader skips unknown keys, refuses
// a key given twice, and gives every absent key its default; its errors carry
// the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-transport-core/contract/canonical.h"
#include "velid-transport-core/contract/model.h"
#include "velid-transport-core/error/error.h"

namespace velid_transport_core::contract {

inline constexpr std::size_t kManifestMaxBytes = 1'048'576;
inline constexpr std::size_t kManifestMaxMethods = 10'000;
inline constexpr std::size_t kManifestMaxTypeHashes = 100'000;

struct ManifestMethod {
  std::string name;
  std::string pattern;
  std::string request_type;
  std::string response_type;
  bool idempotent = false;
  double timeout = 0.0;
  friend bool operator==(const ManifestMethod&, const ManifestMethod&) = default;
};

struct ContractManifest {
  std::int32_t v = 1;
  std::string service;
  std::int32_t version = 1;
  std::string contract_id;
  std::string canonical_encoding = default_canonical_encoding();
  std::int32_t type_count = 0;
  std::vector<std::string> type_hashes;
  std::int32_t method_count = 0;
  std::vector<ManifestMethod> methods;
  std::vector<std::string> serialization_modes;
  std::string producer_language;
  std::string scoped = default_scoped();
  std::string description;
  std::vector<std::string> tags;
  bool deprecated = false;
  std::optional<std::string> semver;
  std::optional<std::string> vcs_revision;
  std::optional<std::string> vcs_tag;
  std::optional<std::string> vcs_url;
  std::optional<std::string> changelog;
  std::string published_by;
  std::int64_t published_at_epoch_ms = 0;

  std::expected<std::string, Error> to_json() const;
  static std::expected<ContractManifest, Error> from_json(std::string_view text);
  friend bool operator==(const ContractManifest&, const ContractManifest&) = default;
};

using ContractFile = std::pair<std::string, Bytes>;

std::expected<std::vector<ContractFile>, Error> build_contract_collection(const ServiceContract& contract,
                                                                          const std::vector<TypeDef>& types,
                                                                          std::string published_by,
                                                                          std::int64_t published_at_epoch_ms);

}  // namespace velid_transport_core::contract
