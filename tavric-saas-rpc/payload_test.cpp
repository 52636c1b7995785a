/*
 * Tests payload encoding, decoding and contract identity on real message types. Peer types with
 * hand-written names, field types and value bytes are encoded under a contract name, then decoded
 * as the host's own type, which exercises matching by name, skipping, conversion and rejection.
 * The helpers keep one host registry per type for the whole run, so peer definitions met in one
 * decode can be met again in a later one. The last tests check what does and does not change a
 * type's hash and bytes.
 */
#include "tavric-saas-rpc/payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavric-saas-rpc/connect_messages.h"
#include "tavric-saas-rpc/desktop_messages.h"

namespace tavric_saas_rpc {
namespace {

namespace serial = platform::serial;
namespace tid = serial::tid;
using payload::contract::PayloadRegistry;

// A peer's version of a type: any field names, types and order, written by
// hand, registered under a name of the contract in a registry of its own.
struct PeerField {
  std::string name;
  serial::FieldType type;
  // Must write exactly what `type` declares; nothing here compares the two, which lets a test send
  // malformed bytes on purpose.
  std::function<void(serial::ByteWriter&)> write;
};

// The definition lives in static members, because the serialiser reaches it through the type and
// not through an object. Each Id has its own set, so definitions under different Ids don't
// overwrite each other.
template <int Id>
struct Peer {
  static inline std::string_view kName;
  static constexpr std::string_view kCppName = "peer";
  static inline std::vector<PeerField> fields;
  // Fields go out in the order given, with no sorting, so a test can send an order that Payload
  // itself would never produce.
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry&) {
    std::vector<serial::FieldInfo> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back({f.name, -1, f.type});
    return out;
  }
  static serial::Result<void> write_fields(const Peer&, serial::WriteContext& ctx) {
    for (const auto& f : fields) f.write(ctx.out());
    return {};
  }
  // Peers are only ever encoded in these tests, so both readers are stubs that consume nothing.
  static serial::Result<void> read_fields(serial::ReadContext&, Peer&) { return {}; }
  static serial::Result<void> read_compatible(serial::ReadContext&, const serial::Resolved&, Peer&) { return {}; }
};

serial::FieldType type(std::uint32_t id, std::vector<serial::FieldType> generics = {}) {
  return {id, false, false, std::move(generics)};
}
PeerField text(std::string name, const std::string& value) {
  return {std::move(name), type(tid::string), [value](serial::ByteWriter& w) { (void)w.text(value); }};
}
// The bytes are the entire field, header included, so a test can choose the encoding bits and a
// length that doesn't match.
PeerField raw_text(std::string name, const std::vector<std::uint8_t>& bytes) {
  return {std::move(name), type(tid::string), [bytes](serial::ByteWriter& w) { w.raw(bytes); }};
}
PeerField boolean(std::string name, bool v) {
  return {std::move(name), type(tid::boolean), [v](serial::ByteWriter& w) { w.u8(v ? 1 : 0); }};
}
PeerField u64(std::string name, std::uint64_t v) {
  return {std::move(name), type(tid::var_uint64), [v](serial::ByteWriter& w) { w.var_u64(v); }};
}
PeerField bytes(std::string name, const std::vector<std::uint8_t>& v) {
  return {std::move(name), type(tid::list, {type(tid::uint8)}), [v](serial::ByteWriter& w) {
            w.var_u32(static_cast<std::uint32_t>(v.size()));
            if (v.empty()) return;
            // 0x08 for elements of one type plus 0x04 for a declared element type, the same header
            // write_value uses; an empty list again has none.
            w.u8(0x0C);
            w.raw(v);
          }};
}
// Count and bytes with no header, even when empty: the layout read_converted handles separately
// from a list.
PeerField u8_array(std::string name, const std::vector<std::uint8_t>& v) {
  return {std::move(name), type(tid::uint8_array), [v](serial::ByteWriter& w) {
            w.var_u32(static_cast<std::uint32_t>(v.size()));
            w.raw(v);
          }};
}

template <int Id>
std::vector<std::uint8_t> peer_bytes(std::string_view name, const std::vector<PeerField>& fields) {
  // Set before registration, since registering and encoding find the name and fields only through
  // these statics. Each call uses a fresh registry, so only the encoded bytes leave this function.
  Peer<Id>::kName = name;
  Peer<Id>::fields = fields;
  serial::Registry registry;
  EXPECT_TRUE(serial::register_struct<Peer<Id>>(registry));
  return *serial::encode(registry, Peer<Id>{});
}

template <class T>
serial::Registry host_registry() {
  PayloadRegistry r;
  T::register_payload(r);
  // The second call checks that registering a type again is accepted.
  T::register_payload(r);  // once per registry
  return std::move(r).into_xser();
}

template <class T>
serial::Result<T> decode(const std::vector<std::uint8_t>& bytes) {
  // One registry per type, built on first use and kept for the process, so it also holds whatever
  // earlier decodes left in it.
  static const serial::Registry registry = host_registry<T>();
  return serial::decode<T>(registry, bytes);
}

template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  static const serial::Registry registry = host_registry<T>();
  return *serial::encode(registry, value);
}

std::vector<std::uint8_t> ns_id() { return std::vector<std::uint8_t>(32, 7); }

TEST(Payload, WireOrderFollowsTheRule) {
  const auto names = [](auto list) {
    std::vector<std::string> out;
    for (const auto& f : *list) out.push_back(f.name);
    return out;
  };
  // An empty registry is enough, as Payload's field_list doesn't look at it.
  serial::Registry r;
  // Attempt and reserve times are 64-bit and lead, the 32-bit issued_mode follows, and the texts
  // and lists are sorted together by name.
  EXPECT_EQ(names(ConnCapability::field_list(r)),
            (std::vector<std::string>{"attempt_id", "reserve_by_unix", "issued_mode", "capability", "challenge",
                                      "device_link", "grant_id", "host_node_id", "pop_key_thumbprint", "wt_candidates",
                                      "wt_cert_sha256"}));
  // offer_device_link is the boolean and comes first although its name sorts after attempt_id.
  // Likewise session_exp_unix precedes requested_mode because width is compared before name.
  EXPECT_EQ(names(AuthorizeAndMintReq::field_list(r)),
            (std::vector<std::string>{"offer_device_link", "attempt_id", "session_exp_unix", "requested_mode",
                                      "edge_session_id", "provider", "subject", "txn_id"}));
  EXPECT_EQ(names(MintConnectReq::field_list(r)),
            (std::vector<std::string>{"attempt_id", "session_exp_unix", "requested_mode", "edge_session_id", "grant_id",
                                      "provider", "subject"}));
  EXPECT_EQ(names(StartupResp::field_list(r)), (std::vector<std::string>{"access_domain", "edge_docs_ns_id"}));
  const auto list = *ConnCapability::field_list(r);
  // Positions in wire order: 4 is challenge and 9 is wt_candidates.
  EXPECT_EQ(list[4].type, type(tid::list, {type(tid::uint8)}));
  EXPECT_EQ(list[9].type, type(tid::list, {type(tid::string)}));
}

TEST(Payload, RoundTripsEveryKind) {
  ConnCapability cap;
  cap.attempt_id = (std::uint64_t{1} << 63) + 5;  // the nine-byte varint form
  cap.reserve_by_unix = 1'700'000'060;
  cap.issued_mode = 1;
  cap.capability = std::string(64, 'c');
  cap.challenge = std::vector<std::uint8_t>(32, 0xEE);
  cap.grant_id = std::vector<std::uint8_t>(16, 1);
  cap.host_node_id = "h\xC3\xA9";
  cap.pop_key_thumbprint = "t";
  cap.wt_candidates = {"10.0.0.1:4433", "[::1]:4433"};
  cap.wt_cert_sha256 = "ab";
  cap.device_link = "{}";
  EXPECT_EQ(*decode<ConnCapability>(encode(cap)), cap);
  // ConnCapability has no boolean, so this second type covers that kind.
  AuthorizeAndMintReq req{};
  req.offer_device_link = true;
  req.txn_id = "t";
  req.requested_mode = 7;
  EXPECT_EQ(*decode<AuthorizeAndMintReq>(encode(req)), req);
}

// The values follow the wire order: the integers before every text and list.
TEST(Payload, ValuesTravelInWireOrder) {
  StartupResp resp;
  resp.access_domain = "d";
  resp.edge_docs_ns_id = {1, 2};
  auto own = encode(resp);
  auto peer =
      peer_bytes<1>("tavricdesktop.StartupResp", {text("access_domain", "d"), bytes("edge_docs_ns_id", {1, 2})});
  // Whole messages are compared, so the type's description has to agree as well as the values.
  EXPECT_EQ(own, peer) << "the host's bytes are those of a peer declaring the wire order";
}

TEST(Payload, CompatibleDecodeEdgeCases) {
  // Missing fields take their defaults.
  auto missing = decode<StartupResp>(peer_bytes<2>("tavricdesktop.StartupResp", {text("access_domain", "d")}));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->access_domain, "d");
  EXPECT_TRUE(missing->edge_docs_ns_id.empty());
  // A peer with no fields at all: nothing is matched, and the record stays as constructed.
  auto none = decode<StartupResp>(peer_bytes<3>("tavricdesktop.StartupResp", {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, StartupResp{});

  // Extra fields anywhere are skipped; another order reads the same record.
  const StartupResp want = [] {
    StartupResp r;
    r.access_domain = "d";
    r.edge_docs_ns_id = ns_id();
    return r;
  }();
  // The unknown integer comes first, so the known fields read correctly only if exactly its bytes
  // are skipped.
  EXPECT_EQ(*decode<StartupResp>(peer_bytes<4>("tavricdesktop.StartupResp", {u64("zz", 9), text("access_domain", "d"),
                                                                             bytes("edge_docs_ns_id", ns_id())})),
            want);
  // Here the unknown field is a list between two known ones; skipping it has to follow its count,
  // header and elements.
  EXPECT_EQ(*decode<StartupResp>(peer_bytes<5>(
                "tavricdesktop.StartupResp",
                {text("access_domain", "d"), bytes("aa_extra", {1, 2, 3}), bytes("edge_docs_ns_id", ns_id())})),
            want);
  // The byte list is sent first, against the wire order, and an unknown text ends the message.
  // Values are read in the peer's order and placed by name.
  const auto reordered = peer_bytes<6>(
      "tavricdesktop.StartupResp", {bytes("edge_docs_ns_id", ns_id()), text("access_domain", "d"), text("later", "x")});
  // Decoded twice from the same bytes through the same static registry: the first call meets the
  // definition, the second finds it already known.
  EXPECT_EQ(*decode<StartupResp>(reordered), want);
  EXPECT_EQ(*decode<StartupResp>(reordered), want) << "a peer's definition read again from the registry's memory";

  // camelCase names find the snake_case fields; a uint8 array reads as bytes.
  EXPECT_EQ(*decode<StartupResp>(peer_bytes<7>("tavricdesktop.StartupResp",
                                               {u8_array("edgeDocsNsId", ns_id()), text("accessDomain", "d")})),
            want);

  // A boolean sent for a text field reads as "true" / "false".
  auto converted = decode<FirstLaunchResp>(peer_bytes<8>(
      "tavricdesktop.FirstLaunchResp", {boolean("friendly_name", true), boolean("access_domain", false)}));
  // Neither field has the local type, so both go through the converting reader rather than the
  // direct one.
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_EQ(converted->friendly_name, "true");
  EXPECT_EQ(converted->access_domain, "false");
}

TEST(Payload, TextEncodings) {
  struct Case {
    // The header is the byte length shifted left by two, with the encoding in the low two bits: 0
    // Latin-1, 1 UTF-16LE, 2 UTF-8. (2 << 2) | 1 is 9: two bytes of UTF-16. An unpaired surrogate
    // becomes U+FFFD instead of failing, 3 names no encoding, and a length of nine with one byte
    // present runs out of input.
    std::vector<std::uint8_t> raw;  // header and bytes
    std::string want;               // value, or error text
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {{(1 << 2) | 0, 0xE9}, "\xC3\xA9", true},            // Latin-1
           {{(2 << 2) | 1, 0xE9, 0x00}, "\xC3\xA9", true},      // UTF-16LE
           {{(2 << 2) | 1, 0x00, 0xD8}, "\xEF\xBF\xBD", true},  // unpaired surrogate
           {{(1 << 2) | 3, 0x41}, "wrong encoding value: 3", false},
           {{(1 << 2) | 2, 0xE9}, "invalid UTF-8 string", false},
           {{(9 << 2) | 2, 0x41}, "", false},  // runs past the end
       }) {
    // The Id can be reused in this loop because the definition is the same in every round; only
    // the value bytes change.
    auto r =
        decode<FirstLaunchResp>(peer_bytes<9>("tavricdesktop.FirstLaunchResp", {raw_text("friendly_name", c.raw)}));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->friendly_name, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
    }
  }
}

TEST(Payload, IncompatibleFields) {
  // An integer has no conversion to a byte list, so decoding fails instead of leaving the field at
  // its default.
  auto r = decode<StartupResp>(peer_bytes<10>("tavricdesktop.StartupResp", {u64("edge_docs_ns_id", 1)}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Cannot read remote field"), std::string::npos) << r.error().message;
  // Both spellings lead to the same local field. That is an error, not a case of the later value
  // winning.
  auto twice = decode<StartupResp>(
      peer_bytes<11>("tavricdesktop.StartupResp", {text("access_domain", "a"), text("accessDomain", "b")}));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicates local field"), std::string::npos) << twice.error().message;
}

TEST(Payload, ContractShapeAndIdentity) {
  const auto def = ConnCapability::velid_type_def();
  EXPECT_EQ(def.package, "tavricconnect");
  EXPECT_EQ(def.name, "ConnCapability");
  ASSERT_EQ(def.fields.size(), 11u);
  // The definition keeps the declared order, unlike the wire: device_link is last here but sixth
  // in the encoded form.
  EXPECT_EQ(def.fields[0].name, "capability");
  EXPECT_EQ(def.fields[1].name, "challenge");
  // The list container that shape_field gives to byte strings.
  EXPECT_EQ(def.fields[1].container, 1u);
  EXPECT_EQ(def.fields[10].name, "device_link");
  EXPECT_EQ(ConnCapability::velid_type_hash(), ConnCapability::velid_type_hash());
  EXPECT_NE(ConnCapability::velid_type_hash(), MintConnectReq::velid_type_hash());

  // Collected once, and one definition answers both minting methods.
  payload::contract::TypeDefSet set;
  ConnCapability::collect_type_defs(set);
  ConnCapability::collect_type_defs(set);
  EXPECT_EQ(std::move(set).into_defs().size(), 1u);
}

// A type like StartupReq with its declared fields in another order, and one
// with a field renamed.
struct Reordered : payload::Payload<Reordered, "tavricdesktop", "StartupReq", 90> {
  std::string version, os;
  static constexpr auto fields() {
    // Declared as os, then version, the reverse of StartupReq. The package and type name are the
    // same, so both types register under one name, and each therefore needs a registry of its own.
    return std::make_tuple(payload::field("os", &Reordered::os), payload::field("version", &Reordered::version));
  }
};
// Same package, type name and field types as StartupReq; only "os" has become "system".
struct Renamed : payload::Payload<Renamed, "tavricdesktop", "StartupReq", 91> {
  std::string version, system;
  static constexpr auto fields() {
    return std::make_tuple(payload::field("version", &Renamed::version), payload::field("system", &Renamed::system));
  }
};

TEST(Payload, ReorderKeepsTheContractRenameChangesIt) {
  // The hash ignores the declared order, and the type index too: 90 differs from StartupReq's, but
  // the shape that is hashed doesn't contain it.
  EXPECT_EQ(Reordered::velid_type_hash(), StartupReq::velid_type_hash());
  EXPECT_NE(Renamed::velid_type_hash(), StartupReq::velid_type_hash());
  StartupReq a{};
  a.version = "0.2.4732";
  a.os = "macos";
  Reordered b{};
  b.version = a.version;
  b.os = a.os;
  Renamed c{};
  c.version = a.version;
  c.system = a.os;
  // Sorting by name puts os before version for both types, so the bytes are equal whatever the
  // declared order.
  EXPECT_EQ(encode(a), encode(b));
  // "system" also sorts before "version", so the values travel in the same order with the same
  // contents. The difference comes from the field's name alone.
  EXPECT_NE(encode(a), encode(c));
}

}  // namespace
}  // namespace tavric_saas_rpc
