// Services described at run time: a name, a version, methods with their
// payload type hashes, the payload type definitions, limits per method and
// optionally a manifest supplied by the producer. A description is checked
// once before a server carries it; a valid one yields the contract, the
// contract id and the publishable collection as a compiled service would.
//
//   DynamicService s{.name = "acme.Echo", .version = 1, .methods = {...}, .type_defs = {...}};
//   if (auto bad = s.validate()) return bad->message;      // the first rule broken
//   auto id = s.contract_id();                             // 64 lowercase hex
//   auto files = s.contract_collection("node-1", now_ms);  // contract.bin, types, manifest.json
//
// A raw payload service carries opaque bytes: no payload types, manifests
// or serialisation producers, and no contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-transport-core/contract/manifest.h"
#include "velid-transport-core/contract/model.h"
#include "velid/error/error.h"

namespace velid::rpc::dynamic {

using velid_transport_core::contract::CapabilityRequirement;
using velid_transport_core::contract::ContractFile;
using velid_transport_core::contract::MethodDef;
using velid_transport_core::contract::ServiceContract;
using velid_transport_core::contract::TypeDef;

enum class SerializationMode : std::uint8_t { Xlang, Native, Row };
// "xlang", "native", "row".
std::string_view mode_text(SerializationMode m);

inline constexpr std::uint64_t kMaxResponseBufferBytes = 134'217'728;
inline constexpr std::uint32_t kMaxFrameSize = 16'777'216;

struct TypeRef {
  std::string hash;  // lowercase hex
  std::string label;
};

struct MethodDesc {
  std::string name;
  TypeRef request;
  TypeRef response;
  std::optional<CapabilityRequirement> requires_;
  std::int32_t pattern = 0;
  bool idempotent = false;
  std::optional<double> default_timeout;  // seconds
  std::optional<std::uint64_t> response_buffer_bytes;
  std::optional<std::uint32_t> max_frame_size;

  MethodDef method_def() const;
  // Present only for a finite, positive, representable default timeout.
  std::optional<std::chrono::nanoseconds> timeout() const;
};

struct ValidationError {
  std::string message;
};

struct DynamicService {
  std::string name;
  std::int32_t version = 0;
  std::vector<MethodDesc> methods;
  std::vector<SerializationMode> serialization_modes;
  std::string producer_language;
  std::vector<TypeDef> type_defs;
  std::optional<CapabilityRequirement> requires_;
  std::optional<std::string> manifest_json;
  bool scoped = false;
  bool raw = false;

  // None when valid; otherwise the first rule broken.
  std::optional<ValidationError> validate() const;
  ServiceContract typed_contract() const;
  std::expected<std::string, error::Error> contract_id() const;
  std::expected<std::vector<ContractFile>, error::Error> contract_collection(std::string published_by,
                                                                             std::int64_t published_at_epoch_ms) const;
};

// Exactly 64 characters of 0-9 and a-f.
std::optional<ValidationError> check_hash(std::string_view where, std::string_view value);
// The text equals its NFC form.
std::optional<ValidationError> check_nfc(std::string_view what, std::string_view value);
// `value` as a quoted string with escapes: "a\"b".
std::string quoted(std::string_view value);

}  // namespace velid::rpc::dynamic
