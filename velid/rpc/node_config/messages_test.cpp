/*
 * Checks the node config messages in three ways: the order and bytes of their fields, round trips
 * through encode and decode, and reads of data from a sender whose type differs from the local
 * one. Each test builds its own registries from a payload type, so no state passes between tests.
 * For the third way a message is written by hand, with the sender's type definition ahead of its
 * values, and decoded into the local struct. Accepted reads are compared by value, while refused
 * reads must return an error, in most cases one that names the field.
 */
#include "velid/rpc/node_config/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "platform/serial/baseline/value.h"
#include "platform/serial/message.h"

namespace velid::rpc::node_config {
namespace {

using Bytes = std::vector<std::uint8_t>;
using serial::FieldType;
using serial::TypeDef;
namespace tid = serial::tid;

// Registering one payload type also brings in the types it depends on, so a test names only the
// outermost message. Turning the builder into a registry consumes it, so registration has to come
// first.
serial::Registry registry_of(const contract::PayloadType& type) {
  contract::PayloadRegistry r;
  r.register_payload(type);
  return std::move(r).into_xser();
}

// Generics would hold element types, as for a list; a plain string or integer leaves them empty.
FieldType ft(std::uint32_t kind, std::vector<FieldType> generics = {}) {
  return FieldType{kind, false, false, std::move(generics)};
}

// Plays a sender whose version of T has the fields in remote. The header and definition are
// written by hand because encode would describe the local type instead. The callback writes bare
// values with no names, so it must write them in the order remote lists them and with the encoding
// each declares; otherwise the reader would take one field's bytes for another's.
template <typename T>
serial::Result<T> decode_remote(const serial::Registry& r, const TypeDef& remote,
                                const std::function<void(serial::ByteWriter&)>& fields) {
  serial::WriteContext w(r);
  auto& out = w.out();
  out.u8(0x01);
  // Marks the root as present; a null root carries 0xFD here and has no fields after it.
  out.u8(0xFF);
  out.var_u32(30);
  out.var_u32(0);
  serial::write_def(out, remote);
  fields(out);
  return serial::decode<T>(r, out.bytes());
}

// Copies the names in list order without sorting, so a comparison fails if the wire order changes.
// The copies also outlive the temporary field list that callers pass in.
std::vector<std::string> names(const std::vector<serial::FieldInfo>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

TEST(NodeConfigMessagesTest, WireOrderDiffersFromDeclaredOrder) {
  auto set = registry_of(set_request_type());
  auto ack = registry_of(ack_type());
  EXPECT_EQ(names(*NodeConfigSetRequest::field_list(set)),
            (std::vector<std::string>{"expected_generation", "attributes", "name", "sections", "tags"}));
  EXPECT_EQ(names(*NodeConfigAck::field_list(ack)),
            (std::vector<std::string>{"complete", "applied_generation", "generation", "outstanding"}));
  EXPECT_EQ(names(*NodeConfigOutstanding::field_list(ack)), (std::vector<std::string>{"detail", "part", "state"}));
  // The list of sections needs the section registered in the same instance.
  serial::Registry bare;
  EXPECT_FALSE(NodeConfigSetRequest::field_list(bare));

  // Calling write_fields directly leaves out the root header, so the buffer holds field bytes
  // only. Signed integers are zigzag encoded, which doubles values of zero or more: 4 becomes 0x08
  // and 5 becomes 0x0A. The two generations differ on purpose, because equal values would hide a
  // swap of the two fields.
  serial::WriteContext ctx(ack);
  NodeConfigAck a{.complete = true, .generation = 5, .applied_generation = 4};
  ASSERT_TRUE(NodeConfigAck::write_fields(a, ctx));
  EXPECT_EQ(ctx.out().bytes(), (Bytes{0x01, 0x08, 0x0A, 0x00}));  // complete, applied 4, generation 5, no parts
}

TEST(NodeConfigMessagesTest, RoundTrips) {
  auto set = registry_of(set_request_type());
  NodeConfigSetRequest req;
  req.expected_generation = 4;
  req.name = "edge-1";
  req.tags = {"west", "gpu"};
  req.attributes.push_back({"rack", serial::baseline::Value{serial::baseline::IntValue{7}}});
  // The outer braces build the SectionItem and the inner ones its SectionOverride base, which
  // holds the data.
  req.sections.push_back({{"connect", R"({"timeout_ms":5})"}});
  auto back = serial::decode<NodeConfigSetRequest>(set, *serial::encode(set, req));
  ASSERT_TRUE(back) << back.error().message;
  // The defaulted comparison covers every field, including the order of list elements, so a field
  // dropped by either the writer or the reader shows up here, provided its value is not the
  // default.
  EXPECT_EQ(*back, req);

  auto ack = registry_of(ack_type());
  NodeConfigAck a{.complete = false, .generation = 5, .applied_generation = 4};
  a.outstanding.push_back({"record", "pending", "generation 5 is stored but not yet applied"});
  auto ack_back = serial::decode<NodeConfigAck>(ack, *serial::encode(ack, a));
  ASSERT_TRUE(ack_back) << ack_back.error().message;
  EXPECT_EQ(*ack_back, a);

  auto clear = registry_of(clear_request_type());
  // A null root is not an error: decoding succeeds and yields a message with default values.
  auto null_root = serial::decode<NodeConfigClearRequest>(clear, Bytes{0x01, 0xFD});
  ASSERT_TRUE(null_root) << null_root.error().message;
  EXPECT_EQ(null_root->expected_generation, 0);
}

TEST(NodeConfigMessagesTest, CompatibleReads) {
  auto set = registry_of(set_request_type());
  // No tags field, an unknown field skipped, and a narrower integer converted.
  auto got = decode_remote<NodeConfigSetRequest>(set,
                                                 TypeDef{"velid",
                                                         "NodeConfigSetRequest",
                                                         {{"expected_generation", -1, ft(tid::varint32)},
                                                          {"extra", -1, ft(tid::string)},
                                                          {"name", -1, ft(tid::string)}}},
                                                 [](serial::ByteWriter& out) {
                                                   // Each write matches the type declared above it: 3
                                                   // as a 32-bit varint, which the reader widens to the
                                                   // local 64-bit field. The text for "extra" still has
                                                   // to be consumed, or "name" would be read from the
                                                   // wrong position.
                                                   out.var_i32(3);
                                                   (void)out.text("skip me");
                                                   (void)out.text("n");
                                                 });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->expected_generation, 3);
  EXPECT_EQ(got->name, "n");
  EXPECT_TRUE(got->tags.empty());

  // "tags" sent as a string (21) where a list (22) is declared: the matching refuses it.
  auto tags = decode_remote<NodeConfigSetRequest>(
      set, TypeDef{"velid", "NodeConfigSetRequest", {{"tags", -1, ft(tid::string)}}},
      [](serial::ByteWriter& out) { (void)out.text("a"); });
  ASSERT_FALSE(tags);
  // Searching backwards from position 0 can only match at the start, so this tests a prefix and
  // leaves the rest of the wording free.
  EXPECT_EQ(tags.error().message.rfind("Cannot read remote field tags as local field tags", 0), 0U)
      << tags.error().message;

  // An unsigned generation above the signed range is refused.
  auto ack_req = registry_of(ack_request_type());
  // The largest unsigned value is 2^64 - 1, while the local field ends at 2^63 - 1. The error
  // begins differently from the one for "tags" above, where the types themselves did not match.
  auto big = decode_remote<NodeConfigAckRequest>(
      ack_req, TypeDef{"velid", "NodeConfigAckRequest", {{"generation", -1, ft(tid::var_uint64)}}},
      [](serial::ByteWriter& out) { out.var_u64(std::numeric_limits<std::uint64_t>::max()); });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message.rfind("compatible field 'generation': ", 0), 0U) << big.error().message;

  // The acknowledgement's complete byte: only 1 is true.
  auto ack = registry_of(ack_type());
  const Bytes two{0x02, 0x00, 0x00, 0x00};
  serial::ReadContext ctx(ack, two);
  // Starts as true so that the false result must come from the read and not from the member's
  // default.
  NodeConfigAck a{.complete = true};
  ASSERT_TRUE(NodeConfigAck::read_fields(ctx, a));
  EXPECT_FALSE(a.complete);
}

TEST(NodeConfigMessagesTest, EffectiveSettingValueFlag) {
  auto r = registry_of(setting_type());
  EXPECT_EQ(names(*EffectiveSetting::field_list(r)), (std::vector<std::string>{"key", "source", "value"}));
  serial::WriteContext ctx(r);
  ASSERT_TRUE(EffectiveSetting::write_fields({.key = "k", .source = "default"}, ctx));
  const Bytes absent = ctx.out().bytes();
  ASSERT_FALSE(absent.empty());
  // "value" is last in wire order, so with no value set the final byte is its absent flag.
  EXPECT_EQ(absent.back(), 0xFD);

  EffectiveSetting with{.key = "identity.clock_leeway_secs",
                        .value = serial::baseline::Value{serial::baseline::IntValue{60}},
                        .source = "default"};
  // Covers both forms of the optional: the first setting has no value, and the second carries an
  // integer in the union.
  for (const auto& v : {EffectiveSetting{.key = "x"}, with}) {
    auto back = serial::decode<EffectiveSetting>(r, *serial::encode(r, v));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, v);
  }

  // A sender declaring "value" as a text cannot be read into the union.
  auto text =
      decode_remote<EffectiveSetting>(r, TypeDef{"velid", "NodeConfigSetting", {{"value", -1, ft(tid::string)}}},
                                      [](serial::ByteWriter& out) { (void)out.text("5"); });
  // The text "5" looks like a number, but it is not parsed into the union's integer.
  EXPECT_FALSE(text);
}

TEST(NodeConfigMessagesTest, ViewRoundTripAndOrder) {
  auto r = registry_of(view_type());
  auto fields = NodeConfigView::field_list(r);
  ASSERT_TRUE(fields);
  EXPECT_EQ(names(*fields),
            (std::vector<std::string>{"applied_generation", "changed_at_ms", "generation", "attributes", "change",
                                      "changed_by", "ignored_sections", "locked_sections", "name", "node_id",
                                      "overridable_sections", "sections", "settings", "tags"}));
  // Designated initialisers have to follow the order in which the struct declares its fields, not
  // the wire order checked above.
  NodeConfigView v{.node_id = "n1",
                   .generation = 5,
                   .applied_generation = 5,
                   .change = "set",
                   .changed_by = "p",
                   .changed_at_ms = 17,
                   .name = "edge",
                   .tags = {"a"}};
  v.attributes.push_back({"rack", serial::baseline::Value{serial::baseline::TextValue{"r1"}}});
  v.sections.push_back({{"connect", "{}"}});
  // Leaves the value unset, so an absent optional is also tested inside a list element.
  v.settings.push_back({.key = "identity.clock_leeway_secs", .source = "default"});
  // ignored_sections stays empty, so the round trip also covers a list without elements.
  v.overridable_sections = {"identity", "connect", "expose.routes", "expose.origin_push"};
  v.locked_sections = {"connect"};
  auto back = serial::decode<NodeConfigView>(r, *serial::encode(r, v));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, v);

  // A sender with only some fields, one of them narrower.
  auto part = decode_remote<NodeConfigView>(
      r, TypeDef{"velid", "NodeConfigView", {{"generation", -1, ft(tid::varint32)}, {"node_id", -1, ft(tid::string)}}},
      [](serial::ByteWriter& out) {
        // Written as 32 bits to match the sender's definition, then widened into the 64-bit
        // generation.
        out.var_i32(9);
        (void)out.text("n2");
      });
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->generation, 9);
  EXPECT_EQ(part->node_id, "n2");
  // Fields the sender did not declare keep their defaults, so the list is empty and the read still
  // succeeds.
  EXPECT_TRUE(part->tags.empty());
}

// Views from callers whose view type differs: an integer name becomes its
// text, a generation beyond the signed range and a tag list sent as one text
// are refused, naming the field.
TEST(NodeConfigMessagesTest, ViewFromOtherSenders) {
  auto r = registry_of(view_type());
  // Here the types differ but can be converted: the integer 42 arrives as the text "42".
  auto named = decode_remote<NodeConfigView>(r, TypeDef{"velid", "NodeConfigView", {{"name", -1, ft(tid::varint64)}}},
                                             [](serial::ByteWriter& out) { out.var_i64(42); });
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->name, "42");

  auto big = decode_remote<NodeConfigView>(
      r, TypeDef{"velid", "NodeConfigView", {{"generation", -1, ft(tid::var_uint64)}}},
      [](serial::ByteWriter& out) { out.var_u64(std::numeric_limits<std::uint64_t>::max()); });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message.rfind("compatible field 'generation': ", 0), 0U) << big.error().message;

  auto tags = decode_remote<NodeConfigView>(r, TypeDef{"velid", "NodeConfigView", {{"tags", -1, ft(tid::string)}}},
                                            [](serial::ByteWriter& out) { (void)out.text("a"); });
  ASSERT_FALSE(tags);
  // Looser than a prefix check: the field's name may appear anywhere in the message.
  EXPECT_NE(tags.error().message.find("tags"), std::string::npos) << tags.error().message;
}

}  // namespace
}  // namespace velid::rpc::node_config
