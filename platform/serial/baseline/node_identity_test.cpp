#include "platform/serial/baseline/node_identity.h"

#include <gtest/gtest.h>

#include "platform/serial/message.h"

namespace platform::serial::baseline {
namespace {

using Bytes = std::vector<uint8_t>;

Registry identity_registry(Limits limits = {}) {
  Registry r(limits);
  EXPECT_TRUE(register_node_identity(r).has_value());
  return r;
}

NodeIdentity sample() {
  NodeIdentity n;
  n.node_id = "ab12";
  n.node_name = "studio";
  n.tags = {"desk", "eu"};
  n.roles = {"velid.internal"};
  n.attributes = {Attr{"velid.services", Value{TextValue{"[]"}}}, Attr{"cores", Value{IntValue{8}}},
                  Attr{"load", Value{FloatValue{0.25}}}, Attr{"gpu", Value{BoolValue{true}}}, Attr{"empty", {}}};
  n.status = "ready";
  return n;
}

FieldType text_type() { return FieldType{tid::string, false, false, {}}; }
FieldType text_list() { return FieldType{tid::list, false, false, {text_type()}}; }

TEST(NodeIdentityPayload, RoundTripsWithEveryKindOfAttribute) {
  Registry r = identity_registry();
  auto bytes = encode(r, sample());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  auto back = decode<NodeIdentity>(r, *bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sample());
  EXPECT_EQ(decode<NodeIdentity>(r, *encode(r, NodeIdentity{}))->status, "");
}

TEST(NodeIdentityPayload, ListBytes) {
  Registry r = identity_registry();
  NodeIdentity n;
  n.roles = {"a"};
  WriteContext ctx(r);
  ASSERT_TRUE(NodeIdentity::write_fields(n, ctx).has_value());
  // attributes empty, node_id, node_name, roles [a], status, tags empty
  EXPECT_EQ(ctx.out().bytes(), (Bytes{0x00, 0x02, 0x02, 0x01, 0x0C, 0x06, 'a', 0x02, 0x00}));
}

TEST(NodeIdentityPayload, AttrWireForm) {
  Registry r = identity_registry();
  WriteContext ctx(r);
  ASSERT_TRUE(Attr::write_fields(Attr{"x", {}}, ctx).has_value());
  ASSERT_TRUE(Attr::write_fields(Attr{"y", Value{BoolValue{false}}}, ctx).has_value());
  const Bytes& b = ctx.out().bytes();
  EXPECT_EQ((Bytes{b.begin(), b.begin() + 3}), (Bytes{0x06, 'x', 0xFD}));
  EXPECT_EQ((Bytes{b.begin() + 3, b.begin() + 8}), (Bytes{0x06, 'y', 0xFF, 0x02, 0x00}));
}

// A peer whose NodeIdentity lists fields in another order, has one more and
// lacks two: read by name into the local shape.
TEST(NodeIdentityPayload, ReorderedExtraAndMissingFieldsDecodeByName) {
  Registry r = identity_registry();
  const TypeDef remote{"velid",
                       "NodeIdentity",
                       {{"status", -1, text_type()},
                        {"tags", -1, text_list()},
                        {"uptimeSecs", -1, FieldType{tid::varint64, false, false, {}}},
                        {"nodeName", -1, text_type()},
                        {"attributes", -1, FieldType{tid::list, false, false, {FieldType{30, false, false, {}}}}}}};
  const TypeDef remote_attr{
      "velid",
      "Attr",
      {{"value", -1, FieldType{tid::union_, true, false, {}}}, {"name", -1, text_type()}, {"note", -1, text_type()}}};
  WriteContext w(r);
  auto& out = w.out();
  out.u8(0x01);
  out.u8(0xFF);
  out.var_u32(30);
  out.var_u32(0);
  write_def(out, remote);
  (void)out.text("ready");
  out.var_u32(1);
  out.u8(0x0C);
  (void)out.text("eu");
  out.var_i64(3600);
  (void)out.text("studio");
  out.var_u32(1);
  out.u8(0x08);
  out.var_u32(30);
  out.var_u32(1 << 1);
  write_def(out, remote_attr);
  out.u8(0xFF);
  out.u8(0x00);  // case Int, then its payload with a third definition
  out.u8(0x00);
  out.var_u32(30);
  out.var_u32(2 << 1);
  write_def(out, TypeDef{"velid", "IntValue", {{"value", -1, FieldType{tid::varint64, false, false, {}}}}});
  out.var_i64(8);
  (void)out.text("cores");
  (void)out.text("ignored");

  auto got = decode<NodeIdentity>(r, out.bytes());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  NodeIdentity want;
  want.status = "ready";
  want.tags = {"eu"};
  want.node_name = "studio";
  want.attributes = {Attr{"cores", Value{IntValue{8}}}};
  EXPECT_EQ(*got, want);
}

Bytes body_message(const Registry& r, const Bytes& fields) {
  WriteContext w(r);
  w.out().u8(0x01);
  w.out().u8(0xFF);
  EXPECT_TRUE(w.struct_type_info(typeid(NodeIdentity), NodeIdentity::kCppName).has_value());
  w.out().raw(fields);
  return w.out().bytes();
}

TEST(NodeIdentityPayload, MalformedListsAndTextsFailWithTheirTexts) {
  Registry r = identity_registry();
  const struct {
    const char* what;
    Bytes fields;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"role type byte not string",
       {0x00, 0x02, 0x02, 0x01, 0x08, 0x07, 0x06, 'a'},
       ErrorKind::type_mismatch,
       "Type mismatch: local string vs remote varint64"},
      {"role list not of one type",
       {0x00, 0x02, 0x02, 0x01, 0x04, 0x06, 'a'},
       ErrorKind::type_error,
       "Type inconsistent, target type is not polymorphic"},
      {"more roles than bytes", {0x00, 0x02, 0x02, 0x05, 0x0C, 0x06, 'a'}, ErrorKind::buffer_out_of_bounds, ""},
      {"status in wrong encoding",
       {0x00, 0x02, 0x02, 0x00, 0x03},
       ErrorKind::encoding_error,
       "wrong encoding value: 3"},
      {"node id not UTF-8", {0x00, 0x06, 0xC3}, ErrorKind::encoding_error, "invalid UTF-8 string"},
      {"node id header too long",
       {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x07},
       ErrorKind::invalid_data,
       "var_u36_small overflow"},
      {"cut short", {0x00, 0x02}, ErrorKind::buffer_out_of_bounds, ""},
  };
  for (const auto& c : cases) {
    auto got = decode<NodeIdentity>(r, body_message(r, c.fields));
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what << ": " << got.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message) << c.what;
    }
  }
}

TEST(NodeIdentityPayload, MemoryBudgetRefusesHugeListsBeforeAllocating) {
  Registry r = identity_registry();
  // 2^32 - 1 roles declared in a message of a few bytes.
  auto got = decode<NodeIdentity>(r, body_message(r, {0x00, 0x02, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x0C}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(got.error().message.rfind("estimated graph memory request ", 0), 0u) << got.error().message;
  EXPECT_NE(got.error().message.find("exceeds max_graph_memory_bytes remaining budget 134217728 bytes out of "
                                     "effective limit 134217728 bytes"),
            std::string::npos);

  Limits small;
  small.max_graph_memory_bytes = 64;
  Registry tight = identity_registry(small);
  NodeIdentity n;
  n.tags = {"a", "b", "c"};
  auto bytes = encode(tight, n);
  auto refused = decode<NodeIdentity>(tight, *bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "estimated graph memory request " + std::to_string(3 * sizeof(std::string)) +
                                         " bytes exceeds max_graph_memory_bytes remaining budget 64 bytes out of "
                                         "effective limit 64 bytes");
}

TEST(NodeIdentityPayload, ElementsWithoutBytesAreChargedToTheUnbackedBudget) {
  Limits limits;
  limits.max_unbacked_container_items = 10;
  Registry r = identity_registry(limits);
  const TypeDef remote{"velid",
                       "NodeIdentity",
                       {{"attributes", -1, FieldType{tid::list, false, false, {FieldType{30, false, false, {}}}}}}};
  ByteWriter out;
  out.u8(0x01);
  out.u8(0xFF);
  out.var_u32(30);
  out.var_u32(0);
  write_def(out, remote);
  out.var_u32(1000);
  out.u8(0x08);
  out.var_u32(30);
  out.var_u32(1 << 1);
  write_def(out, TypeDef{"velid", "Attr", {}});
  auto got = decode<NodeIdentity>(r, out.bytes());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "container read work request 1000 items exceeds max_unbacked_container_items remaining budget 10 items");
}

TEST(NodeIdentityPayload, ConvertedFields) {
  Registry r = identity_registry();
  const auto message = [&](std::vector<FieldInfo> fields, const Bytes& body) {
    ByteWriter out;
    out.u8(0x01);
    out.u8(0xFF);
    out.var_u32(30);
    out.var_u32(0);
    write_def(out, TypeDef{"velid", "NodeIdentity", std::move(fields)});
    out.raw(body);
    return decode<NodeIdentity>(r, out.bytes());
  };
  // A nullable list of texts: null gives the empty list, a value is read.
  FieldType nullable_list = text_list();
  nullable_list.nullable = true;
  EXPECT_TRUE(message({{"tags", -1, nullable_list}}, {0xFD})->tags.empty());
  EXPECT_EQ(message({{"tags", -1, nullable_list}}, {0xFF, 0x01, 0x0C, 0x06, 'x'})->tags, std::vector<std::string>{"x"});
  // A list that declares no element type cannot be read.
  auto bare = message({{"tags", -1, FieldType{tid::list, false, false, {}}}}, {0x00});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message,
            "compatible field 'tags': collection field metadata is missing generic type at index 0");
  // A number where a text is expected becomes its digits.
  EXPECT_EQ(message({{"status", -1, FieldType{tid::varint64, false, false, {}}}}, {0x54})->status, "42");
  // A set of texts is of another family than a list: refused while matching.
  auto set = message({{"tags", -1, FieldType{tid::set, false, false, {text_type()}}}}, {0x00});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, ErrorKind::type_error);
}

TEST(NodeIdentityPayload, AttrValueConvertedFromOtherUnionDeclarations) {
  Registry r = identity_registry();
  const auto message = [&](FieldType value_type, const Bytes& body) {
    ByteWriter out;
    out.u8(0x01);
    out.u8(0xFF);
    out.var_u32(30);
    out.var_u32(0);
    write_def(out, TypeDef{"velid", "Attr", {{"value", -1, value_type}}});
    out.raw(body);
    return decode<Attr>(r, out.bytes());
  };
  // Not nullable on the sender's side: no flag, the union follows at once.
  auto plain = message(FieldType{tid::union_, false, false, {}}, {0x02, 0xFD});
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->value, Value{BoolValue{}});
  // A named union carries its kind; another kind is refused.
  auto named = message(FieldType{tid::named_union, false, false, {}}, {0x23, 0x00, 0xFD});
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->value, Value{IntValue{}});
  auto wrong = message(FieldType{tid::named_union, false, false, {}}, {0x22, 0x00, 0xFD});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "compatible field 'value': Type mismatch: local named_union vs remote typed_union");
  auto back_ref = message(FieldType{tid::named_union, true, false, {}}, {0xFE});
  EXPECT_EQ(back_ref.error().message, "compatible field 'value': Invalid ref, enum type is not a ref");
  auto scalar = message(FieldType{tid::varint64, false, false, {}}, {0x00});
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().kind, ErrorKind::type_error);
}

TEST(NodeIdentityPayload, FieldListNeedsAttrRegistered) {
  Registry r;
  auto fields = NodeIdentity::field_list(r);
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().kind, ErrorKind::type_error);
  Registry full = identity_registry();
  const auto* reg = full.find(typeid(NodeIdentity));
  ASSERT_NE(reg, nullptr);
  std::vector<std::string> names;
  names.reserve(reg->def.fields.size());
  for (const auto& f : reg->def.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"attributes", "node_id", "node_name", "roles", "status", "tags"}));
  EXPECT_EQ(reg->def.fields[0].type.generics.at(0).type_id, 30u);
}

}  // namespace
}  // namespace platform::serial::baseline
