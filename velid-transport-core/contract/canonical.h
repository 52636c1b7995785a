// Canonical contract bytes: one byte string per payload type definition (its
// BLAKE3 hash is the type hash) and one per service contract (its hash, as
// lowercase hex, is the contract id). Producers in every language write these
// same bytes, so every rule here is part of the format: the primitives of the
// cross-language serialiser (varints, zigzag, its string and list headers),
// written byte by byte, never through a serialiser.
//
//   TypeDef empty{.package = "velid", .name = "Empty"};
//   auto bytes = canonical_xlang_bytes_type_def(empty);  // 00 16 "velid" 16 "Empty" 00 0C 00 0C 00 0C
//   auto hash = compute_type_hash(bytes);                 // what `b3sum` prints for those bytes
//
// Fields are numbered 1, 2, ... in NFC order of their names whatever ids they
// carry; methods sort the same way; roles are normalised and sorted for
// hashing only. Hex references that do not decode are written as empty bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "velid-transport-core/contract/model.h"
#include "velid-transport-core/error/error.h"

namespace velid_transport_core::contract {

using Bytes = std::vector<std::uint8_t>;
using TypeHash = std::array<std::uint8_t, 32>;

// The fields in canonical order, each carrying its derived id (1-based).
std::vector<FieldDef> derive_nfc_sorted_field_ids(const std::vector<FieldDef>& fields);
// The methods in canonical order (stable NFC order of their names).
std::vector<MethodDef> nfc_sorted_methods(const std::vector<MethodDef>& methods);

void write_type_def(Bytes& out, const TypeDef& def);
void write_method_def(Bytes& out, const MethodDef& method);
void write_capability_requirement(Bytes& out, const CapabilityRequirement& req);
void write_service_contract(Bytes& out, const ServiceContract& contract);

Bytes canonical_xlang_bytes_type_def(const TypeDef& def);
Bytes canonical_xlang_bytes_service_contract(const ServiceContract& contract);
// The producer-language rule first: "native" needs one of the five known
// languages, and without "native" the language must be empty.
std::expected<Bytes, Error> canonical_xlang_bytes_service_contract_checked(const ServiceContract& contract);

TypeHash compute_type_hash(std::span<const std::uint8_t> canonical);
std::string compute_contract_id(std::span<const std::uint8_t> canonical);

// A hex reference as written: pairs of digits of either case, or nothing at
// all when the text is empty, of odd length or not hexadecimal.
Bytes decode_hex_ref(std::string_view text);

}  // namespace velid_transport_core::contract
