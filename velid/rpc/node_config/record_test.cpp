/*
 * Checks the record and identity readers against hand-written JSON and the writers against exact
 * bytes. Refused inputs are small texts with one fault, so that the error shows which rule fired.
 * The round trips compare values as well as bytes, because key lists, readers and writers are kept
 * in step by hand and a drift in key order or number format would show up there.
 */
#include "velid/rpc/node_config/record.h"

#include <gtest/gtest.h>

#include <string>

namespace velid::rpc::node_config::service {
namespace {

// Holds just the five required keys, so a member appended to it is the one thing a test adds.
constexpr std::string_view kClear =
    R"({"version":1,"generation":4,"change":"clear","changed_by":"ops","changed_at_ms":1700000000000})";

// Replaces the closing brace with a comma, the member and a new brace. This relies on kClear
// ending in `}` and not being an empty object.
std::string with_member(std::string_view member) {
  std::string text(kClear);
  text.pop_back();
  return text + "," + std::string(member) + "}";
}

TEST(StoredRecordTest, FiveRequiredKeysReadWithDefaults) {
  auto record = read_record(kClear);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->generation, 4U);
  EXPECT_EQ(record->change, Change::clear);
  EXPECT_EQ(record->changed_by, "ops");
  EXPECT_TRUE(record->name.empty());
  EXPECT_TRUE(record->tags.empty());
  EXPECT_TRUE(record->attributes.empty());
  EXPECT_TRUE(record->sections.empty());
}

// The cases cover unknown, repeated and missing keys, wrong variants, wrong number types and
// trailing text. `Set` shows that variant names are case-sensitive, and -1 that the unsigned
// generation refuses a negative number.
TEST(StoredRecordTest, RefusesWhatTheWriterNeverProduces) {
  struct Case {
    std::string text;
    std::string error_starts;
  };
  const Case cases[] = {
      {with_member(R"("extra":1)"),
       "unknown field `extra`, expected one of `version`, `generation`, `change`, `changed_by`, `changed_at_ms`, "
       "`name`, `tags`, `attributes`, `sections`"},
      {R"({"version":1,"generation":4,"change":"Set","changed_by":"ops","changed_at_ms":1})",
       "unknown variant `Set`, expected `set` or `clear`"},
      {with_member(R"("attributes":{"a":{"type":"int","value":1.5}})"), "invalid type: floating point `1.5`"},
      {with_member(R"("attributes":{"a":{"type":"text","value":"x"}})"),
       "unknown variant `text`, expected one of `bool`, `int`, `float`, `string`"},
      {R"({"version":1,"generation":-1,"change":"set","changed_by":"ops","changed_at_ms":1})",
       "invalid value: integer `-1`"},
      {R"({"version":1,"generation":4,"changed_by":"ops","changed_at_ms":1})", "missing field `change`"},
      {with_member(R"("version":1)"), "duplicate field `version`"},
      {std::string(kClear) + " x", "unexpected data after the value at line 1"},
  };
  for (const auto& c : cases) {
    auto record = read_record(c.text);
    ASSERT_FALSE(record) << c.text;
    // With position 0, rfind can match at the start of the text and nowhere else, so this is a
    // prefix test. It leaves the tail of the message free, such as the position that the parser
    // adds.
    EXPECT_EQ(record.error().rfind(c.error_starts, 0), 0U) << c.text << "\n -> " << record.error();
  }
}

// The generation is 2^64 - 1, the largest 64-bit value, and must not pass through a signed or
// floating type on the way. The three attributes cover an integer token under `float`, a value
// that precedes its type, and the pair form.
TEST(StoredRecordTest, AttributesAndLargeGenerations) {
  auto record = read_record(
      R"({"version":1,"generation":18446744073709551615,"change":{"set":null},"changed_by":"a","changed_at_ms":0,)"
      R"("attributes":{"f":{"type":"float","value":3},"r":{"value":true,"type":"bool"},"p":["string","x"]}})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->generation, 18446744073709551615ULL);
  EXPECT_EQ(record->change, Change::set);
  EXPECT_EQ(record->attributes.at("f"), AttrValue(3.0));
  EXPECT_EQ(record->attributes.at("r"), AttrValue(true));
  EXPECT_EQ(record->attributes.at("p"), AttrValue(std::string("x")));
  // The input had `3`, but the output must be `3.0`, so that the float stays a float in the stored
  // text.
  EXPECT_NE(write_record(*record).find(R"("f":{"type":"float","value":3.0})"), std::string::npos);
}

TEST(StoredRecordTest, WriteReadWriteIsByteIdentical) {
  StoredRecord record;
  record.generation = 7;
  record.changed_by = "peer:abc";
  record.changed_at_ms = 1'700'000'000'123;
  record.name = "edge \"west\"";
  record.tags = {"b", "a"};
  // Negative, fractional and non-ASCII values, together with the quotes in the name, exercise
  // number formatting and string escaping in one round trip.
  record.attributes = {{"n", AttrValue(std::int64_t{-42})}, {"x", AttrValue(0.1)}, {"s", AttrValue(std::string("é"))}};
  // The members are deliberately unsorted at both levels; the expected text further down has `a`
  // before `z` and `c` before `d`, which shows that sorting also reaches objects inside arrays.
  auto section = canonical_json(R"({"z":1,"a":[2.5,{"d":null,"c":false}]})");
  ASSERT_TRUE(section);
  record.sections["connect"] = *section;
  const std::string first = write_record(record);
  EXPECT_EQ(first.rfind(R"({"version":1,"generation":7,"change":"set","changed_by":"peer:abc",)", 0), 0U);
  EXPECT_NE(first.find(R"("sections":{"connect":{"a":[2.5,{"c":false,"d":null}],"z":1}})"), std::string::npos);
  auto back = read_record(first);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
  EXPECT_EQ(write_record(*back), first);

  // A default record still writes its empty name, list and maps instead of leaving them out.
  StoredRecord empty;
  EXPECT_EQ(write_record(empty),
            R"({"version":1,"generation":0,"change":"set","changed_by":"","changed_at_ms":0,"name":"","tags":[],)"
            R"("attributes":{},"sections":{}})");
}

TEST(StoredRecordTest, PositionalFormAndNestingLimit) {
  auto record = read_record(R"([1,2,"set","a",3,"n"])");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->name, "n");
  // Four elements are one short of the five required keys; the six above fill the keys up to
  // `name` and leave the rest at their defaults.
  EXPECT_FALSE(read_record(R"([1,2,"set","a"])"));

  auto nest = [](int depth) {
    std::string inner;
    for (int i = 0; i < depth; ++i) inner += '[';
    for (int i = 0; i < depth; ++i) inner += ']';
    return with_member(R"("sections":{"connect":)" + inner + "}");
  };
  EXPECT_TRUE(read_record(nest(125)));  // record, sections and 125 arrays: 127 levels
  // One more array makes 128 levels, which the parser refuses. The limit also bounds the recursion
  // that turns a section into canonical text.
  EXPECT_FALSE(read_record(nest(126)));
}

TEST(IdentityOverrideTest, LeewayOnlyOverride) {
  // The null member must behave as if it were absent: it does not appear in the section text, and
  // the base value of 172800 survives apply.
  auto over = node_config::read_identity_override(R"({"clock_leeway_secs":5,"max_key_set_age_secs":null})");
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->to_section().section, "identity");
  EXPECT_EQ(over->to_section().settings_json, R"({"clock_leeway_secs":5})");
  identity::IdentitySettings base;
  base.trusted_issuers.push_back({.iss = "https://idp"});
  auto applied = over->apply(base);
  EXPECT_EQ(applied.clock_leeway_secs, 5U);
  EXPECT_EQ(applied.edge_token_max_lifetime_secs, 300U);
  EXPECT_EQ(applied.max_key_set_age_secs, 172'800U);
  EXPECT_EQ(applied.trusted_issuers.size(), 1U);
  // The base still has its own leeway, so apply worked on a copy.
  EXPECT_EQ(base.clock_leeway_secs, 60U);

  // `{}` overrides nothing, while an empty issuer list is a real override that removes the base's
  // issuer.
  EXPECT_EQ(node_config::IdentityOverride{}.to_section().settings_json, "{}");
  auto empty_list = node_config::read_identity_override(R"({"trusted_issuers":[]})");
  ASSERT_TRUE(empty_list);
  EXPECT_TRUE(empty_list->apply(base).trusted_issuers.empty());
}

// The text has its keys in the writer's order and no spaces, so the section must come back byte
// for byte.
TEST(IdentityOverrideTest, IssuersRoundTripAndUnknownKeysRefused) {
  const std::string text = R"({"trusted_issuers":[{"iss":"https://idp","audiences":["a"],"roles_claim":"grp",)"
                           R"("role_map":{"admins":"velid.config-admin"},"max_token_lifetime_secs":600}]})";
  auto over = node_config::read_identity_override(text);
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->to_section().settings_json, text);

  auto unknown = node_config::read_identity_override(R"({"leeway":5})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("unknown field `leeway`, expected one of `accept_on_behalf_of`", 0), 0U);
  EXPECT_FALSE(node_config::read_identity_override(R"({"clock_leeway_secs":1,"clock_leeway_secs":2})"));
  // `require` is a known binding that this node cannot honour, and the failure inside one issuer
  // has to fail the whole override.
  EXPECT_FALSE(node_config::read_identity_override(R"({"trusted_issuers":[{"iss":"x","caller_binding":"require"}]})"));
}

}  // namespace
}  // namespace velid::rpc::node_config::service
