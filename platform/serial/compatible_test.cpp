// Reading payloads whose sender described them differently.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "platform/serial/baseline/scalars.h"
#include "platform/serial/convert.h"
#include "platform/serial/message.h"

namespace platform::serial {
namespace {

using baseline::BoolValue;
using baseline::FloatValue;
using baseline::IntValue;
using baseline::TextValue;
using Bytes = std::vector<uint8_t>;

// Holds just the four scalar payloads, each with a single field called value, which is what the
// remote definitions below are matched against.
Registry scalar_registry() {
  Registry r;
  EXPECT_TRUE(baseline::register_scalars(r).has_value());
  return r;
}

// A field with no generic arguments and no reference tracking; list and map fields are built by
// hand where they are needed.
FieldInfo field(std::string name, uint32_t kind, bool nullable = false) {
  return FieldInfo{std::move(name), -1, FieldType{kind, nullable, false, {}}};
}

// A message as a peer with its own definition of `name` would send it.
Bytes remote_message(std::string_view name, std::vector<FieldInfo> fields, const Bytes& body) {
  // Layout: an opening byte 0x01, flag 0xFF for a value that is present, the kind, marker 0 for a
  // new definition at index 0, the definition, then the body. Nothing here checks the body against
  // the fields, so callers must supply the values in field order.
  ByteWriter w;
  w.u8(0x01);
  w.u8(0xFF);
  w.var_u32(tid::named_compatible_struct);
  w.var_u32(0);
  write_def(w, TypeDef{"velid", std::string(name), std::move(fields)});
  w.raw(body);
  return w.bytes();
}

// Takes raw bits, so callers cast signed integers and bit_cast doubles first; -5 becomes FB
// followed by seven FF bytes.
Bytes le64(uint64_t v) {
  ByteWriter w;
  w.fixed(v, 8);
  return w.bytes();
}

// A header, then the characters: "a" gives 06 61, the header being the length times four plus 2.
Bytes text(std::string_view s) {
  ByteWriter w;
  (void)w.text(s);
  return w.bytes();
}

// The left part is taken by value so it can be extended and returned, leaving the caller's bytes
// alone.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CompatibleReading, EmptyRemoteDefinitionGivesDefaults) {
  Registry r = scalar_registry();
  // With no fields described, the body is empty too, so the result can only be the member's
  // default.
  EXPECT_EQ(decode<IntValue>(r, remote_message("IntValue", {}, {}))->value, 0);
  EXPECT_EQ(decode<FloatValue>(r, remote_message("FloatValue", {}, {}))->value, 0.0);
  EXPECT_FALSE(decode<BoolValue>(r, remote_message("BoolValue", {}, {}))->value);
  EXPECT_EQ(decode<TextValue>(r, remote_message("TextValue", {}, {}))->value, "");
}

TEST(CompatibleReading, ExtraFieldsBeforeAndAfterAreSkippedByTheirOwnType) {
  Registry r = scalar_registry();
  FieldInfo list_of_text{"names", -1, FieldType{tid::list, false, false, {FieldType{tid::string, false, false, {}}}}};
  // Two elements, then flags 0x0C: 0x08 says the elements share one type and 0x04 says it is the
  // declared one, so no element kind is sent.
  const Bytes list_body = cat(Bytes{0x02, 0x0C}, cat(text("x"), text("yz")));
  auto v = decode<IntValue>(r, remote_message("IntValue",
                                              {field("before", tid::string), field("value", tid::varint64),
                                               list_of_text, field("maybe", tid::float64, true)},
                                              cat(cat(text("skip me"), Bytes{0x0A}), cat(list_body, Bytes{0xFD}))));
  ASSERT_TRUE(v.has_value()) << v.error().message;
  // 0x0A is zigzag for 5. It is reached only if "before" is skipped to its exact end; the list and
  // the null 0xFD after it must then be consumed as well.
  EXPECT_EQ(v->value, 5);
}

TEST(CompatibleReading, CamelCaseRemoteNameMatchesSnakeCaseLocal) {
  // Checks the name conversion by itself, without decoding a message.
  EXPECT_EQ(to_snake_case("nodeName"), "node_name");
  EXPECT_EQ(to_snake_case("value"), "value");
}

TEST(CompatibleReading, ConvertedScalars) {
  Registry r = scalar_registry();
  // The local field is a varint64, so the eight fixed bytes must be read by the remote's type and
  // then converted.
  const auto i64 = decode<IntValue>(
      r, remote_message("IntValue", {field("value", tid::int64)}, le64(static_cast<uint64_t>(int64_t{-5}))));
  ASSERT_TRUE(i64.has_value()) << i64.error().message;
  EXPECT_EQ(i64->value, -5);

  // A nullable remote field puts a flag before its value: 0xFF when the value follows, 0xFD when
  // it is null and nothing follows.
  const auto nullable_text = [&](const Bytes& body) {
    return decode<TextValue>(r, remote_message("TextValue", {field("value", tid::string, true)}, body));
  };
  // The local field is not nullable, so a null turns into the default.
  EXPECT_EQ(nullable_text({0xFD})->value, "");
  EXPECT_EQ(nullable_text({0xFF, 0x06, 0x61})->value, "a");
  // 0x00 is accepted as a payload flag in the value union, but a nullable scalar field takes only
  // 0xFF or 0xFD here.
  auto bad_flag = nullable_text({0x00});
  ASSERT_FALSE(bad_flag.has_value());
  EXPECT_EQ(bad_flag.error().message, "compatible field 'value': invalid compatible scalar null flag 0");

  const auto nullable_bool = [&](const Bytes& body) {
    return decode<BoolValue>(r, remote_message("BoolValue", {field("value", tid::boolean, true)}, body));
  };
  EXPECT_TRUE(nullable_bool({0xFF, 0x01})->value);
  EXPECT_FALSE(nullable_bool({0xFD})->value);
  // Both types are bool, yet the field still goes through conversion because only the remote one
  // is nullable, so the message names type 1 twice. The byte 0x02 is neither 0 nor 1.
  EXPECT_EQ(nullable_bool({0xFF, 0x02}).error().message,
            "compatible field 'value': compatible scalar conversion from remote type 1 to local type 1 failed: "
            "invalid bool encoding");
}

// Each remote value converts exactly or fails with its reason.
TEST(CompatibleReading, ConversionTable) {
  Registry r = scalar_registry();
  const auto as_string = [](std::string_view s) { return text(s); };
  const auto as_f64 = [](double d) { return le64(std::bit_cast<uint64_t>(d)); };
  const auto as_i64 = [](int64_t v) { return le64(static_cast<uint64_t>(v)); };
  // One row is one remote field called value, of kind remote_kind, read into the payload named by
  // local.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    const char* what;
    std::string local;  // which payload
    uint32_t remote_kind;
    Bytes body;
    // Holds the bare reason for a failing row; the common prefix naming the two types is checked
    // separately below.
    std::string expect;  // value as text, or the failure reason
    bool ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Conversion must be exact. A double has 53 significant bits, so 2^53 converts while 2^53+1 is
  // refused. Text 0.1 has no exact double, but the double nearest to it does have a finite decimal
  // expansion, which is written in full. Decimal bytes 04 02 39 30 mean scale 2, two bytes, low
  // byte first: 0x3039 is 12345, giving 123.45. A negative scale multiplies: 03 is scale -2, so an
  // unscaled 3 gives 300, and E9 04 is scale -309, giving 1e309.
  const Case cases[] = {
      {"string 4.5 to int", "Int", tid::string, as_string("4.5"), "decimal value is not integral", false},
      {"string 45e-1 to int", "Int", tid::string, as_string("45e-1"), "decimal value is not integral", false},
      {"string 12e2 to int", "Int", tid::string, as_string("12e2"), "1200", true},
      {"string 012 to int", "Int", tid::string, as_string("012"), "invalid numeric literal", false},
      {"string 1. to int", "Int", tid::string, as_string("1."), "invalid numeric literal", false},
      {"string huge to int", "Int", tid::string, as_string("9223372036854775808"), "integer value is out of range",
       false},
      {"string min to int", "Int", tid::string, as_string("-9223372036854775808"), "-9223372036854775808", true},
      {"uint64 max to int", "Int", tid::uint64, le64(UINT64_MAX), "integer value is out of range", false},
      {"float NaN to int", "Int", tid::float64, as_f64(std::nan("")), "NaN is not convertible", false},
      {"float inf to int", "Int", tid::float64, as_f64(inf), "infinity is only convertible to floating targets", false},
      {"float 3.0 to int", "Int", tid::float64, as_f64(3.0), "3", true},
      {"bool to int", "Int", tid::boolean, {0x01}, "1", true},
      {"string true to bool", "Bool", tid::string, as_string("true"), "true", true},
      {"string True to bool", "Bool", tid::string, as_string("True"), "string is not an exact bool literal", false},
      {"int 2 to bool", "Bool", tid::int64, as_i64(2), "numeric value is not 0 or 1", false},
      {"float inf to bool", "Bool", tid::float64, as_f64(inf), "non-finite float is not convertible to bool", false},
      {"float 2.0 to text", "Text", tid::float64, as_f64(2.0), "2.0", true},
      {"float -0.0 to text", "Text", tid::float64, as_f64(-0.0), "-0.0", true},
      {"float 0.1 to text", "Text", tid::float64, as_f64(0.1),
       "0.1000000000000000055511151231257827021181583404541015625", true},
      {"float inf to text", "Text", tid::float64, as_f64(inf), "numeric string conversion requires a finite float",
       false},
      {"int to text", "Text", tid::int64, as_i64(-42), "-42", true},
      {"bool to text", "Text", tid::boolean, {0x00}, "false", true},
      {"int 2^53+1 to float", "Float", tid::int64, as_i64((int64_t{1} << 53) + 1),
       "integer value is not exactly representable by target float", false},
      {"int 2^53 to float", "Float", tid::int64, as_i64(int64_t{1} << 53), "9007199254740992.0", true},
      {"int64 max to float", "Float", tid::int64, as_i64(INT64_MAX),
       "integer value is not exactly representable by target float", false},
      {"string 0.5 to float", "Float", tid::string, as_string("0.5"), "0.5", true},
      {"string 0.1 to float", "Float", tid::string, as_string("0.1"),
       "decimal value is not exactly representable by target float", false},
      {"string 1e400 to float", "Float", tid::string, as_string("1e400"), "float value is out of range", false},
      {"string abc to float", "Float", tid::string, as_string("abc"), "invalid numeric literal", false},
      {"float NaN to float", "Float", tid::float32, {0x00, 0x00, 0xC0, 0x7F}, "NaN is not convertible", false},
      {"float32 1.5 to float", "Float", tid::float32, {0x00, 0x00, 0xC0, 0x3F}, "1.5", true},
      {"float 1e300 to text", "Text", tid::float64, as_f64(1e300), "float decimal expansion is too large", false},
      {"float smallest to text", "Text", tid::float64, as_f64(std::numeric_limits<double>::denorm_min()),
       "float decimal expansion is too large", false},
      {"float 2^-20 to text", "Text", tid::float64, as_f64(std::ldexp(1.0, -20)), "0.00000095367431640625", true},
      // Tagged integers: four bytes holding v << 1, or a marker byte and eight bytes.
      {"tagged -3 to int", "Int", tid::tagged_int64, {0xFA, 0xFF, 0xFF, 0xFF}, "-3", true},
      {"tagged 2^40 to int", "Int", tid::tagged_int64, cat({0x01}, as_i64(int64_t{1} << 40)), "1099511627776", true},
      {"tagged unsigned 4 to text", "Text", tid::tagged_uint64, {0x08, 0x00, 0x00, 0x00}, "4", true},
      {"tagged unsigned max to int", "Int", tid::tagged_uint64, cat({0x01}, le64(UINT64_MAX)),
       "integer value is out of range", false},
      // Decimals: scale (zigzag), byte count, unscaled value in two's complement.
      {"decimal 123.45 to text", "Text", tid::decimal, {0x04, 0x02, 0x39, 0x30}, "123.45", true},
      {"decimal 2.50 to text", "Text", tid::decimal, {0x04, 0x02, 0xFA, 0x00}, "2.50", true},
      {"decimal 300 to text", "Text", tid::decimal, {0x03, 0x01, 0x03}, "300", true},
      {"decimal -0.05 to text", "Text", tid::decimal, {0x04, 0x01, 0xFB}, "-0.05", true},
      {"decimal 2.50 to float", "Float", tid::decimal, {0x04, 0x02, 0xFA, 0x00}, "2.5", true},
      {"decimal 123.45 to float",
       "Float",
       tid::decimal,
       {0x04, 0x02, 0x39, 0x30},
       "decimal value is not exactly representable by target float",
       false},
      {"decimal 1e309 to float", "Float", tid::decimal, {0xE9, 0x04, 0x01, 0x01}, "float value is not finite", false},
      {"decimal 1e309 to int", "Int", tid::decimal, {0xE9, 0x04, 0x01, 0x01}, "integer value is out of range", false},
      {"decimal 300 to int", "Int", tid::decimal, {0x03, 0x01, 0x03}, "300", true},
      {"decimal -5 to int", "Int", tid::decimal, {0x00, 0x01, 0xFB}, "-5", true},
      {"decimal 2.50 to int", "Int", tid::decimal, {0x04, 0x02, 0xFA, 0x00}, "decimal value is not integral", false},
      {"decimal 1.0 to bool", "Bool", tid::decimal, {0x02, 0x01, 0x0A}, "true", true},
      {"decimal 0 to bool", "Bool", tid::decimal, {0x00, 0x00}, "false", true},
      {"decimal 2 to bool", "Bool", tid::decimal, {0x00, 0x01, 0x02}, "numeric value is not 0 or 1", false},
      {"decimal 1e-1000 to int",
       "Int",
       tid::decimal,
       {0xD0, 0x0F, 0x01, 0x01},
       "converted decimal exceeds compatible conversion bounds",
       false},
      {"decimal 1e-1000 to text",
       "Text",
       tid::decimal,
       {0xD0, 0x0F, 0x01, 0x01},
       "converted decimal exceeds compatible conversion bounds",
       false},
      {"decimal of 108 bytes to float", "Float", tid::decimal, cat({0x00, 0x6C}, Bytes(108, 0x11)),
       "converted decimal exceeds compatible conversion bounds", false},
  };
  for (const auto& c : cases) {
    std::string got;
    Error err{};
    bool ok = false;
    // The tag is passed only for its type. local_kind must be the kind of that payload's own
    // field, since the expected error prefix prints it.
    auto run = [&](auto tag, uint32_t local_kind) {
      using T = decltype(tag);
      // substr(6) drops "velid." from the registered name, because remote_message supplies the
      // namespace itself.
      auto v = decode<T>(r, remote_message(std::string(T::kName.substr(6)), {field("value", c.remote_kind)}, c.body));
      if (!v) {
        err = v.error();
        const std::string prefix = "compatible field 'value': compatible scalar conversion from remote type " +
                                   std::to_string(c.remote_kind) + " to local type " + std::to_string(local_kind) +
                                   " failed: ";
        // Kept nonfatal, so the row's own expectations further down are still compared.
        EXPECT_EQ(err.message.rfind(prefix, 0), 0u) << c.what << ": " << err.message;
        got = err.message.substr(prefix.size());
        return;
      }
      ok = true;
      // The value member differs in type between payloads. if constexpr leaves the other branches
      // uninstantiated, so to_string is never compiled for a std::string.
      if constexpr (std::is_same_v<T, TextValue>) {
        got = v->value;
      } else if constexpr (std::is_same_v<T, BoolValue>) {
        got = v->value ? "true" : "false";
      } else if constexpr (std::is_same_v<T, FloatValue>) {
        // Rendered by the library's exact conversion, which keeps a fraction digit: 2^53 is
        // compared as 9007199254740992.0. Rows that succeed must therefore have a finite value
        // with a short enough expansion.
        got = *float_to_text(v->value);
      } else {
        got = std::to_string(v->value);
      }
    };
    // Exactly one of these should match. A misspelt local name would run nothing, leaving got
    // empty and the comparison with expect failing.
    if (c.local == "Int") run(IntValue{}, tid::varint64);
    if (c.local == "Bool") run(BoolValue{}, tid::boolean);
    if (c.local == "Text") run(TextValue{}, tid::string);
    if (c.local == "Float") run(FloatValue{}, tid::float64);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << err.message;
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

TEST(CompatibleReading, DefinitionsThatCannotBeMatchedAreRefused) {
  Registry r = scalar_registry();
  // Both values are well formed (0x02 is 1), so the refusal rests on the definition: two remote
  // fields would fill one local field.
  auto dup = decode<IntValue>(
      r, remote_message("IntValue", {field("value", tid::varint64), field("value", tid::varint64)}, {0x02, 0x02}));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "Remote field value duplicates local field value in compatible metadata");
  FieldInfo as_list{"value", -1, FieldType{tid::list, false, false, {FieldType{tid::string, false, false, {}}}}};
  // An empty list is a valid body. The types alone decide, because a list and a scalar have no
  // conversion between them.
  auto list = decode<IntValue>(r, remote_message("IntValue", {as_list}, {0x00}));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind, ErrorKind::type_error);
  EXPECT_EQ(list.error().message,
            "Cannot read remote field value as local field value: remote and local field schemas are not compatible");
}

TEST(CompatibleReading, NameOfAnotherRegisteredTypeIsRefused) {
  Registry r = scalar_registry();
  // A float64 field holding 0.0 could be converted to an integer, as the table above shows for
  // 3.0. The message is refused because its definition names another registered type, before field
  // types matter.
  auto v = decode<IntValue>(r, remote_message("FloatValue", {field("value", tid::float64)}, le64(0)));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "resolved TypeInfo target does not match declared target");
}

TEST(CompatibleReading, MatchCodes) {
  // Local positions: a is 0, b is 1. The remote lists them in another order, with an extra field
  // between them.
  const TypeDef local{"velid", "T", {field("a", tid::string), field("b", tid::varint64)}};
  const TypeDef remote{"velid", "T", {field("b", tid::int32), field("x", tid::boolean), field("a", tid::string)}};
  auto codes = match_fields(remote, local);
  ASSERT_TRUE(codes.has_value());
  // One code per remote field, in the remote's order. The values fit twice the local index, plus
  // one when the types differ: b is int32 against varint64, so 2*1+1 = 3; a matches exactly, so
  // 2*0 = 0. x has no local field and gets -1.
  EXPECT_EQ(*codes, (std::vector<int32_t>{3, -1, 0}));
}

TEST(CompatibleReading, Convertibility) {
  const FieldType str{tid::string, false, false, {}};
  const FieldType i64{tid::varint64, false, false, {}};
  const FieldType f8{tid::float8, false, false, {}};
  const FieldType list_str{tid::list, false, false, {str}};
  const FieldType list_any{tid::list, false, false, {}};
  const FieldType tracked_str{tid::string, false, true, {}};
  const FieldType u8_list{tid::list, false, false, {FieldType{tid::uint8, false, false, {}}}};
  const FieldType u8_array{tid::uint8_array, false, false, {}};
  // The remote type comes first, the local second. Scalars convert in both directions, but float8
  // does not, nor does a field with reference tracking. A list with no element type fits a list of
  // strings, and a uint8 array fits a list of uint8 but not a list of strings.
  EXPECT_TRUE(field_convertible(i64, str));
  EXPECT_TRUE(field_convertible(str, i64));
  EXPECT_FALSE(field_convertible(f8, str));
  EXPECT_FALSE(field_convertible(tracked_str, str));
  EXPECT_TRUE(field_convertible(list_any, list_str));
  EXPECT_FALSE(field_convertible(list_str, str));
  EXPECT_TRUE(field_convertible(u8_array, u8_list));
  EXPECT_FALSE(field_convertible(u8_array, list_str));
}

TEST(CompatibleReading, RepeatedDefinitionIsReferredToByIndex) {
  Registry r = scalar_registry();
  WriteContext ctx(r);
  ASSERT_TRUE(ctx.struct_type_info(typeid(IntValue), "IntValue").has_value());
  const std::size_t first = ctx.out().bytes().size();
  ASSERT_TRUE(ctx.struct_type_info(typeid(IntValue), "IntValue").has_value());
  // Index 0 sent before is marker 01, index times two plus one, so the second use costs 1E 01
  // however long the definition is.
  EXPECT_EQ(ctx.out().bytes().size() - first, 2u);  // kind and the index marker
  ReadContext rd(r, ctx.out().bytes());
  const Registration* reg = r.find(typeid(IntValue));
  // The calls must follow the order of writing: the second holds only an index, which means
  // nothing until the first has recorded the definition.
  auto a = rd.struct_type_info(reg);
  auto b = rd.struct_type_info(reg);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Writer and reader share one registry, so the definition received equals the local one.
  EXPECT_TRUE((*a)->identical);
  EXPECT_EQ(*a, *b);
}

TEST(CompatibleReading, MalformedDefinitionsFailCleanly) {
  Registry r = scalar_registry();
  const struct {
    const char* what;
    Bytes bytes;
    ErrorKind kind;
  } cases[] = {
      {"index never sent", {0x01, 0xFF, 0x1E, 0x03}, ErrorKind::invalid_data},
      {"index out of order", {0x01, 0xFF, 0x1E, 0x02}, ErrorKind::invalid_data},
      {"wrong kind", {0x01, 0xFF, 0x15}, ErrorKind::type_mismatch},
      {"too many fields",
       {0x01, 0xFF, 0x1E, 0x00, 0x16, 'v', 'e', 'l', 'i',  'd',  0x22,
        'I',  'n',  't',  'V',  'a',  'l', 'u', 'e', 0xFF, 0xFF, 0x03},
       ErrorKind::invalid_data},
      {"fields cut short",
       {0x01, 0xFF, 0x1E, 0x00, 0x16, 'v', 'e', 'l', 'i', 'd', 0x22, 'I', 'n', 't', 'V', 'a', 'l', 'u', 'e', 0x05},
       ErrorKind::buffer_out_of_bounds},
  };
  // A marker is the index times two, with the low bit set for a definition already sent. 03 refers
  // to index 1 before anything was sent, and 02 announces index 1 where 0 is due. The count FF FF
  // 03 is 65535 and is refused as a count, whereas 5 is accepted and the read of the first field
  // then runs out of bytes.
  for (const auto& c : cases) {
    auto v = decode<IntValue>(r, c.bytes);
    ASSERT_FALSE(v.has_value()) << c.what;
    EXPECT_EQ(v.error().kind, c.kind) << c.what << ": " << v.error().message;
  }
}

// A remote field this node does not have is skipped by its declared type,
// whatever the type: one case (or more) per type id the format defines.
TEST(CompatibleReading, UnknownRemoteFieldsOfEveryTypeAreSkipped) {
  Registry r = scalar_registry();
  const FieldType str{tid::string, false, false, {}};
  const FieldType i32{tid::int32, false, false, {}};
  const FieldType v64{tid::varint64, false, false, {}};
  // A struct value of a type this node does not know (its definition is the
  // message's second), with one varint64 field holding 1.
  ByteWriter s;
  s.var_u32(tid::named_compatible_struct);
  // Index 1 with the low bit clear: a new definition. Index 0 is taken by the message's own, so
  // these bytes fit only as the second definition of a message and can appear once in it.
  s.var_u32(1 << 1);
  write_def(s, TypeDef{"peer", "Extra", {field("a", tid::varint64)}});
  s.u8(0x02);
  const Bytes a_struct = s.bytes();
  // Neither nullable nor tracked, so a value carries no flag; the loop below derives the nullable
  // form itself.
  const auto typed = [](uint32_t kind, std::vector<FieldType> generics = {}) {
    return FieldType{kind, false, false, std::move(generics)};
  };
  struct Case {
    FieldType type;
    // The complete encoding of one value without a null flag, since the loop adds that where
    // needed.
    Bytes value;
  };
  // A map is a count, key flags, value flags, then alternating keys and values: 02 0C 0C, "k", 02
  // (1), "l", 04 (2). Value flags 0E add 02 for possible nulls, which puts a flag before the
  // value, here 0xFD. In the list of two structs, flags 08 lack 04, so the element type is sent
  // once, and the trailing 04 is the second struct's only field.
  std::vector<Case> cases = {
      {typed(tid::unknown), {0x07, 0x02}},  // a value that names its own kind
      {typed(tid::unknown), a_struct},
      {typed(tid::boolean), {0x01}},
      {typed(tid::int8), {0xFF}},
      {typed(tid::int16), {0x01, 0x02}},
      {typed(tid::int32), {0x01, 0x02, 0x03, 0x04}},
      {typed(tid::varint32), {0x80, 0x01}},
      {typed(tid::int64), Bytes(8, 0x11)},
      {typed(tid::varint64), {0xFF, 0x01}},
      {typed(tid::tagged_int64), {0x04, 0x00, 0x00, 0x00}},
      {typed(tid::tagged_int64), cat({0x01}, Bytes(8, 0x22))},
      {typed(tid::uint8), {0x09}},
      {typed(tid::uint16), {0x01, 0x02}},
      {typed(tid::uint32), {0x01, 0x02, 0x03, 0x04}},
      {typed(tid::var_uint32), {0x81, 0x01}},
      {typed(tid::uint64), Bytes(8, 0x33)},
      {typed(tid::var_uint64), {0x80, 0x80, 0x01}},
      {typed(tid::tagged_uint64), {0x02, 0x00, 0x00, 0x00}},
      {typed(tid::tagged_uint64), cat({0x01}, Bytes(8, 0x44))},
      {typed(tid::float8), {0x38}},
      {typed(tid::float16), {0x00, 0x3C}},
      {typed(tid::bfloat16), {0x80, 0x3F}},
      {typed(tid::float32), {0x00, 0x00, 0x80, 0x3F}},
      {typed(tid::float64), le64(0)},
      {typed(tid::string), text("abc")},
      {typed(tid::list, {str}), cat(cat({0x02, 0x0C}, text("a")), text("b"))},
      {typed(tid::list), cat({0x01, 0x08, 0x15}, text("x"))},        // element type sent with the list
      {typed(tid::list), cat(cat({0x02, 0x08}, a_struct), {0x04})},  // of structs: type information once
      {typed(tid::set, {i32}), {0x01, 0x0C, 0x01, 0x02, 0x03, 0x04}},
      {typed(tid::map, {str, v64}), cat(cat(cat({0x02, 0x0C, 0x0C}, text("k")), cat({0x02}, text("l"))), {0x04})},
      {typed(tid::map, {str, v64}), cat(cat({0x01, 0x0C, 0x0E}, text("k")), {0xFD})},  // a null value
      {typed(tid::enum_), {0x03}},
      {typed(tid::named_enum), {0x80, 0x01}},
      {typed(tid::struct_), a_struct},
      {typed(tid::compatible_struct), a_struct},
      {typed(tid::named_struct), a_struct},
      {typed(tid::named_compatible_struct), a_struct},
      {typed(tid::ext), {0x02, 0xAA, 0xBB}},
      {typed(tid::named_ext), {0x00}},
      {typed(tid::union_), {0x01, 0xFF, 0x01, 0x01}},
      {typed(tid::union_), cat({0x04, 0x00}, a_struct)},  // a case holding a struct
      {typed(tid::typed_union), {0x22, 0x00, 0xFD}},
      {typed(tid::named_union), {0x23, 0x05, 0xFF, 0x07, 0x02}},
      {typed(tid::none), {}},
      {typed(tid::duration), {0x02, 0x01, 0x02, 0x03, 0x04}},
      {typed(tid::timestamp), Bytes(12, 0x55)},
      {typed(tid::date), {0x01, 0x02, 0x03, 0x04}},
      {typed(tid::decimal), {0x04, 0x02, 0x39, 0x30}},  // 123.45
      {typed(tid::binary), {0x03, 0x01, 0x02, 0x03}},
      {typed(tid::array), {0x02, 0x08, 0x05, 0x02, 0x04}},
  };
  // The primitive arrays: a byte count of two elements, then the bytes.
  const uint8_t widths[] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 2, 4, 8};
  // widths is indexed by distance from bool_array, so its order must follow the kind numbers and
  // it needs one entry for each kind up to float64_array.
  for (uint32_t k = tid::bool_array; k <= tid::float64_array; ++k) {
    const uint8_t w = widths[k - tid::bool_array];
    // For a width of 8 this is 0x10 and sixteen bytes. The count never exceeds 16, so it fits one
    // varint byte.
    cases.push_back({typed(k), cat({static_cast<uint8_t>(2 * w)}, Bytes(std::size_t{2} * w, 0x66))});
  }
  std::set<uint32_t> covered;
  for (const auto& c : cases) {
    // A set, because several kinds have more than one case; what is counted is distinct kinds.
    covered.insert(c.type.type_id);
    const std::string what = "type " + std::to_string(c.type.type_id);
    // Before the known field, so it must end exactly where the value starts.
    auto v =
        decode<IntValue>(r, remote_message("IntValue", {FieldInfo{"extra", -1, c.type}, field("value", tid::varint64)},
                                           cat(c.value, {0x0A})));
    ASSERT_TRUE(v.has_value()) << what << ": " << v.error().message;
    EXPECT_EQ(v->value, 5) << what;
    // Nullable: the flag first, 0xFD with nothing after it.
    FieldType nullable = c.type;
    // Changed on a copy, so c.type keeps the form already used above.
    nullable.nullable = true;
    const std::vector<FieldInfo> fields = {FieldInfo{"extra", -1, nullable}, field("value", tid::varint64)};
    // Flag 0xFF, then the same value bytes as before, so the flag has to be taken off before the
    // ordinary skip.
    auto present = decode<IntValue>(r, remote_message("IntValue", fields, cat(cat({0xFF}, c.value), {0x0A})));
    ASSERT_TRUE(present.has_value()) << what << ": " << present.error().message;
    EXPECT_EQ(present->value, 5) << what;
    // The known field follows the null flag directly, which shows that no value of the skipped
    // type is looked for.
    auto null = decode<IntValue>(r, remote_message("IntValue", fields, {0xFD, 0x0A}));
    ASSERT_TRUE(null.has_value()) << what << ": " << null.error().message;
    EXPECT_EQ(null->value, 5) << what;
  }
  // Removing the last case of a kind lowers this count, and a case for a further kind raises it.
  EXPECT_EQ(covered.size(), 57u);
  EXPECT_EQ(*covered.rbegin(), tid::float64_array);

  // What the forms refuse.
  const struct {
    FieldType type;
    Bytes value;
    ErrorKind kind;
    // Left empty where only the error kind is compared.
    std::string message;
  } refused[] = {
      {typed(46),
       {0x03, 0x01, 0x02, 0x03},
       ErrorKind::invalid_data,
       "array of 3 bytes does not hold whole elements of 4 bytes"},
      {typed(tid::map, {str, v64}),
       {0x01, 0x04, 0x0C},
       ErrorKind::type_error,
       "Type inconsistent, target type is not polymorphic"},
      {typed(tid::map, {str}),
       {0x01, 0x0C, 0x0C},
       ErrorKind::invalid_data,
       "collection field metadata is missing generic type at index 1"},
      {typed(tid::binary), {0x05, 0x01}, ErrorKind::buffer_out_of_bounds, ""},
      {typed(tid::list, {str}), {0x05, 0x0C}, ErrorKind::buffer_out_of_bounds, ""},
      {typed(tid::named_union),
       {0x15, 0x00, 0xFD},
       ErrorKind::type_mismatch,
       "Type mismatch: local named_union vs remote string"},
      {typed(63), {0x00}, ErrorKind::unsupported, "cannot skip a value of type 63"},
  };
  // Map key flags 04 lack 08, the mark for keys of one type, so the declared string type is
  // refused. The binary value claims five bytes, but only 01 and the known field's 0A remain. The
  // named union carries kind 0x15, a string, where a union kind is due.
  for (const auto& c : refused) {
    auto v =
        decode<IntValue>(r, remote_message("IntValue", {FieldInfo{"extra", -1, c.type}, field("value", tid::varint64)},
                                           cat(c.value, {0x0A})));
    ASSERT_FALSE(v.has_value()) << c.type.type_id;
    EXPECT_EQ(v.error().kind, c.kind) << c.type.type_id << ": " << v.error().message;
    if (!c.message.empty()) EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(CompatibleReading, DeepSkipsStopAtTheDepthLimit) {
  Registry r = scalar_registry();
  // A remote field of type list<list<list<...>>> deeper than the limit.
  FieldType t{tid::string, false, false, {}};
  // Built from the inside out: each pass wraps the type so far in one more list, ending with 40
  // lists around a string.
  for (int i = 0; i < 40; ++i) t = FieldType{tid::list, false, false, {t}};
  ByteWriter body;
  // Written from the outside in: each level is one element with flags 0x0C, then the next level.
  // The bytes are complete, so the failure can only come from the nesting.
  for (int i = 0; i < 40; ++i) {
    body.var_u32(1);
    body.u8(0x0C);
  }
  (void)body.text("x");
  auto v = decode<IntValue>(r, remote_message("IntValue", {FieldInfo{"deep", -1, t}}, body.bytes()));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, ErrorKind::depth_exceeded);
}

// A declared field type's generic arguments nest within a bound of their own,
// apart from the nesting of values: a peer may declare a deep type and send a
// shallow value of it.
TEST(CompatibleReading, FieldTypeNestingHasItsOwnLimit) {
  Limits limits;
  // Smaller than the four lists of the first case, so that case would fail if type nesting counted
  // against the depth of values.
  limits.max_depth = 2;
  limits.max_type_nesting = 4;
  // decode is given no limits of its own, so they have to reach it through the registry.
  Registry r(limits);
  ASSERT_TRUE(baseline::register_scalars(r).has_value());
  const struct {
    int lists;
    bool read;
  } cases[] = {{4, true}, {5, false}};
  // Four lists around a string sit exactly on the limit and are read; the fifth goes over it. The
  // limit is therefore inclusive.
  for (const auto& c : cases) {
    FieldType t{tid::string, false, false, {}};
    for (int i = 0; i < c.lists; ++i) t = FieldType{tid::list, false, false, {t}};
    ByteWriter body;
    // A lone count of 0, with no flags byte after it, so the value itself never nests and only the
    // declared type is deep.
    body.var_u32(0);  // the list is empty
    auto v = decode<IntValue>(r, remote_message("IntValue", {FieldInfo{"deep", -1, t}}, body.bytes()));
    if (c.read) {
      EXPECT_TRUE(v.has_value()) << c.lists << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v.has_value()) << c.lists;
      EXPECT_EQ(v.error().kind, ErrorKind::depth_exceeded);
      EXPECT_EQ(v.error().message, "field type nesting exceeds the maximum depth 4");
    }
  }
}

}  // namespace
}  // namespace platform::serial
