// Topology keys and records: the key table, a pinned encoding, what other
// writers send (wider integers, a text where bytes belong, extra fields,
// another record) and decoding on many threads.
#include "velid-transport-core/topology/records/records.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/hex.h"
#include "velid-transport-core/topology/records/keys.h"
#include "velid-transport-core/xlang/xlang.h"

namespace velid_transport_core::topology::records {
namespace {

// The digits are letters, so the key table can turn one to upper case and get a name that differs
// in case alone.
constexpr std::string_view kNodeHex = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kPeerHex = "000000000000000000000000000000000000000000000000000000000000000f";

// A record as another writer declares it: its own fields, written in order.
template <int N>
struct Remote {
  // Set at run time by remote_bytes, hence not constexpr like the name of a real record. N gives
  // each writer type its own copy of both statics, so two types with different N never overwrite
  // each other.
  static std::string_view kName;
  static constexpr std::string_view kCppName = "test::Remote";
  static std::vector<ser::FieldInfo> fields;
  std::function<void(ser::WriteContext&)> body;

  static ser::Result<std::vector<ser::FieldInfo>> field_list(const ser::Registry&) { return fields; }
  // Nothing checks the body against the declared fields: it must write one value per field, in the
  // order of the list and in the declared type, or the reader misreads what follows.
  static ser::Result<void> write_fields(const Remote& v, ser::WriteContext& ctx) {
    v.body(ctx);
    return {};
  }
  // These types are encoded and never decoded here, so the two readers are stubs that leave the
  // target untouched.
  static ser::Result<void> read_fields(ser::ReadContext&, Remote&) { return {}; }
  static ser::Result<void> read_compatible(ser::ReadContext&, const ser::Resolved&, Remote&) { return {}; }
};
template <int N>
std::string_view Remote<N>::kName;
template <int N>
std::vector<ser::FieldInfo> Remote<N>::fields;

// The two flags stay false and the last member empty, so the cases differ in name, id and kind
// alone.
ser::FieldInfo field(std::string name, int id, std::uint32_t kind) {
  return {std::move(name), id, {kind, false, false, {}}};
}

// Encodes one record under a borrowed name. The statics are set before registration, so that the
// type is known by this name and field list from then on. The registry is new for each call, which
// lets the same N be used again, as wide_rtt does. The name is kept as a view, so its text must
// outlive the type's use; the callers pass literals.
template <int N>
std::vector<std::uint8_t> remote_bytes(std::string_view name, const std::vector<ser::FieldInfo>& fields,
                                       std::function<void(ser::WriteContext&)> body) {
  Remote<N>::kName = name;
  Remote<N>::fields = fields;
  ser::Registry r = xlang::new_xser();
  EXPECT_TRUE(ser::register_struct<Remote<N>>(r).has_value());
  return *ser::encode(r, Remote<N>{std::move(body)});
}

// Valid except for the length of node_id, which the caller picks: 32 gives a record that decodes,
// and a refusal at another length can be put down to the id.
NetworkPosition position(std::size_t id_len) {
  return {.node_id = std::vector<std::uint8_t>(id_len, 0xAB),
          .observed_public = "203.0.113.7:4433",
          .asn = 64'500,
          .home_relay = "https://relay.example/",
          .prefix_hashes = {1, 2, 3},
          .updated_unix_ms = 1'700'000'000'000};
}

TEST(TopoKeys, ParseTable) {
  const std::string node(kNodeHex);
  const std::string peer(kPeerHex);
  struct Case {
    std::string key;
    std::optional<TopoKey> want;
  };
  std::string upper = node;
  upper[10] = 'A';
  // The first four rows parse, one for each kind of key. The others each break one thing: a
  // digit's case, 63 or 65 digits, a missing or extra segment, a trailing slash, a near-miss word,
  // the version, or a byte that is not ASCII.
  const std::vector<Case> cases = {
      {"topo/v1/" + node + "/position", Position{node}},
      {"topo/v1/" + node + "/locality", Locality{node}},
      {"topo/v1/" + node + "/rtt/" + peer, Rtt{node, peer}},
      {"topo/v1/" + node + "/lan/" + peer, Lan{node, peer}},
      {"topo/v1/" + upper + "/position", std::nullopt},
      {"topo/v1/" + node.substr(1) + "/position", std::nullopt},
      {"topo/v1/" + node + "a/position", std::nullopt},
      {"topo/v1/" + node + "/position/", std::nullopt},
      {"topo/v1/" + node + "/rtt", std::nullopt},
      {"topo/v1/" + node + "/rtt/" + peer + "/x", std::nullopt},
      {"topo/v1/" + node + "/rtt/" + peer + "/", std::nullopt},
      {"topo/v1/" + node + "/positions", std::nullopt},
      {"topo/v1/" + node + "/lan2/" + peer, std::nullopt},
      {"topo/v1/" + node + "/status", std::nullopt},
      {"topo/v2/" + node + "/position", std::nullopt},
      {"topo/v1/" + node, std::nullopt},
      {std::string("topo/v1/") + "\xff" + node.substr(1) + "/position", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key(c.key), c.want) << c.key;
  EXPECT_TRUE(is_node_hex(node));
  EXPECT_FALSE(is_node_hex(upper));
}

TEST(TopoRecords, RoundTripAndPinnedBytes) {
  const auto bytes = *ser::encode(xser(), position(32));
  EXPECT_EQ(decode_position(bytes), position(32));
  // Header, root flag, kind 30 and definition 0: "velid.topo", "NetworkPosition", six fields each with
  // its name, id and type; then the values: updated_unix_ms, asn, home_relay, node_id, observed_public,
  // prefix_hashes.
  const std::string golden =
      "01ff1e002a76656c69642e746f706f3e4e6574776f726b506f736974696f6e06"
      "3e757064617465645f756e69785f6d730c0700000e61736e060500002a686f6d"
      "655f72656c6179081500001e6e6f64655f6964022900003e6f62736572766564"
      "5f7075626c696304150000367072656669785f6861736865730a290000"
      "80a0abfef962"
      "e8ef07"
      "5a68747470733a2f2f72656c61792e6578616d706c652f"
      "20abababababababababababababababababababababababababababababababab"
      "423230332e302e3131332e373a34343333"
      "03010203";
  // The round trip would still pass if writer and reader changed together; this comparison would
  // not. Two values traced: asn 64500 is zigzagged to 129000 and sent as e8 ef 07, and the 22
  // characters of home_relay give the header 5a, which is 22 * 4 + 2.
  EXPECT_EQ(platform::crypto::hex_encode(bytes), golden);

  // The four values differ, so two fields swapped on the way would fail the comparison.
  RttEdge rtt{.rtt_us = 1500, .samples = 30, .held_since_unix_ms = 5, .measured_unix_ms = 9};
  EXPECT_EQ(decode_rtt_edge(*ser::encode(xser(), rtt)), rtt);
  // A negative time decodes like another; judging its age is left to whoever uses the record.
  LocalityRecord loc{.statement = "eu-west/a", .updated_unix_ms = -1};
  EXPECT_EQ(decode_locality(*ser::encode(xser(), loc)), loc);
  LanEdge lan{.verified_unix_ms = 77};
  EXPECT_EQ(decode_lan_edge(*ser::encode(xser(), lan)), lan);
}

TEST(TopoRecords, Refusals) {
  // One short, one long and empty. The encoder writes them all without complaint, so the length
  // rule is enforced on decoding.
  for (std::size_t len : {31U, 33U, 0U}) {
    auto v = decode_position(*ser::encode(xser(), position(len)));
    ASSERT_FALSE(v.has_value()) << len;
    EXPECT_EQ(v.error().message(), "NetworkPosition node_id must be 32 bytes");
  }
  const auto loc = *ser::encode(xser(), LocalityRecord{.statement = "x"});
  auto mismatch = decode_position(loc);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            "NetworkPosition xser decode failed: Type mismatch: local velid.topo.NetworkPosition vs remote "
            "velid.topo.LocalityRecord");
  // The statement is written after the time, so the missing last byte is its single character: the
  // length is there but the text is not.
  const std::vector<std::uint8_t> cut(loc.begin(), loc.end() - 1);
  auto truncated = decode_locality(cut);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message().rfind("LocalityRecord xser decode failed: ", 0), 0U);
  // Empty input is an error, not a record of default values.
  EXPECT_FALSE(decode_rtt_edge({}).has_value());
}

TEST(TopoRecords, OtherWriters) {
  using ser::tid::binary, ser::tid::string, ser::tid::varint32, ser::tid::varint64;
  // Declares rtt_us as a 64-bit integer where the record holds 32 bits, and leaves both times out.
  auto wide_rtt = [](std::int64_t rtt) {
    return remote_bytes<1>("velid.topo.RttEdge", {field("rtt_us", 1, varint64), field("samples", 2, varint32)},
                           [rtt](ser::WriteContext& c) {
                             c.out().var_i64(rtt);
                             c.out().var_i32(4);
                           });
  };
  auto fits = decode_rtt_edge(wide_rtt(2'000'000));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->rtt_us, 2'000'000);
  EXPECT_EQ(fits->samples, 4);
  EXPECT_EQ(fits->measured_unix_ms, 0);  // not sent
  // 2^40 does not fit in 32 bits. The error must name the field instead of handing on a truncated
  // number.
  auto too_big = decode_rtt_edge(wide_rtt(std::int64_t{1} << 40));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().message().find("compatible field 'rtt_us': "), std::string::npos)
      << too_big.error().message();

  // The node_id is a valid 32 bytes, so the text sent for prefix_hashes is what gets this refused.
  auto text_prefixes =
      remote_bytes<2>("velid.topo.NetworkPosition", {field("node_id", 1, binary), field("prefix_hashes", 5, string)},
                      [](ser::WriteContext& c) {
                        c.out().var_u32(32);
                        c.out().raw(std::vector<std::uint8_t>(32, 1));
                        (void)c.out().text("abc");
                      });
  auto refused = decode_position(text_prefixes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("prefix_hashes"), std::string::npos) << refused.error().message();

  // The unknown field sits between two known ones, so the reader has to consume its text to reach
  // the statement. The two strings are also out of name order, which shows that the reader follows
  // the order the writer declares.
  auto newer =
      remote_bytes<3>("velid.topo.LocalityRecord",
                      {field("updated_unix_ms", 2, varint64), field("zone", 3, string), field("statement", 1, string)},
                      [](ser::WriteContext& c) {
                        c.out().var_i64(42);
                        (void)c.out().text("extra");
                        (void)c.out().text("eu/1");
                      });
  auto read = decode_locality(newer);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, (LocalityRecord{.statement = "eu/1", .updated_unix_ms = 42}));
}

TEST(TopoRecords, ManyThreadsDecodeAlike) {
  // This encode has already built the shared registry, so the threads test concurrent reading of
  // it and not its first use.
  const auto bytes = *ser::encode(xser(), position(32));
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The threads just count their matches, and the one assertion comes after the join: 8
        // threads of 200 rounds make 1600.
        if (decode_position(bytes) == position(32)) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 1600);
}

}  // namespace
}  // namespace velid_transport_core::topology::records
