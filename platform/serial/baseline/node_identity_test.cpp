/*
 * Checks how NodeIdentity and Attr look on the wire, by comparing exact bytes, by round trips and
 * by giving decode messages built by hand. A message is built in layers: a header byte, the root
 * flag, the type info with its definition, then the fields. Tests on raw field bytes take the
 * definition from the registry, so they must keep the local field order; tests with a TypeDef of
 * their own make the reader match, convert, skip or refuse fields. The limits on memory and on
 * elements without bytes are tested as well. Each test builds its own Registry, so no state passes
 * between tests.
 */
#include "platform/serial/baseline/node_identity.h"

#include <gtest/gtest.h>

#include "platform/serial/message.h"

namespace platform::serial::baseline {
namespace {

using Bytes = std::vector<uint8_t>;

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
// This one registration also covers what a NodeIdentity is made of: the tests write and read Attr
// and the scalar payloads with it.
Registry identity_registry(Limits limits = {}) {
  Registry r(limits);
  EXPECT_TRUE(register_node_identity(r).has_value());
  return r;
}

// Has one attribute for each of the four scalar payloads and one without a value, so a single
// round trip passes through every payload kind and the null flag.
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

// The values of a FieldType are, in order, the type id, whether the value may be null, whether
// references are tracked, and the element types.
FieldType text_type() { return FieldType{tid::string, false, false, {}}; }
FieldType text_list() { return FieldType{tid::list, false, false, {text_type()}}; }

TEST(NodeIdentityPayload, RoundTripsWithEveryKindOfAttribute) {
  Registry r = identity_registry();
  auto bytes = encode(r, sample());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  auto back = decode<NodeIdentity>(r, *bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sample());
  // A NodeIdentity with nothing set is valid too: empty texts and lists are written with length 0
  // and are not refused.
  EXPECT_EQ(decode<NodeIdentity>(r, *encode(r, NodeIdentity{}))->status, "");
}

TEST(NodeIdentityPayload, ListBytes) {
  Registry r = identity_registry();
  NodeIdentity n;
  // A text starts with its byte length shifted left by two plus an encoding number, 2 for UTF-8:
  // "a" gives 1 << 2 | 2 = 0x06, an empty text 0x02. A list starts with its count, and only a list
  // with elements has the flag byte after it. 0x0C joins 0x08, all elements are of one type, and
  // 0x04, that type is the declared one, so no type byte follows.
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
  // Both attributes share one buffer. The first takes three bytes, so the second starts at offset
  // 3. There FF says that a value follows, 02 is the number of the Bool case and 00 the flag of a
  // payload that later references may point to. The comparison stops before the payload's type
  // info.
  const Bytes& b = ctx.out().bytes();
  EXPECT_EQ((Bytes{b.begin(), b.begin() + 3}), (Bytes{0x06, 'x', 0xFD}));
  EXPECT_EQ((Bytes{b.begin() + 3, b.begin() + 8}), (Bytes{0x06, 'y', 0xFF, 0x02, 0x00}));
}

// A peer whose NodeIdentity lists fields in another order, has one more and
// lacks two: read by name into the local shape.
TEST(NodeIdentityPayload, ReorderedExtraAndMissingFieldsDecodeByName) {
  Registry r = identity_registry();
  // This sender has no node_id and no roles, adds uptimeSecs, and writes nodeName where the local
  // field is node_name; the two spellings must still meet.
  const TypeDef remote{"velid",
                       "NodeIdentity",
                       {{"status", -1, text_type()},
                        {"tags", -1, text_list()},
                        {"uptimeSecs", -1, FieldType{tid::varint64, false, false, {}}},
                        {"nodeName", -1, text_type()},
                        {"attributes", -1, FieldType{tid::list, false, false, {FieldType{30, false, false, {}}}}}}};
  // The element type differs as well: value comes before name, and note has no local field, so the
  // reader has to step over its text.
  const TypeDef remote_attr{
      "velid",
      "Attr",
      {{"value", -1, FieldType{tid::union_, true, false, {}}}, {"name", -1, text_type()}, {"note", -1, text_type()}}};
  WriteContext w(r);
  auto& out = w.out();
  out.u8(0x01);
  out.u8(0xFF);
  // 30 is the type kind, 0 the number of the definition that follows. Definitions are numbered
  // through the whole message and the number is shifted left by one: NodeIdentity has 0, Attr 1 <<
  // 1 = 2 and IntValue 2 << 1 = 4.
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
  // Without the bit 0x04 the elements do not rely on the declared type, so kind and definition
  // come once here, ahead of the first element. The tags above, with 0x0C, need neither.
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
  // node_id and roles are left at their defaults, which is what a field unknown to the sender must
  // give.
  NodeIdentity want;
  want.status = "ready";
  want.tags = {"eu"};
  want.node_name = "studio";
  want.attributes = {Attr{"cores", Value{IntValue{8}}}};
  EXPECT_EQ(*got, want);
}

// Wraps raw field bytes in a well-formed message. The type info is that of the local NodeIdentity,
// so the bytes must follow the local order: attributes, node_id, node_name, roles, status, tags. A
// test can then break one field while all before it is sound.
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
  // An empty message means that only the kind is compared. In most rows 00, 02, 02 stand for empty
  // attributes, node_id and node_name, which makes the fourth byte the number of roles. In the
  // first row the flag 08 announces a type byte, and 07 is varint64 where string is declared. In
  // the second, 04 claims the declared type without saying that the elements share one type.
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
    // ASSERT, since error() may be asked only of a result that failed.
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
  // FF FF FF FF 0F is the varint for 4,294,967,295. The kind shows the order of the checks: the
  // five roles in the table above ran out of bytes, while this count is stopped by the memory
  // budget before the lack of bytes is noticed.
  EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
  // The size requested depends on sizeof(std::string), so only the texts around that number are
  // compared. 134217728 bytes are 128 MiB.
  EXPECT_EQ(got.error().message.rfind("estimated graph memory request ", 0), 0u) << got.error().message;
  EXPECT_NE(got.error().message.find("exceeds max_graph_memory_bytes remaining budget 134217728 bytes out of "
                                     "effective limit 134217728 bytes"),
            std::string::npos);

  Limits small;
  // Three strings need 96 bytes where std::string takes 32 and 72 where it takes 24, so 64 is too
  // little either way. The limit applies to reading: the same registry writes the message that it
  // then refuses.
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
  // The list announces 1000 elements of an Attr defined without fields, so none of them takes a
  // byte and the message ends right after that definition. With no bytes behind them, all 1000
  // count against the budget of 10.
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

// Same frame as body_message with Attr as the root: the fields are the name, then the value flag,
// then the union if there is a value.
Bytes attr_message(const Registry& r, const Bytes& fields) {
  WriteContext w(r);
  w.out().u8(0x01);
  w.out().u8(0xFF);
  EXPECT_TRUE(w.struct_type_info(typeid(Attr), Attr::kCppName).has_value());
  w.out().raw(fields);
  return w.out().bytes();
}

// The value flag as the field reader takes it: only FD makes the value absent;
// any other byte, 00 and FE included, is followed by the union.
TEST(NodeIdentityPayload, AttrFieldReaderTakesEveryFlagButNullAsAValue) {
  Registry r = identity_registry();
  for (uint8_t flag : {0xFF, 0x00, 0xFE, 0x05, 0x80}) {
    // 0A is 2 << 2 | 2, a text of two bytes. After the flag, 02 picks Bool and FD leaves its
    // payload null, which reads as a default BoolValue and not as an absent value.
    auto got = decode<Attr>(r, attr_message(r, {0x0A, 'a', 'b', flag, 0x02, 0xFD}));
    ASSERT_TRUE(got.has_value()) << int{flag} << ": " << got.error().message;
    EXPECT_EQ(got->value, Value{BoolValue{}}) << int{flag};
  }
  auto absent = decode<Attr>(r, attr_message(r, {0x0A, 'a', 'b', 0xFD}));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, (Attr{"ab", {}}));
}

// Where the flag is checked: a remote union that tracks references, and the
// elements of a list that may hold nulls. 00 is a value there too.
TEST(NodeIdentityPayload, CheckedFlagsTakeZeroAsAValue) {
  Registry r = identity_registry();
  const auto attr = [&](const Bytes& body) {
    ByteWriter out;
    out.u8(0x01);
    out.u8(0xFF);
    out.var_u32(30);
    out.var_u32(0);
    // The second true is reference tracking. With it the flag goes through the reader that knows
    // the valid flags and names the field in its errors.
    write_def(out, TypeDef{"velid", "Attr", {{"value", -1, FieldType{tid::union_, true, true, {}}}}});
    out.raw(body);
    return decode<Attr>(r, out.bytes());
  };
  for (uint8_t flag : {0x00, 0xFF}) {
    auto got = attr({flag, 0x02, 0xFD});
    ASSERT_TRUE(got.has_value()) << int{flag} << ": " << got.error().message;
    EXPECT_EQ(got->value, Value{BoolValue{}}) << int{flag};
  }
  EXPECT_FALSE(attr({0xFD})->value.has_value());
  EXPECT_EQ(attr({0x01, 0x02, 0xFD}).error().message, "compatible field 'value': Unknown ref flag: 1");
  // The text shows the flag as a signed byte, so 0x80 appears as -128. The same byte passes as a
  // value in the test before this one.
  EXPECT_EQ(attr({0x80, 0x02, 0xFD}).error().message, "compatible field 'value': Unknown ref flag: -128");

  // tags: three elements, each with a null flag: a value, a null, a value.
  auto tags = decode<NodeIdentity>(
      r, body_message(r, {0x00, 0x02, 0x02, 0x00, 0x02, 0x03, 0x0E, 0x00, 0x06, 'a', 0xFD, 0xFF, 0x06, 'b'}));
  ASSERT_TRUE(tags.has_value()) << tags.error().message;
  // 0E is 0C plus the bit 02, which gives each element a flag of its own. A null element still
  // takes its place in the list, as an empty text, because std::string has no null.
  EXPECT_EQ(tags->tags, (std::vector<std::string>{"a", "", "b"}));
}

// A node sending a fifth Value case (a payload struct of its own, with a
// union field inside) and a second attribute referring back to the same value:
// both are held, and what this node writes again reads back the same.
TEST(NodeIdentityPayload, AttributeWithAnUndeclaredCaseIsHeldAndPassedOn) {
  // Only the typeid of this empty type is used, as a key for the registry; the fields registered
  // for it are written by hand below.
  struct SpanValue {};
  Registry peer = identity_registry();
  ASSERT_TRUE(peer.add(typeid(SpanValue), "peer::SpanValue", "velid.SpanValue", 30,
                       {{"seconds", -1, FieldType{tid::varint64, false, false, {}}},
                        {"unit", -1, FieldType{tid::union_, false, false, {}}}})
                  .has_value());
  WriteContext w(peer);
  w.out().u8(0x01);
  w.out().u8(0xFF);
  ASSERT_TRUE(w.struct_type_info(typeid(NodeIdentity), NodeIdentity::kCppName).has_value());
  w.out().var_u32(3);
  w.out().u8(0x08);
  ASSERT_TRUE(w.struct_type_info(typeid(Attr), Attr::kCppName).has_value());
  ASSERT_TRUE(Attr::write_fields(Attr{"cores", Value{IntValue{8}}}, w).has_value());  // reference 0
  (void)w.out().text("span");
  w.out().u8(0xFF);
  // Int is case 0 and Bool is case 2, so 4 is the fifth case, one that Value does not declare.
  w.out().var_u32(4);
  w.out().u8(0x00);
  // The 00 flag above was written by hand, so the count must be moved on by hand too. The text
  // nested in the payload then gets number 2, as a reader counting along would give it.
  w.next_ref();  // reference 1
  ASSERT_TRUE(w.struct_type_info(typeid(SpanValue), "peer::SpanValue").has_value());
  w.out().var_i64(90);
  // No flag comes before this union, as the field unit is declared not nullable.
  ASSERT_TRUE(Value::write_fields(Value{TextValue{"s"}}, w).has_value());  // reference 2
  (void)w.out().text("again");
  w.out().u8(0xFF);
  w.out().var_u32(4);
  // FE refers back to an earlier payload, and the number after it, 1, is that of the SpanValue; 0
  // went to the Int payload. Neither type info nor fields follow.
  w.out().u8(0xFE);
  w.out().var_u32(1);
  // The other fields in wire order: node_id, an empty node_name, no roles, the status and no tags.
  for (const char* t : {"n", ""}) (void)w.out().text(t);
  w.out().var_u32(0);
  (void)w.out().text("ready");
  w.out().var_u32(0);

  Registry r = identity_registry();
  auto first = decode<NodeIdentity>(r, w.out().bytes());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->attributes.size(), 3u);
  EXPECT_EQ(first->attributes[0].value, Value{IntValue{8}});
  // std::get throws unless the attribute holds Undeclared, so getting past this line shows that
  // the case was kept.
  const auto& held = std::get<Undeclared>(first->attributes[1].value->alt);
  EXPECT_EQ(held.case_number, 4u);
  EXPECT_EQ(held.type_id, tid::named_compatible_struct);
  const auto& again = std::get<Undeclared>(first->attributes[2].value->alt);
  // A back reference brings no type of its own, hence 0, yet its value is the one already held.
  EXPECT_EQ(again.type_id, 0u);
  EXPECT_EQ(again.value, held.value);
  EXPECT_EQ(first->status, "ready");

  auto written = encode(r, *first);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  auto second = decode<NodeIdentity>(r, *written);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, *first);
  // Writing what was read back gives the same bytes again, so another pass through such a node
  // changes nothing.
  EXPECT_EQ(encode(r, *second), written);
  // A node that has the type registered reads what this node wrote as well.
  auto at_peer = decode<NodeIdentity>(peer, *written);
  ASSERT_TRUE(at_peer.has_value()) << at_peer.error().message;
  // The peer has SpanValue registered, but case 4 is no declared case of Value there either. It
  // holds the attributes as Undeclared too, which is why the two compare equal.
  EXPECT_EQ(*at_peer, *first);
}

// A hostile message: about a megabyte announcing 1,065,536
// attributes of a layout without fields (they take no bytes). The list may
// take no more memory than it is charged.
TEST(NodeIdentityPayload, ListStorageStaysWithinItsCharge) {
  Registry r = identity_registry();
  for (const uint32_t announced : {1000u, 1'065'536u}) {
    // node_id gets one byte of filler for each attribute past 65,536: 1,000,000 bytes for
    // 1,065,536 attributes and none for 1,000.
    const std::size_t text_bytes = announced > 65'536 ? announced - 65'536 : 0;
    WriteContext w(r);
    w.out().u8(0x01);
    w.out().u8(0xFF);
    ASSERT_TRUE(w.struct_type_info(typeid(NodeIdentity), NodeIdentity::kCppName).has_value());
    w.out().var_u32(announced);
    w.out().u8(0x08);
    w.out().var_u32(30);
    w.out().var_u32(1 << 1);
    write_def(w.out(), TypeDef{"velid", "Attr", {}});
    (void)w.out().text(std::string(text_bytes, 'x'));  // node_id
    (void)w.out().text("");
    w.out().var_u32(0);
    (void)w.out().text("");
    w.out().var_u32(0);
    const Bytes bytes = w.out().bytes();

    ReadContext ctx(r, bytes);
    // Reads in steps and not through decode, because the context is needed afterwards for
    // memory_charged. The two bytes skipped are the header and the root flag; the type info has to
    // be read next, as it tells read_struct_body which layout the body has.
    ASSERT_TRUE(ctx.in().skip(2).has_value());
    auto info = ctx.struct_type_info(r.find(typeid(NodeIdentity)));
    ASSERT_TRUE(info.has_value()) << info.error().message;
    NodeIdentity got;
    auto ok = read_struct_body(ctx, **info, got);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    ASSERT_EQ(got.attributes.size(), announced);
    // Compares capacity and not size: a vector that grows step by step can reserve more room than
    // its elements use, and that room must be paid for as well.
    EXPECT_LE(got.attributes.capacity() * sizeof(Attr), ctx.memory_charged()) << announced;
    EXPECT_LE(ctx.memory_charged(), r.limits().max_graph_memory_bytes);
  }
}

TEST(NodeIdentityPayload, ConvertedFields) {
  Registry r = identity_registry();
  // Builds a message whose definition has just the given fields, so each call sends one field
  // alone through matching and conversion. In the number case below, 0x54 is 84, the zigzag form
  // of 42.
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
  // Any flag but null is followed by the list, as for the Attr value flag.
  EXPECT_EQ(message({{"tags", -1, nullable_list}}, {0x05, 0x01, 0x0C, 0x06, 'x'})->tags, std::vector<std::string>{"x"});
  // A list that declares no element type cannot be read.
  auto bare = message({{"tags", -1, FieldType{tid::list, false, false, {}}}}, {0x00});
  // The list sent is empty and is refused all the same: what counts is the declaration, not
  // whether an element has to be read.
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
  // The same for Attr, with value as its single field; the name stays empty.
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
  // 23 is the kind of a named union, 00 the Int case, and FD a null payload, which again gives the
  // default.
  EXPECT_EQ(named->value, Value{IntValue{}});
  auto wrong = message(FieldType{tid::named_union, false, false, {}}, {0x22, 0x00, 0xFD});
  ASSERT_FALSE(wrong.has_value());
  // 22 is the kind of a typed union, so the case number after it is not looked at.
  EXPECT_EQ(wrong.error().message, "compatible field 'value': Type mismatch: local named_union vs remote typed_union");
  auto back_ref = message(FieldType{tid::named_union, true, false, {}}, {0xFE});
  // This field may be null, so a flag is read first, and here a back reference is refused instead
  // of being taken for a value.
  EXPECT_EQ(back_ref.error().message, "compatible field 'value': Invalid ref, enum type is not a ref");
  auto scalar = message(FieldType{tid::varint64, false, false, {}}, {0x00});
  ASSERT_FALSE(scalar.has_value());
  // A number can turn into a text, as status does above, but not into a union.
  EXPECT_EQ(scalar.error().kind, ErrorKind::type_error);
}

TEST(NodeIdentityPayload, FieldListNeedsAttrRegistered) {
  Registry r;
  // The element type of attributes comes from the registration of Attr, so an empty registry
  // cannot give the list, and Attr has to be registered before NodeIdentity.
  auto fields = NodeIdentity::field_list(r);
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().kind, ErrorKind::type_error);
  Registry full = identity_registry();
  const auto* reg = full.find(typeid(NodeIdentity));
  ASSERT_NE(reg, nullptr);
  std::vector<std::string> names;
  names.reserve(reg->def.fields.size());
  for (const auto& f : reg->def.fields) names.push_back(f.name);
  // This is the wire order on which the raw field bytes in the tests above depend. A change here
  // changes every message.
  EXPECT_EQ(names, (std::vector<std::string>{"attributes", "node_id", "node_name", "roles", "status", "tags"}));
  EXPECT_EQ(reg->def.fields[0].type.generics.at(0).type_id, 30u);
}

}  // namespace
}  // namespace platform::serial::baseline
