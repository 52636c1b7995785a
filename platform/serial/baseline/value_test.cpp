/*
 * Pins the byte form of the value union by writing and reading it directly, with no message header
 * around it. The bytes open with the case number, then a flag byte, then the payload's kind and
 * data; a null payload ends at the flag. Registries come from value_registry, write_value turns a
 * value into bytes, and read_value turns bytes back and reports how far it read. Cases 0 to 3 come
 * back as typed payloads, while higher numbers come back as Undeclared and must be written again
 * byte for byte.
 */
#include "platform/serial/baseline/value.h"

#include <gtest/gtest.h>

namespace platform::serial::baseline {
namespace {

using Bytes = std::vector<uint8_t>;

Registry value_registry() {
  Registry r;
  EXPECT_TRUE(register_value(r).has_value());
  return r;
}

Bytes write_value(const Registry& r, const Value& v) {
  WriteContext ctx(r);
  auto ok = Value::write_fields(v, ctx);
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void;
  // after a failure the bytes written so far are still returned.
  EXPECT_TRUE(ok.has_value()) << ok.error().message;
  return ctx.out().bytes();
}

struct Read {
  Result<Value> value;
  std::size_t consumed;
};

Read read_value(const Registry& r, const Bytes& b) {
  ReadContext ctx(r, b);
  auto v = Value::read_fields(ctx);
  // The position means something only once read_fields has run, so the result is held in v first.
  return {std::move(v), ctx.in().pos()};
}

TEST(ValueUnion, DeclaredVariantsStartWithCaseFlagAndKindAndRoundTrip) {
  Registry r = value_registry();
  const Value values[] = {Value{IntValue{-7}}, Value{FloatValue{2.5}}, Value{BoolValue{true}},
                          Value{TextValue{"velid"}}};
  // The array follows the order of the variant's alternatives, so the index is also the expected
  // case number.
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const Bytes b = write_value(r, values[i]);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[0], i);
    EXPECT_EQ(b[1], 0x00);
    // 0x1E is 30, the kind of a named compatible struct. IntValue{-7} therefore starts 00 00 1E
    // and FloatValue{2.5} starts 01 00 1E.
    EXPECT_EQ(b[2], 0x1E);
    auto back = read_value(r, b);
    ASSERT_TRUE(back.value.has_value()) << back.value.error().message;
    EXPECT_EQ(*back.value, values[i]);
    EXPECT_EQ(back.consumed, b.size());
  }
}

TEST(ValueUnion, NullPayloadGivesTheVariantDefault) {
  Registry r = value_registry();
  const struct {
    Bytes in;
    Value want;
  } cases[] = {
      {{0x00, 0xFD}, Value{IntValue{}}},
      {{0x01, 0xFD}, Value{FloatValue{}}},
      {{0x02, 0xFD}, Value{BoolValue{}}},
      {{0x03, 0xFD}, Value{TextValue{}}},
  };
  for (const auto& c : cases) {
    auto got = read_value(r, c.in);
    ASSERT_TRUE(got.value.has_value());
    EXPECT_EQ(*got.value, c.want);
    // Case number and flag only: nothing may be read after 0xFD, since the next byte would belong
    // to whatever follows the union.
    EXPECT_EQ(got.consumed, 2u);
  }
}

TEST(ValueUnion, MalformedInputFails) {
  Registry r = value_registry();
  const struct {
    Bytes in;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {{0x00, 0xFE}, ErrorKind::invalid_reference, "Unknown ref flag, value:-2"},
      {{0x02, 0x05}, ErrorKind::invalid_reference, "Unknown ref flag, value:5"},
      {{}, ErrorKind::buffer_out_of_bounds, "Buffer out of bound: 0 + 1 > 0"},
      {{0x80}, ErrorKind::buffer_out_of_bounds, "Buffer out of bound: 1 + 1 > 1"},
      {{0x07, 0xFE, 0x00}, ErrorKind::invalid_reference, "invalid reference id 0"},
      {{0x07, 0xFF, 0x1B}, ErrorKind::type_mismatch, "Type mismatch: local named_compatible_struct vs remote struct"},
      {{0x07, 0xFF, 0x3F}, ErrorKind::unsupported, "cannot skip a value of type 63"},
  };
  // The flag is reported as a signed byte, so 0xFE shows as -2. 0x80 promises another byte of the
  // case number, hence the failed read at position 1. With undeclared case 7, 0xFE is accepted as
  // a back-reference, but id 0 was never recorded.
  for (const auto& c : cases) {
    auto got = read_value(r, c.in);
    ASSERT_FALSE(got.value.has_value()) << c.message;
    EXPECT_EQ(got.value.error().kind, c.kind);
    EXPECT_EQ(got.value.error().message, c.message);
  }
}

TEST(ValueUnion, UndeclaredCasesAreHeldAndWrittenBackUnchanged) {
  Registry r = value_registry();
  const Bytes inputs[] = {{0x07, 0xFF, 0x01, 0x01}, {0x09, 0xFD}, {0x0A, 0x00, 0x15, 0x06, 'z'}};
  for (const auto& in : inputs) {
    // In {0A 00 15 06 'z'}, case 10 has flag 00, kind 0x15 (string), a text header for one byte,
    // and the byte itself.
    auto got = read_value(r, in);
    ASSERT_TRUE(got.value.has_value()) << got.value.error().message;
    EXPECT_EQ(write_value(r, *got.value), in);
  }
  auto t = read_value(r, {0x07, 0xFF, 0x01, 0x01});
  const auto& u = std::get<Undeclared>(t.value->alt);
  EXPECT_EQ(u.case_number, 7u);
  EXPECT_EQ(u.type_id, 1u);
  ASSERT_NE(u.value, nullptr);
  ASSERT_EQ(u.value->held.pieces.size(), 1u);
  // The held piece is the kind (1, bool) and the value 1. The case number and flag 0xFF are not in
  // it.
  EXPECT_EQ(u.value->held.pieces[0].bytes, (Bytes{0x01, 0x01}));
}

// A newer peer's fifth case, written as the declared ones are: flag 00 and a
// payload struct this node has never heard of. It is held, definition and all,
// and written again into a message of its own.
TEST(ValueUnion, UndeclaredCaseHoldingAPayloadStructIsHeldAndPassedOn) {
  Registry r = value_registry();
  ByteWriter w;
  // Declared cases end at 3, so 4 is the first undeclared number.
  w.var_u32(4);
  w.u8(0x00);
  w.var_u32(tid::named_compatible_struct);
  // Marker 0 announces a new definition with index 0, the first in these bytes.
  w.var_u32(0);
  write_def(w, TypeDef{"velid",
                       "SpanValue",
                       {{"seconds", -1, FieldType{tid::varint64, false, false, {}}},
                        {"unit", -1, FieldType{tid::string, false, false, {}}}}});
  // The body follows the definition's field order: seconds, then unit.
  w.var_i64(90);
  (void)w.text("s");
  const Bytes in = w.bytes();
  auto got = read_value(r, in);
  ASSERT_TRUE(got.value.has_value()) << got.value.error().message;
  EXPECT_EQ(got.consumed, in.size());
  const auto* u = std::get_if<Undeclared>(&got.value->alt);
  ASSERT_NE(u, nullptr) << "case 4 was read as a declared case";
  EXPECT_EQ(u->case_number, 4u);
  EXPECT_EQ(u->type_id, tid::named_compatible_struct);
  EXPECT_EQ(write_value(r, *got.value), in);

  // Case 4 holding a plain bool.
  auto b = read_value(r, {0x04, 0xFF, 0x01, 0x01});
  ASSERT_TRUE(b.value.has_value()) << b.value.error().message;
  ASSERT_NE(std::get_if<Undeclared>(&b.value->alt), nullptr);
  EXPECT_EQ(std::get<Undeclared>(b.value->alt).type_id, 1u);
}

TEST(ValueUnion, CaseWhoseTypeInformationNamesAnotherPayloadIsRefused) {
  Registry r = value_registry();
  WriteContext ctx(r);
  ctx.out().u8(0x00);  // case Int
  ctx.out().u8(0xFF);
  ASSERT_TRUE(ctx.struct_type_info(typeid(FloatValue), FloatValue::kCppName).has_value());
  // A complete body follows, so the refusal comes from the mismatched type and not from input
  // running out.
  ctx.out().f64(1.0);
  auto got = read_value(r, ctx.out().bytes());
  ASSERT_FALSE(got.value.has_value());
  EXPECT_EQ(got.value.error().message, "resolved TypeInfo target does not match declared target");
}

TEST(ValueUnion, UnregisteredPayloadFailsToWrite) {
  // Deliberately left empty: write_fields has to look the payload up and report its absence.
  Registry r;
  WriteContext ctx(r);
  auto ok = Value::write_fields(Value{IntValue{1}}, ctx);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "serializer velid::rpc::baseline::IntValue is not registered");
}

TEST(ValueUnion, DescriptionsForTheSerialiser) {
  const auto v = Value::variants();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].name, "Int");
  EXPECT_EQ(v[1].name, "Float");
  EXPECT_EQ(v[2].name, "Bool");
  EXPECT_EQ(v[3].name, "Text");
  for (const auto& e : v) EXPECT_TRUE(e.fields.empty());
  // Neither the id nor the compatible flag changes the kind; only by_name and cross_language
  // select among the four results.
  for (uint32_t id : {0u, 7u}) {
    for (bool compatible : {false, true}) {
      EXPECT_EQ(Value::type_kind(id, true, compatible, true), 35u);
      EXPECT_EQ(Value::type_kind(id, false, compatible, true), 34u);
      EXPECT_EQ(Value::type_kind(id, true, compatible, false), 26u);
      EXPECT_EQ(Value::type_kind(id, false, compatible, false), 25u);
    }
  }
  Registry r = value_registry();
  ASSERT_NE(r.find(typeid(Value)), nullptr);
  EXPECT_EQ(r.find(typeid(Value))->kind, 35u);
}

}  // namespace
}  // namespace platform::serial::baseline
