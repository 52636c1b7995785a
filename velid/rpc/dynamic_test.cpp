/*
 * Checks `DynamicService` by running descriptions through `validate()`, the timeout conversion and
 * the publication of a contract, and comparing exact error text. `typed()` and `raw()` build
 * descriptions that pass, and the cases alter a copy of one of them, so a failure points at the
 * altered property. Expected texts that contain a type hash get it from `hash_of`, not from a
 * literal.
 */
#include "velid/rpc/dynamic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velid-transport-core/contract/canonical.h"

namespace velid::rpc::dynamic {
namespace {

namespace core = velid_transport_core::contract;

// Two zero-padded lowercase digits per byte, so 0x0a gives "0a" and not "a"; without the padding
// the text would fall short of the 64 characters that validation demands.
std::string hash_of(const TypeDef& def) {
  std::string out;
  for (std::uint8_t b : core::compute_type_hash(core::canonical_xlang_bytes_type_def(def))) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

TypeDef ping() {
  TypeDef d;
  d.package = "acme";
  d.name = "Ping";
  core::FieldDef f;
  f.name = "text";
  f.value_primitive = "string";
  d.fields.push_back(f);
  return d;
}

// Same fields as `ping()`, but the new name alone changes the hash. It therefore fails as
// unreachable and not as a duplicate of Ping.
TypeDef orphan() {
  TypeDef d = ping();
  d.name = "Orphan";
  return d;
}

// The smallest typed service that still has two methods, which the duplicate-name case and the
// reordered manifest below both need. Ping is its only type, and both methods refer to it.
DynamicService typed() {
  DynamicService s;
  s.name = "acme.Echo";
  s.version = 1;
  s.serialization_modes = {SerializationMode::Xlang};
  s.type_defs = {ping()};
  MethodDesc a;
  a.name = "say";
  a.request.hash = a.response.hash = hash_of(ping());
  // Copied after the hashes are set, so "shout" carries them too.
  MethodDesc b = a;
  b.name = "shout";
  b.pattern = 1;
  s.methods = {a, b};
  return s;
}

// Declares no modes, types or hashes, because a raw service that declares any is refused.
DynamicService raw(std::string name) {
  DynamicService s;
  s.name = std::move(name);
  s.raw = true;
  MethodDesc m;
  m.name = "call";
  s.methods = {m};
  return s;
}

std::string outcome(const DynamicService& s) {
  auto e = s.validate();
  return e ? e->message : "ok";
}

TEST(DynamicServiceTest, ValidationTable) {
  struct Case {
    const char* what;
    DynamicService service;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"typed", typed(), "ok"});
  // The same name passes for a raw service and is refused for a typed one in the next case.
  cases.push_back({"raw velid.x", raw("velid.x"), "ok"});
  {
    auto s = typed();
    s.name = "velid.x";
    cases.push_back(
        {"typed velid.x", s, "service name \"velid.x\" is reserved (`velid.*` and `http:*` are the framework's)"});
  }
  // Being raw does not open the whole `velid.` space: this name stays refused.
  cases.push_back({"raw NodeInfo", raw("velid.ops.NodeInfo"),
                   "service name \"velid.ops.NodeInfo\" is reserved (`velid.*` and `http:*` are the framework's)"});
  // The `http:` prefix is matched whatever its case, while `Velid.x` below passes because `velid.`
  // is matched exactly.
  cases.push_back({"raw HTTP:x", raw("HTTP:x"),
                   "service name \"HTTP:x\" is reserved (`velid.*` and `http:*` are the framework's)"});
  {
    auto s = typed();
    s.name = "Velid.x";
    cases.push_back({"Velid.x", s, "ok"});
  }
  {
    auto s = typed();
    s.name = "velid.cafe\xcc\x81";  // "e" + combining acute: decomposed, and in the reserved space
    // The name breaks two rules at once, and the expected text settles that normalization is
    // reported before reservation.
    cases.push_back({"decomposed", s, "service name \"velid.cafe\xcc\x81\" is not NFC-normalized"});
  }
  {
    auto s = typed();
    s.name.clear();
    cases.push_back({"empty", s, "service name is empty"});
  }
  {
    auto s = raw("acme.Raw");
    s.producer_language = "rust";
    cases.push_back({"raw declares", s,
                     "raw payload services cannot declare payload types, manifests, or serialization producers"});
  }
  {
    auto s = typed();
    s.serialization_modes = {SerializationMode::Xlang, SerializationMode::Xlang};
    cases.push_back({"dup mode", s, "duplicate serialization mode \"xlang\""});
  }
  {
    auto s = typed();
    // With no name to quote, the message identifies the method by its position.
    s.methods[0].name.clear();
    cases.push_back({"empty method", s, "method #0 has an empty name"});
  }
  {
    auto s = typed();
    s.methods[1].name = "say";
    cases.push_back({"dup method", s, "duplicate method name \"say\""});
  }
  {
    auto s = typed();
    std::string upper = s.methods[0].request.hash;
    // The cast keeps a negative `char` away from `std::toupper`, where it would be undefined
    // behaviour. Digits stay as they are; only the letters a to f change.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.methods[0].request.hash = upper;
    cases.push_back({"upper hash", s, "say.request: \"" + upper + "\" is not a lowercase 64-hex hash"});
    auto short_hash = typed();
    short_hash.methods[0].response.hash.pop_back();
    cases.push_back({"63 chars", short_hash,
                     "say.response: \"" + short_hash.methods[0].response.hash + "\" is not a lowercase 64-hex hash"});
  }
  {
    auto s = typed();
    // -0.0 compares equal to 0.0, so a check of `< 0` alone would let it through. The sign itself
    // must be looked at, and plain 0.0 has to remain valid.
    s.methods[0].default_timeout = -0.0;
    cases.push_back({"-0.0", s, "method \"say\": default_timeout -0 must be finite and non-negative"});
    auto zero = typed();
    zero.methods[0].default_timeout = 0.0;
    cases.push_back({"0.0", zero, "ok"});
    auto nan = typed();
    nan.methods[0].default_timeout = std::numeric_limits<double>::infinity();
    cases.push_back({"inf", nan, "method \"say\": default_timeout inf must be finite and non-negative"});
    // The "inf" case already holds its own copy of the service, so reusing the variable does not
    // alter it.
    nan.methods[0].default_timeout = std::nan("");
    cases.push_back({"nan", nan, "method \"say\": default_timeout NaN must be finite and non-negative"});
  }
  // 128 MiB is the inclusive upper bound; one byte more fails, and so does zero.
  for (std::uint64_t v : {std::uint64_t{134'217'728}, std::uint64_t{134'217'729}, std::uint64_t{0}}) {
    auto s = typed();
    s.methods[0].response_buffer_bytes = v;
    cases.push_back({"buffer", s,
                     v == 134'217'728
                         ? "ok"
                         : fmt::format("method \"say\": response_buffer_bytes {} is outside 1..=134217728", v)});
  }
  // The same pattern of bounds at 16 MiB: the limit itself, one above it, and zero.
  for (std::uint32_t v : {std::uint32_t{16'777'216}, std::uint32_t{16'777'217}, std::uint32_t{0}}) {
    auto s = typed();
    s.methods[0].max_frame_size = v;
    cases.push_back(
        {"frame", s,
         v == 16'777'216 ? "ok" : fmt::format("method \"say\": max_frame_size {} is outside 1..=16777216", v)});
  }
  {
    auto s = typed();
    s.serialization_modes = {SerializationMode::Native};
    // Evaluated here and not in the table, since only the start of this message is fixed.
    const std::string got = outcome(s);
    EXPECT_TRUE(got.starts_with("producer_language: ")) << got;
  }
  {
    auto s = typed();
    s.type_defs.push_back(ping());
    cases.push_back({"dup type", s, "type_defs contains " + hash_of(ping()) + " twice"});
    auto u = typed();
    u.type_defs.push_back(orphan());
    cases.push_back(
        {"unreachable", u,
         "type_def Orphan (" + hash_of(orphan()) + ") is not reachable from any method's request or response type"});
  }
  // `what` is printed on a mismatch, since the table shares one assertion.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.service), c.want) << c.what;
}

// An unset timeout, zero, and a value too large for the duration type all come out as no timeout.
// 1.5 is in seconds and gives 1500 ms. `method_def()` still carries the declared number, even
// 1e300.
TEST(DynamicServiceTest, TimeoutsAndMethodDefs) {
  MethodDesc m;
  EXPECT_EQ(m.timeout(), std::nullopt);
  m.default_timeout = 0.0;
  EXPECT_EQ(m.timeout(), std::nullopt);
  m.default_timeout = 1.5;
  EXPECT_EQ(m.timeout(), std::chrono::milliseconds(1500));
  m.default_timeout = 1e300;
  EXPECT_EQ(m.timeout(), std::nullopt);
  EXPECT_EQ(m.method_def().timeout, 1e300);
}

TEST(DynamicServiceTest, ContractIdAndCollection) {
  const DynamicService s = typed();
  auto id = s.contract_id();
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->size(), 64U);
  EXPECT_EQ(raw("acme.Raw").contract_id().error().display(),
            "invalid argument: dynamic service: raw payload services cannot declare payload types, manifests, or "
            "serialization producers");

  auto files = s.contract_collection("node-1", 1000);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  // The manifest is the last entry of the collection; the checks below rely on that position.
  const auto& generated = files->back();
  ASSERT_EQ(generated.first, "manifest.json");
  auto manifest = core::ContractManifest::from_json(std::string(generated.second.begin(), generated.second.end()));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->contract_id, *id);

  // The producer's manifest, methods reordered, is published byte for byte.
  core::ContractManifest supplied = *manifest;
  // Reversing the methods and adding a description makes this manifest differ from the generated
  // one, so the byte comparison would fail if the service published its own instead.
  std::reverse(supplied.methods.begin(), supplied.methods.end());
  supplied.description = "from the producer";
  DynamicService with = s;
  with.manifest_json = supplied.to_json().value();
  auto published = with.contract_collection("node-1", 1000);
  ASSERT_TRUE(published.has_value()) << published.error().display();
  EXPECT_EQ(std::string(published->back().second.begin(), published->back().second.end()), *with.manifest_json);

  // Another contract id is refused.
  supplied.contract_id = std::string(64, 'a');
  // Sixty-four times 'a' is well-formed hex, so the refusal comes from the mismatch and not from
  // the format.
  with.manifest_json = supplied.to_json().value();
  auto refused = with.contract_collection("node-1", 1000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid argument: manifest_json: contract_id " + std::string(64, 'a') +
                                           " does not match the service's " + *id);
  // And a different method set.
  supplied.contract_id = *id;
  // The right id is back in place, so that the check of the id passes and the one of the methods
  // is what fails.
  supplied.methods.pop_back();
  with.manifest_json = supplied.to_json().value();
  EXPECT_TRUE(with.contract_collection("node-1", 1000).error().display().find("do not match the service's") !=
              std::string::npos);
}

}  // namespace
}  // namespace velid::rpc::dynamic
