// The manifest reader behind `ContractManifest::from_json`: one JSON value,
// object or positional form, strictly (strict-json), with the line and column
// where reading stopped in every error. The size caps are the caller's.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velid-transport-core/contract/manifest.h"

namespace velid_transport_core::contract::internal {

std::expected<ContractManifest, std::string> read_manifest(std::string_view text);
std::expected<ManifestMethod, std::string> read_manifest_method(std::string_view text);

}  // namespace velid_transport_core::contract::internal
