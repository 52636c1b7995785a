/*
 * Pins the exact bytes of the topology payloads and checks how they are read back, both from a
 * matching sender and from one with a different definition. Byte tests use body, which yields the
 * fields alone, while round trips go through encode and decode with the full message.
 * Compatibility tests use decode_remote, which puts a handmade definition in front of handmade
 * field bytes. A fresh registry is built in each test, so no state passes between them.
 */
#include "platform/serial/baseline/topology.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/serial/message.h"

namespace platform::serial::baseline {
namespace {

using Bytes = std::vector<uint8_t>;

// ClusterView and PeerView are not named here: the two list registrations bring them in, and the
// tests that encode those types directly depend on that.
Registry topology_registry() {
  Registry r;
  for (auto reg : {register_peer_list, register_peer_query, register_cluster_list, register_separated_query,
                   register_separated_verdict}) {
    EXPECT_TRUE(reg(r).has_value());
  }
  return r;
}

// Calls write_fields directly, so the result has no message header or type information and byte 0
// belongs to the first field.
template <typename T>
Bytes body(const Registry& r, const T& v) {
  WriteContext ctx(r);
  EXPECT_TRUE(T::write_fields(v, ctx).has_value());
  return ctx.out().bytes();
}

// Builds a type without element types; a list needs its element as the last member and is spelled
// out where used.
FieldType ft(uint32_t kind, bool nullable = false) { return FieldType{kind, nullable, false, {}}; }

// A message whose root carries the given remote definition, then the fields.
template <typename T>
Result<T> decode_remote(const Registry& r, const TypeDef& remote, const std::function<void(ByteWriter&)>& fields) {
  // The header is written by hand because encode would send the local definition, while these
  // tests need one that differs.
  WriteContext w(r);
  auto& out = w.out();
  out.u8(0x01);
  out.u8(0xFF);
  out.var_u32(30);
  out.var_u32(0);
  write_def(out, remote);
  // The callback must write values in the order and with the types that remote declares, as
  // nothing here checks that the two agree.
  fields(out);
  return decode<T>(r, out.bytes());
}

TEST(PeerViewPayload, GoldenBodies) {
  Registry r = topology_registry();
  // All defaults take 15 bytes, one per field. The three closing 2s are empty texts.
  EXPECT_EQ(body(r, PeerView{}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2}));
  PeerView v;
  v.direct = v.is_connected = true;
  v.rtt_us = 1500;
  v.samples = 30;
  v.level = 2;
  v.node_id = "ab";
  // Signed varints double positive numbers: 1500 becomes 3000, which is 23 * 128 + 56, hence 0xB8
  // 0x17. Likewise 30 becomes 0x3C and level 2 becomes 0x04. Text starts with four times its
  // length plus 2, so "ab" starts with 0x0A.
  EXPECT_EQ(body(r, v), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xB8, 0x17, 0x3C, 0x00, 0x00, 0x04, 0x00, 0x02, 0x0A,
                               'a', 'b', 0x02}));
  PeerView small;
  small.rtt_us = -1;
  // rtt_us sits at offset 6, after six one-byte fields. As -1 also takes a single byte, level
  // stays at offset 10 for the next check.
  EXPECT_EQ(body(r, small)[6], 0x01);
  small.level = 3;
  EXPECT_EQ(body(r, small)[10], 0x06);
  for (const PeerView& x : {PeerView{}, v}) {
    auto back = decode<PeerView>(r, *encode(r, x));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, x);
  }
}

TEST(PeerViewPayload, PlainReadsAndTruncation) {
  Registry r = topology_registry();
  Bytes b = body(r, PeerView{});
  b[0] = 2;  // a direct byte other than 1 reads as false
  ReadContext ctx(r, b);
  PeerView out;
  ASSERT_TRUE(PeerView::read_fields(ctx, out).has_value());
  EXPECT_FALSE(out.direct);
  const Bytes whole = *encode(r, PeerView{.node_id = "ab"});
  // Every proper prefix from one byte up must fail, including the one that lacks only the last
  // byte.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    auto got = decode<PeerView>(r, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_FALSE(got.has_value()) << cut;
  }
}

TEST(PeerViewPayload, CompatibleReadsByName) {
  Registry r = topology_registry();
  // No fields at all: every field at its missing value.
  auto none = decode_remote<PeerView>(r, TypeDef{"velid", "PeerView", {}}, [](ByteWriter&) {});
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, PeerView{});
  // Reordered, without relay_url, an unknown field and one with a tag id skipped.
  const TypeDef remote{"velid",
                       "PeerView",
                       {{"nodeId", -1, ft(tid::string)},
                        {"extra", -1, ft(tid::varint64)},
                        {"level", 7, ft(tid::varint32)},
                        {"rtt_us", -1, ft(tid::varint64)},
                        {"level", -1, ft(tid::varint64)}}};
  // Five values for five remote fields, in the remote order. 99 belongs to the unknown field and 4
  // to the tagged level; both must be consumed for the later values to line up.
  auto got = decode_remote<PeerView>(r, remote, [](ByteWriter& out) {
    (void)out.text("peer");
    out.var_i64(99);
    out.var_i32(4);
    out.var_i64(1500);
    out.var_i64(3);
  });
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The remote name was nodeId, so matching bridges camel case and snake case.
  EXPECT_EQ(got->node_id, "peer");
  EXPECT_EQ(got->rtt_us, 1500);
  EXPECT_EQ(got->level, 3);  // converted from varint64; the tagged field matched nothing
  EXPECT_EQ(got->relay_url, "");
  // 2^40 fits the remote varint64 but not the 32-bit level. The read has to fail instead of
  // cutting the value down.
  auto far = decode_remote<PeerView>(r, TypeDef{"velid", "PeerView", {{"level", -1, ft(tid::varint64)}}},
                                     [](ByteWriter& out) { out.var_i64(int64_t{1} << 40); });
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message,
            "compatible field 'level': compatible scalar conversion from remote type 7 to local type 5 failed: "
            "integer value is out of range");
}

TEST(TopologyQueries, GoldenBodiesAndVerdicts) {
  Registry r = topology_registry();
  // Three characters give 3 * 4 + 2 = 0x0E; an empty text is the lone byte 0x02.
  EXPECT_EQ(body(r, PeerQuery{"abc"}), (Bytes{0x0E, 'a', 'b', 'c'}));
  EXPECT_EQ(body(r, SeparatedQuery{"a", ""}), (Bytes{0x06, 'a', 0x02}));
  // The mapping sends n to 2n and a negative n to -2n - 1. So 64 becomes 128, the first value
  // needing two bytes, and INT32_MIN becomes 0xFFFFFFFF, which needs all five.
  const std::pair<int32_t, Bytes> verdicts[] = {
      {-1, {0x01}}, {0, {0x00}}, {64, {0x80, 0x01}}, {INT32_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}};
  for (const auto& [v, bytes] : verdicts) {
    EXPECT_EQ(body(r, SeparatedVerdict{v}), bytes) << v;
    EXPECT_EQ(decode<SeparatedVerdict>(r, *encode(r, SeparatedVerdict{v}))->verdict, v);
  }
  EXPECT_EQ(*decode<SeparatedQuery>(r, *encode(r, SeparatedQuery{"a", ""})), (SeparatedQuery{"a", ""}));
}

TEST(TopologyQueries, CompatibleReads) {
  Registry r = topology_registry();
  EXPECT_EQ(*decode_remote<SeparatedQuery>(r, TypeDef{"velid", "SeparatedQuery", {}}, [](ByteWriter&) {}),
            SeparatedQuery{});
  EXPECT_EQ(decode_remote<SeparatedVerdict>(r, TypeDef{"velid", "SeparatedVerdict", {}}, [](ByteWriter&) {})->verdict,
            0);
  // Both fields are strings, so a reader going by position would swap them unnoticed; the result
  // shows that names decide.
  auto swapped = decode_remote<SeparatedQuery>(
      r, TypeDef{"velid", "SeparatedQuery", {{"node_b", -1, ft(tid::string)}, {"node_a", -1, ft(tid::string)}}},
      [](ByteWriter& out) {
        (void)out.text("b");
        (void)out.text("a");
      });
  EXPECT_EQ(*swapped, (SeparatedQuery{"a", "b"}));
  auto extra = decode_remote<PeerQuery>(
      r, TypeDef{"velid", "PeerQuery", {{"x", -1, ft(tid::boolean)}, {"node_id", -1, ft(tid::string)}}},
      [](ByteWriter& out) {
        // The unknown boolean takes exactly one byte. Skipping any other amount would spoil
        // node_id behind it.
        out.u8(1);
        (void)out.text("n");
      });
  EXPECT_EQ(extra->node_id, "n");
  auto twice = decode_remote<PeerQuery>(
      r, TypeDef{"velid", "PeerQuery", {{"node_id", -1, ft(tid::string)}, {"node_id", -1, ft(tid::string)}}},
      [](ByteWriter&) {});
  EXPECT_FALSE(twice.has_value());
  const TypeDef int64_verdict{"velid", "SeparatedVerdict", {{"verdict", -1, ft(tid::int64)}}};
  // Writes a fixed-width 64-bit integer, lowest byte first. The cast to unsigned comes before the
  // shift, so -1 yields eight 0xFF bytes.
  auto fixed = [](int64_t v) {
    return [v](ByteWriter& out) {
      for (int i = 0; i < 8; ++i) out.u8(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    };
  };
  EXPECT_EQ(decode_remote<SeparatedVerdict>(r, int64_verdict, fixed(-1))->verdict, -1);
  // 2147483648 is INT32_MAX + 1, the smallest positive value that no longer fits the verdict.
  auto big = decode_remote<SeparatedVerdict>(r, int64_verdict, fixed(2147483648));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message,
            "compatible field 'verdict': compatible scalar conversion from remote type 6 to local type 5 failed: "
            "integer value is out of range");
  // 0xFD marks null. The remote field is nullable and the local one is not, so null turns into the
  // default 0.
  auto null_verdict = decode_remote<SeparatedVerdict>(
      r, TypeDef{"velid", "SeparatedVerdict", {{"verdict", -1, ft(tid::varint32, true)}}},
      [](ByteWriter& out) { out.u8(0xFD); });
  EXPECT_EQ(null_verdict->verdict, 0);
}

TEST(ClusterPayloads, GoldenBodies) {
  Registry r = topology_registry();
  EXPECT_EQ(body(r, ClusterList{}), (Bytes{0x00}));
  EXPECT_EQ(body(r, ClusterView{}), (Bytes{0x02, 0x00, 0x00}));
  // Traced: 0x0A 'a' 'b' is bridge, 0x01 the member count, 0x0C one byte ahead of the elements,
  // 0x06 'c' the member, and 0x00 the empty witnesses. An empty list is its count alone.
  EXPECT_EQ(body(r, ClusterView{{"c"}, "ab", {}}), (Bytes{0x0A, 'a', 'b', 0x01, 0x0C, 0x06, 'c', 0x00}));
  const Bytes two = body(r, PeerList{{PeerView{}, PeerView{}}});
  ASSERT_GE(two.size(), 3U);
  EXPECT_EQ(two[0], 0x02);
  EXPECT_EQ(two[1], 0x08);
  EXPECT_EQ(two[2], 30);  // PeerView's type information once, then the two bodies back to back
  const Bytes zero = body(r, PeerView{});
  // A default body is 15 bytes, so the last 30 bytes are the two bodies with nothing between them.
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), two.end() - 30));
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), two.end() - 15));
  // Covers an empty list as well as an empty cluster inside a filled one.
  for (const ClusterList& list : {ClusterList{}, ClusterList{{ClusterView{{"a", "b"}, "a", {"a"}}, ClusterView{}}}}) {
    EXPECT_EQ(*decode<ClusterList>(r, *encode(r, list)), list);
  }
  PeerList peers{{PeerView{.node_id = "x", .level = 4}, PeerView{.node_id = "y"}}};
  EXPECT_EQ(*decode<PeerList>(r, *encode(r, peers)), peers);
}

TEST(ClusterPayloads, CompatibleClusterView) {
  Registry r = topology_registry();
  const FieldType texts{tid::list, false, false, {ft(tid::string)}};
  auto got = decode_remote<ClusterView>(
      r,
      TypeDef{"velid",
              "ClusterView",
              {{"bridge", -1, ft(tid::boolean)}, {"x", -1, ft(tid::string)}, {"members", -1, texts}}},
      [](ByteWriter& out) {
        // The boolean bridge is converted to the text "true", and x is skipped. The remote has no
        // witnesses, so that list stays empty.
        out.u8(1);
        (void)out.text("skipped");
        // The same list layout as in the golden body: count, 0x0C, then the text.
        out.var_u32(1);
        out.u8(0x0C);
        (void)out.text("m");
      });
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (ClusterView{{"m"}, "true", {}}));
  // A null list from the sender is read as an empty one, not as an error.
  auto null_members = decode_remote<ClusterView>(
      r, TypeDef{"velid", "ClusterView", {{"members", -1, FieldType{tid::list, true, false, {ft(tid::string)}}}}},
      [](ByteWriter& out) { out.u8(0xFD); });
  ASSERT_TRUE(null_members.has_value()) << null_members.error().message;
  EXPECT_TRUE(null_members->members.empty());
  auto digits = decode_remote<ClusterView>(r, TypeDef{"velid", "ClusterView", {{"bridge", -1, ft(tid::varint64)}}},
                                           [](ByteWriter& out) { out.var_i64(-12); });
  EXPECT_EQ(digits->bridge, "-12");
}

// Uses a bare registry on purpose, since topology_registry would bring PeerView in. The message
// must name the missing element by its kCppName; the rest of the wording is left open.
TEST(ClusterPayloads, ListFieldWithoutItsElementRegistered) {
  Registry r;
  auto fields = PeerList::field_list(r);
  ASSERT_FALSE(fields.has_value());
  EXPECT_NE(fields.error().message.find("velid::rpc::baseline::PeerView"), std::string::npos);
}

}  // namespace
}  // namespace platform::serial::baseline
