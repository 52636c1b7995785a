// Canonical bytes against the worked examples, `b3sum` and python3's
// `unicodedata`; the producer-language rule and its three texts.
#include "velid-transport-core/contract/canonical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/crypto/hex.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "velid-transport-core/contract/nfc.h"

namespace velid_transport_core::contract {
namespace {

Bytes hex(std::string_view text) { return *platform::crypto::hex_decode(text); }

// Hashes the bytes with the command-line tool, an answer independent of compute_type_hash. The
// 32-byte digest prints as 64 hex digits, and the cut at 64 drops the newline after them. A failed
// run is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
std::string b3sum(const Bytes& bytes) {
  test_support::ScratchDir dir("contract");
  const auto path = dir.write("in.bin", bytes.data(), bytes.size());
  auto r = test_support::run_command({"b3sum", "--no-names", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

TypeDef empty_message() { return {.package = "velid", .name = "Empty"}; }

// The id can stay 0 because the writer derives ids from the sorted names; a test passes one only
// to show that it is ignored.
FieldDef string_field(std::string name, std::int32_t id = 0) {
  return {.name = std::move(name), .id = id, .value_primitive = "string"};
}

// The contract holds type hashes as hex text, so the raw 32 bytes are encoded here and decoded
// again by the writer.
ServiceContract worked_contract() {
  const auto empty = platform::crypto::hex_encode(compute_type_hash(canonical_xlang_bytes_type_def(empty_message())));
  return {.name = "Echo",
          .version = 1,
          .methods = {{.name = "Ping", .request_type = empty, .response_type = empty}},
          .serialization_modes = {"xlang"}};
}

TEST(CanonicalBytes, EmptyMessageAndItsHash) {
  const auto bytes = canonical_xlang_bytes_type_def(empty_message());
  // Strings carry a header of (length << 2) | 2 before their bytes, so both five-letter names
  // start with 5 * 4 + 2 = 22, or 0x16. Each 00 0c pair is a list with no elements.
  EXPECT_EQ(bytes, hex("00167665"
                       "6c696416"
                       "456d7074"
                       "79000c00"
                       "0c000c"));
  if (test_support::tool_available("b3sum")) {
    EXPECT_EQ(platform::crypto::hex_encode(compute_type_hash(bytes)), b3sum(bytes));
  }
}

TEST(CanonicalBytes, FieldRowAndDerivedIds) {
  // The field is given id 9, yet its row starts with 02: the derived id 1 in zigzag form, 1 * 2.
  // The empty package is also a single 02, the string header for length 0.
  TypeDef one{.name = "M", .fields = {string_field("a", 9)}};
  Bytes expected =
      hex("00"
          "02"
          "06"
          "4d"
          "010c");
  const Bytes row =
      hex("02"
          "0661"
          "00"
          "1a737472696e67"
          "00"
          "02"
          "00"
          "00"
          "00"
          "00"
          "02"
          "00"
          "01"
          "00");
  expected.insert(expected.end(), row.begin(), row.end());
  const Bytes tail = hex("000c000c");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(canonical_xlang_bytes_type_def(one), expected);

  // Order and given ids do not matter: "b","a" with ids 7, 3 writes a=1, b=2.
  TypeDef ba{.name = "M", .fields = {string_field("b", 7), string_field("a", 3)}};
  TypeDef ab{.name = "M", .fields = {string_field("a"), string_field("b")}};
  EXPECT_EQ(canonical_xlang_bytes_type_def(ba), canonical_xlang_bytes_type_def(ab));
  const auto sorted = derive_nfc_sorted_field_ids(ba.fields);
  EXPECT_EQ(sorted[0].name, "a");
  EXPECT_EQ(sorted[0].id, 1);
  EXPECT_EQ(sorted[1].id, 2);

  // Names alike in their first eight bytes, a name ending where another goes on.
  std::vector<FieldDef> alike = {string_field("abcdefgh_b"), string_field("abcdefgh"), string_field("abcdefgh_a"),
                                 string_field(std::string("abcdefgh\0", 9))};
  std::vector<std::string> got;
  for (const auto& f : derive_nfc_sorted_field_ids(alike)) got.push_back(f.name);
  // The zero byte is part of the name and counts in the comparison: "abcdefgh" ends first, then
  // the ninth byte decides, 0x00 before '_' (0x5F), and the two '_' names differ only in their
  // tenth. The length 9 is given because a plain C string would stop at the zero.
  EXPECT_EQ(got, (std::vector<std::string>{"abcdefgh", std::string("abcdefgh\0", 9), "abcdefgh_a", "abcdefgh_b"}));
}

TEST(CanonicalBytes, WorkedContractByteForByte) {
  const auto c = worked_contract();
  const auto type_hash = compute_type_hash(canonical_xlang_bytes_type_def(empty_message()));
  Bytes expected =
      hex("12"
          "4563686f"
          "02"
          "010c"
          "12"
          "50696e67"
          "00");
  for (int i = 0; i < 2; ++i) {
    // 0x20 is the length, 32, in front of each raw hash: once for the request type and once for
    // the response type, which are the same here.
    expected.push_back(0x20);
    expected.insert(expected.end(), type_hash.begin(), type_hash.end());
  }
  const Bytes rest =
      hex("00"
          "0000000000000000"
          "fd"
          "010c16786c616e67"
          "00"
          "fd"
          "02");
  expected.insert(expected.end(), rest.begin(), rest.end());
  const auto bytes = canonical_xlang_bytes_service_contract(c);
  EXPECT_EQ(bytes, expected);
  if (test_support::tool_available("b3sum")) EXPECT_EQ(compute_contract_id(bytes), b3sum(bytes));
  EXPECT_EQ(*canonical_xlang_bytes_service_contract_checked(c), bytes);
}

TEST(CanonicalBytes, NumbersListsAndHexReferences) {
  auto timeout_bytes = [](double t) {
    Bytes out;
    write_method_def(out, {.name = "", .timeout = t});
    // name (1), pattern (1), two empty hashes (2), idempotent (1), then the timeout.
    return Bytes(out.begin() + 5, out.begin() + 13);
  };
  // The timeout is an IEEE double with its low byte first: 1.5 is 0x3FF8000000000000, so f8 3f
  // come last.
  EXPECT_EQ(timeout_bytes(1.5), hex("000000000000f83f"));
  EXPECT_EQ(timeout_bytes(0), hex("0000000000000000"));

  auto ref_bytes = [](std::string ref) {
    TypeDef t{.name = "M", .fields = {{.name = "a", .value_kind = kLeafRef, .value_ref = std::move(ref)}}};
    return canonical_xlang_bytes_type_def(t);
  };
  EXPECT_EQ(ref_bytes("ABCD"), ref_bytes("abcd"));
  const auto none = ref_bytes("");
  // One bad digit empties the whole reference: "0g" does not keep its valid half, and odd-length
  // "abc" does not keep the byte ab.
  for (const char* bad : {"abc", "zz", "0g"}) EXPECT_EQ(ref_bytes(bad), none) << bad;
  EXPECT_EQ(decode_hex_ref("abc"), Bytes{});

  // Enum values by number (ties keep their order), variants by id.
  TypeDef e{.name = "E", .enum_values = {{"c", 3}, {"a", 1}, {"b", 2}, {"a2", 1}}, .kind = kKindEnum};
  const auto eb = canonical_xlang_bytes_type_def(e);
  // The list header 04 0c announces four entries. Zigzag doubles non-negative numbers, so 1, 1, 2,
  // 3 appear as 02, 02, 04, 06.
  const Bytes enum_part =
      hex("040c"
          "0661"
          "02"
          "0a6132"
          "02"
          "0662"
          "04"
          "0663"
          "06");
  EXPECT_NE(std::search(eb.begin(), eb.end(), enum_part.begin(), enum_part.end()), eb.end());
  TypeDef u1{.name = "U", .variants = {{"z", "", 1}, {"a", "", 2}}, .kind = kKindUnion};
  TypeDef u2{.name = "U", .variants = {{"a", "", 2}, {"z", "", 1}}, .kind = kKindUnion};
  EXPECT_EQ(canonical_xlang_bytes_type_def(u1), canonical_xlang_bytes_type_def(u2));

  ServiceContract empty{.name = "S", .version = -1};
  // Zigzag maps -1 to 1, hence 01 after the name; the two 00 0c pairs are the empty method and
  // mode lists.
  EXPECT_EQ(canonical_xlang_bytes_service_contract(empty), hex("0653"
                                                               "01"
                                                               "000c"
                                                               "000c"
                                                               "00"
                                                               "fd"
                                                               "02"));
}

TEST(CanonicalBytes, ModesAndRolesChangeTheId) {
  auto id = [](const ServiceContract& c) { return compute_contract_id(canonical_xlang_bytes_service_contract(c)); };
  ServiceContract a{.name = "S", .serialization_modes = {"row", "xlang"}};
  ServiceContract b{.name = "S", .serialization_modes = {"xlang", "row"}};
  // Modes are hashed in the order given, so swapping them makes another contract id. Sorting them
  // in the writer would change the ids of contracts whose modes are not already in order.
  EXPECT_NE(id(a), id(b));

  auto with_roles = [&](std::vector<std::string> roles) {
    ServiceContract c{.name = "S"};
    c.requires_ = CapabilityRequirement{.roles = std::move(roles), .kind = CapabilityKind::AnyOf};
    return id(c);
  };
  EXPECT_EQ(with_roles({"ops", "admin"}), with_roles({"admin", "ops"}));
  // Sorting hides the order of roles from the id, but not their blanks: " admin" is hashed with
  // its space, whereas evaluate_capability trims the roles it reads from the caller's attribute.
  EXPECT_NE(with_roles({" admin"}), with_roles({"admin"}));
  EXPECT_EQ(with_roles({"\u00e9"}), with_roles({"e\u0301"}));  // normalised for hashing
}

TEST(CanonicalBytes, ProducerLanguageRule) {
  struct Case {
    std::vector<std::string> modes;
    std::string language;
    std::string error;  // empty: accepted
  };
  // Mode and language names are matched exactly. "Python" is refused for its capital, and "Native"
  // does not count as native, so the last case fails on its non-empty language, not on the mode.
  const std::vector<Case> cases = {
      {{"native"}, "python", ""},
      {{"xlang", "native"}, "go", ""},
      {{"xlang"}, "", ""},
      {{"native"},
       "",
       "ServiceContract declares 'native' in serialization_modes but producer_language is empty; must be one of "
       "python|typescript|java|csharp|go (§11.3.2.3)"},
      {{"native"},
       "Python",
       "ServiceContract.producer_language = \"Python\" is not a recognized language identifier; must be one of "
       "python|typescript|java|csharp|go (§11.3.2.3)"},
      {{"xlang"},
       "go",
       "ServiceContract does not declare 'native' in serialization_modes but producer_language = \"go\"; must be "
       "empty unless native mode is declared (§11.3.2.3)"},
      {{"Native"},
       "go",
       "ServiceContract does not declare 'native' in serialization_modes but producer_language = \"go\"; must be "
       "empty unless native mode is declared (§11.3.2.3)"},
  };
  for (const auto& c : cases) {
    ServiceContract s{.name = "S", .serialization_modes = c.modes, .producer_language = c.language};
    auto r = canonical_xlang_bytes_service_contract_checked(s);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.language;
    } else {
      // ASSERT ends the test here, because reading error() from a result that holds bytes would be
      // undefined.
      ASSERT_FALSE(r.has_value()) << c.language;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Field names sorted by the writer and by python3's NFC code-point order agree.
TEST(NfcOrder, MatchesPythonUnicodedata) {
  const std::vector<std::string> names = {"b", "a", "ab",         "\u00e9x",    "e\u0301",  "\U0001F600",   "\uFFFD",
                                          "Z", "",  "abcdefgh_b", "abcdefgh_a", "abcdefgh", "abcdefg\u00e9"};
  std::vector<FieldDef> fields;
  fields.reserve(names.size());
  for (const auto& n : names) fields.push_back(string_field(n));
  std::vector<std::string> ours;
  ours.reserve(names.size());
  for (const auto& f : derive_nfc_sorted_field_ids(fields)) ours.push_back(f.name);

  // U+FFFD is the lower code point. An order by UTF-16 units would put U+1F600 first, because its
  // leading surrogate is D83D.
  EXPECT_TRUE(nfc_less("\uFFFD", "\U0001F600"));
  EXPECT_FALSE(nfc_less("\u00e9", "e\u0301"));
  EXPECT_FALSE(nfc_less("e\u0301", "\u00e9"));
  EXPECT_EQ(nfc_codepoints("e\u0301"), std::vector<char32_t>{0xE9});

  // Equal after NFC: the precomposed and decomposed spellings keep their order.
  std::vector<FieldDef> pair = {string_field("\u00e9"), string_field("e\u0301")};
  auto sorted = derive_nfc_sorted_field_ids(pair);
  EXPECT_EQ(sorted[0].name, "\u00e9");
  EXPECT_EQ(sorted[1].name, "e\u0301");
  std::vector<FieldDef> swapped = {pair[1], pair[0]};
  EXPECT_EQ(derive_nfc_sorted_field_ids(swapped)[0].name, "e\u0301");
  TypeDef pre{.name = "M", .fields = {string_field("\u00e9")}};
  TypeDef dec{.name = "M", .fields = {string_field("e\u0301")}};
  // NFC decides only the order; the name is written as spelled, so the two-byte and three-byte
  // forms give different type bytes.
  EXPECT_NE(canonical_xlang_bytes_type_def(pre), canonical_xlang_bytes_type_def(dec));

  // GTEST_SKIP leaves the test, so the checks that need no interpreter come before it. Those after
  // it, including the prefix checks at the end, run only with python3 present.
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "python3 not installed";
  test_support::ScratchDir dir("nfc");
  std::string input;
  // Every name ends with a newline, so the empty name is a blank line of its own. The script's
  // split then yields one extra empty piece after the last newline, which [:-1] drops.
  for (const auto& n : names) input += n + "\n";
  const auto path = dir.write("names", input);
  const std::string script =
      "import sys,unicodedata\n"
      "names=open(sys.argv[1],encoding='utf-8').read().split('\\n')[:-1]\n"
      "s=sorted(names,key=lambda n:[ord(c) for c in unicodedata.normalize('NFC',n)])\n"
      "sys.stdout.write('\\n'.join(s)+'\\n')\n";
  auto r = test_support::run_command({"python3", "-c", script, path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  for (const auto& n : ours) expected += n + "\n";
  EXPECT_EQ(r.out, expected);
  auto at = [&](std::string_view n) { return std::find(ours.begin(), ours.end(), n) - ours.begin(); };
  EXPECT_LT(at("a"), at("ab"));
  EXPECT_LT(at("ab"), at("b"));
}

}  // namespace
}  // namespace velid_transport_core::contract
