// The manifest: what the reader accepts and refuses, its caps, the builder's
// collection read back by python3's `json`, and capability decisions.
#include "velid-transport-core/contract/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/hex.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "velid-transport-core/contract/capability.h"

namespace velid_transport_core::contract {
namespace {

// One complete method object without a timeout, which is the only key a method may omit here. The
// index goes into the name, so the methods of a large manifest differ.
std::string method_json(int i) {
  return R"({"name":"m)" + std::to_string(i) +
         R"(","pattern":"unary","request_type":"","response_type":"","idempotent":false})";
}

// Builds a manifest holding just the two lists, small enough that the count caps are reached
// before the byte cap. 10,001 methods take about 909,000 bytes and 100,001 empty hashes about
// 300,000, both under 1,048,576. Adding some 14 bytes or more to method_json would make the size
// check fire first and break the cap test.
std::string manifest_with(std::size_t methods, std::size_t hashes) {
  std::string s = R"({"methods":[)";
  for (std::size_t i = 0; i < methods; ++i) s += (i ? "," : "") + method_json(static_cast<int>(i));
  s += R"(],"type_hashes":[)";
  for (std::size_t i = 0; i < hashes; ++i) s += i ? ",\"\"" : "\"\"";
  return s + "]}";
}

TEST(ManifestReader, DefaultsAndAcceptedForms) {
  // The spaces show that whitespace around the value is accepted.
  auto m = ContractManifest::from_json(" {} ");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Compares the whole struct, so a changed default in any field is caught, including those not
  // listed below.
  EXPECT_EQ(*m, ContractManifest{});
  EXPECT_EQ(m->v, 1);
  EXPECT_EQ(m->version, 1);
  EXPECT_EQ(m->canonical_encoding, "xser-xlang/0.15");
  EXPECT_EQ(m->canonical_encoding.size(), 15U);
  EXPECT_EQ(m->scoped, "shared");
  EXPECT_FALSE(m->semver.has_value());

  // Packs several accepted forms into one text: an unknown key with a nested value, null for an
  // optional, an integer and a null timeout, and a method in positional form beside two in object
  // form.
  m = ContractManifest::from_json(
      R"({"x":{"deep":[1,{"y":null}]},"semver":null,"service":"s","type_count":5,"type_hashes":["a","b","c"],)"
      R"("methods":[{"name":"n","pattern":"p","request_type":"r","response_type":"q","idempotent":true,"timeout":5},)"
      R"({"name":"o","pattern":"p","request_type":"r","response_type":"q","idempotent":false,"timeout":null},)"
      R"(["n2","p","r","q",true]]})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->service, "s");
  // The count stays 5 although three hashes are listed: the reader doesn't compare the two.
  EXPECT_EQ(m->type_count, 5);
  ASSERT_EQ(m->methods.size(), 3U);
  EXPECT_EQ(m->methods[0].timeout, 5.0);
  EXPECT_EQ(m->methods[1].timeout, 0.0);
  // This method came as a five-element array, which is allowed because only the sixth element, the
  // timeout, may be left out.
  EXPECT_EQ(m->methods[2].name, "n2");

  m = ContractManifest::from_json(R"([2,"svc"])");  // positional, short: the rest defaulted
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->v, 2);
  EXPECT_EQ(m->version, 1);
}

TEST(ManifestReader, Refusals) {
  // Left open after response_type so that a case can append its own ending: "}]}" closes it
  // without idempotent, while other cases add a wrong or repeated key first.
  const std::string method_head = R"({"methods":[{"name":"n","pattern":"p","request_type":"r","response_type":"q")";
  struct Case {
    std::string text;
    std::string error_start;
  };
  // Several cases sit just past a limit. 2147483648 is one more than an int32 holds, a positional
  // method needs five or six elements so four and seven fail, and the positional manifest has 23
  // values for 22 fields. In "{} x" the stray character is the fourth, hence column 4.
  const std::vector<Case> cases = {
      {R"({"methods":[],"methods":[]})", "duplicate field `methods` at line 1 column "},
      {method_head + "}]}", "missing field `idempotent` at line 1 column "},
      {R"({"methods":[{"name":"n","request_type":"r"}]})", "missing field `pattern`"},
      {method_head + R"(,"idempotent":true,"timeout":"5"}]})", "invalid type: string \"5\", expected f64"},
      {method_head + R"(,"idempotent":true,"name":"x"}]})", "duplicate field `name`"},
      {R"({"service":null})", "invalid type: null, expected a string"},
      {R"({"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"version":2147483648})", "invalid type: integer `2147483648`, expected i32"},
      {R"({"methods":[["n","p","r","q"]]})", "invalid length 4, expected struct ManifestMethod with 6 elements"},
      {R"({"methods":[["n","p","r","q",true,1,2]]})", "invalid length 7, expected 6 elements in sequence"},
      {R"([1,"s",1,"c","e",0,[],0,[],[],"l","shared","d",[],false,null,null,null,null,null,"p",0,0])",
       "invalid length 23, expected 22 elements in sequence"},
      {"{} x", "unexpected data after the value at line 1 column 4"},
      {"\"m\"", "invalid type: string \"m\", expected struct ContractManifest"},
      {"{\n\"v\":", ""},
  };
  for (const auto& c : cases) {
    auto m = ContractManifest::from_json(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(m.error().message().rfind(c.error_start, 0), 0U) << c.text << " -> " << m.error().message();
    // The position is checked separately because many of the expected prefixes stop before it.
    EXPECT_NE(m.error().message().find(" at line "), std::string::npos) << m.error().message();
  }
}

TEST(ManifestReader, Caps) {
  // Exactly 1 MiB is parsed; one byte more is refused before parsing.
  std::string text = "{}";
  // Pads the two braces with 1,048,574 spaces, which the reader must skip to succeed.
  text.resize(kManifestMaxBytes, ' ');
  EXPECT_TRUE(ContractManifest::from_json(text).has_value());
  text.push_back('!');  // would be a parse error if it were read
  auto big = ContractManifest::from_json(text);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "manifest.json is 1048577 bytes, exceeds cap 1048576");

  // Each count cap is tried at its exact value, which passes, and at one more, which fails.
  EXPECT_TRUE(ContractManifest::from_json(manifest_with(10'000, 0)).has_value());
  auto many = ContractManifest::from_json(manifest_with(10'001, 0));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), "manifest declares 10001 methods, exceeds cap 10000");
  EXPECT_TRUE(ContractManifest::from_json(manifest_with(0, 100'000)).has_value());
  auto hashes = ContractManifest::from_json(manifest_with(0, 100'001));
  ASSERT_FALSE(hashes.has_value());
  EXPECT_EQ(hashes.error().message(), "manifest declares 100001 type hashes, exceeds cap 100000");
}

TEST(ContractCollection, FilesManifestAndPythonJson) {
  const TypeDef empty{.package = "velid", .name = "Empty"};
  // Computed apart from the builder, so the file name and the manifest's hashes are checked
  // against an independent value.
  const auto empty_hash = platform::crypto::hex_encode(compute_type_hash(canonical_xlang_bytes_type_def(empty)));
  ServiceContract c{.name = "Echo", .version = 3, .serialization_modes = {"xlang"}, .scoped = true};
  // The methods are declared against alphabetical order to expose any sorting, and the two
  // timeouts cover an integral and a fractional value.
  c.methods.push_back({.name = "zeta", .request_type = empty_hash, .response_type = empty_hash, .timeout = 30});
  c.methods.push_back({.name = "alpha", .timeout = 1.5, .pattern = kPatternBidiStream, .idempotent = true});

  // Without types, only the contract and the manifest remain.
  auto none = build_contract_collection(c, {}, "me", 7);
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->size(), 2U);
  EXPECT_EQ(none->front().first, "contract.bin");
  EXPECT_EQ(none->back().first, "manifest.json");

  // The same type given twice must not be merged: it yields two files and a count of 2. The quotes
  // in the publisher exercise JSON escaping, and the time is too large for 32 bits.
  auto files = build_contract_collection(c, {empty, empty}, "node \"1\"", 1'700'000'000'000);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 4U);
  EXPECT_EQ((*files)[1].first, "types/" + empty_hash + ".bin");
  EXPECT_EQ((*files)[2].first, (*files)[1].first);
  const auto& json_bytes = files->back().second;
  const std::string json(json_bytes.begin(), json_bytes.end());
  EXPECT_EQ(json.rfind(R"({"v":1,"service":"Echo","version":3,"contract_id":")", 0), 0U) << json;
  EXPECT_NE(json.find(R"("type_count":2,"type_hashes":[")" + empty_hash + "\",\"" + empty_hash + "\"]"),
            std::string::npos);
  EXPECT_NE(json.find(R"("name":"zeta","pattern":"unary")"), std::string::npos);
  EXPECT_LT(json.find("zeta"), json.find("alpha"));  // declared order, not sorted
  EXPECT_NE(json.find(R"("timeout":30.0})"), std::string::npos);
  EXPECT_NE(json.find(R"("pattern":"bidi_stream")"), std::string::npos);
  EXPECT_NE(json.find(R"("scoped":"session")"), std::string::npos);

  auto back = ContractManifest::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // A consumer can recompute the id from contract.bin alone.
  EXPECT_EQ(back->contract_id, compute_contract_id((*files)[0].second));
  // Reading and writing again must reproduce the text byte for byte.
  EXPECT_EQ(*back->to_json(), json);

  // Skipping returns from the test, after the checks above have run.
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "python3 not installed";
  test_support::ScratchDir dir("manifest");
  const auto path = dir.write("manifest.json", json);
  // A second JSON parser reads the file, so a mistake shared by this writer and reader would still
  // show. Python dicts keep key order, so list(m)[0] is the first key written.
  auto r = test_support::run_command(
      {"python3", "-c",
       "import json,sys\n"
       "m=json.load(open(sys.argv[1],encoding='utf-8'))\n"
       "print(list(m)[0],m['contract_id'],m['methods'][1]['timeout'],m['semver'],m['published_by'],"
       "m['published_at_epoch_ms'],len(m))",
       path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The 22 counts the keys written as null too; a new manifest field changes it, as well as the
  // positional lengths in the refusal cases.
  EXPECT_EQ(r.out, "v " + back->contract_id + " 1.5 None node \"1\" 1700000000000 22\n");

  ServiceContract bad = c;
  // Names a producer language while only "xlang" is declared, which the builder must refuse.
  bad.producer_language = "go";
  EXPECT_FALSE(build_contract_collection(bad, {empty}, "me", 0).has_value());
}

TEST(Capability, Decisions) {
  using K = CapabilityKind;
  // The stray spaces and empty items show that the attribute is split at commas and trimmed,
  // leaving admin and ops.
  const std::map<std::string, std::string> admin_ops = {{"velid.role", " admin ,ops , ,"}};
  const std::map<std::string, std::string> ops_only = {{"velid.role", "ops"}};
  const std::map<std::string, std::string> nobody;
  // attrs is a reference, so the maps above must outlive the cases.
  struct Case {
    CapabilityRequirement req;
    const std::map<std::string, std::string>& attrs;
    bool allowed;
  };
  // An empty role list allows even a caller without attributes. Matching is case-sensitive, and
  // the required role isn't trimmed although the attribute's items are, so " ops" fails against
  // "ops".
  const std::vector<Case> cases = {
      {{{"admin", "ops"}, K::AllOf}, admin_ops, true},
      {{{"admin", "root"}, K::AllOf}, admin_ops, false},
      {{{}, K::AllOf}, nobody, true},
      {{{}, K::Role}, nobody, true},
      {{{"root", "ops"}, K::AnyOf}, ops_only, true},
      {{{"root"}, K::AnyOf}, nobody, false},
      {{{"admin", "ops"}, K::Role}, admin_ops, true},
      {{{"ops", "admin"}, K::Role}, ops_only, true},
      {{{"admin", "ops"}, K::Role}, ops_only, false},  // only the first listed role counts
      {{{"Ops"}, K::AnyOf}, ops_only, false},
      {{{" ops"}, K::AnyOf}, ops_only, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(evaluate_capability(cases[i].req, cases[i].attrs), cases[i].allowed) << "case " << i;
  }
}

}  // namespace
}  // namespace velid_transport_core::contract
