/*
 * Checks how shapes become definitions and in what order payload types reach the serialiser. The
 * shape tests build small local types or take the baseline ones, resolve them and compare fields,
 * references and hashes. The registry tests swap in or wrap the register functions, so that the
 * names handed on can be compared as a list. Types under test come first in that list, followed by
 * what is nested in them.
 */
#include "velid/rpc/contract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velid-transport-core/contract/model.h"
#include "velid/rpc/baseline.h"
#include "velid/rpc/empty.h"

namespace velid::rpc::contract {
namespace {

namespace core = velid_transport_core::contract;

TEST(ContractShapeTest, FieldsRecordTheirLeaves) {
  struct Case {
    std::uint32_t container;
    std::uint32_t want;
  };
  // 4 and 99 lie just beyond and far beyond the known range, and both fall back to 0.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 0}, Case{99, 0}}) {
    EXPECT_EQ(shape_field("f", ShapeLeaf::primitive_leaf("string"), 0, c.container).def.container, c.want);
  }
  const ShapeField plain = shape_field("f", ShapeLeaf::primitive_leaf("string"), 3, 1);
  EXPECT_EQ(plain.def.key_kind, 0U);
  EXPECT_TRUE(plain.def.key_primitive.empty());
  EXPECT_TRUE(plain.def.key_ref.empty());
  EXPECT_EQ(plain.def.aux_hash_absent, 1);
  EXPECT_EQ(plain.def.attr_flag, 3);
  // The null shape function is harmless here: shape_field copies the pointer without calling it,
  // and the hash given by hand goes straight into value_ref as hex.
  const ShapeField keyed = shape_field("m", ShapeLeaf::reference(nullptr, {0xAB, 0x01}), 0, 3,
                                       ShapeLeaf::primitive_leaf("string"), std::vector<std::uint8_t>{0xFF});
  EXPECT_EQ(keyed.def.value_kind, 1U);
  EXPECT_EQ(keyed.def.value_ref, "ab01");
  EXPECT_EQ(keyed.def.key_primitive, "string");
  EXPECT_EQ(keyed.def.aux_hash, "ff");
  EXPECT_EQ(keyed.def.aux_hash_absent, 0);
  const ShapeVariant v = shape_variant("a", 2, ShapeLeaf::reference(nullptr, {0x0C}));
  EXPECT_EQ(v.def.type_hash, "0c");
  EXPECT_EQ(v.def.id, 2);
}

TypeShape node_shape();
// Only the function's address is taken inside its own body, so building the shape does not
// recurse.
TypeShape node_shape() {
  return message_shape("p", "Node", {shape_field("next", ShapeLeaf::reference(&node_shape), 0, 0)});
}

TEST(ContractShapeTest, ASelfReferenceResolvesToItsOwnName) {
  const TypeDef def = resolve_type_def(&node_shape);
  ASSERT_EQ(def.fields.size(), 1U);
  // A type's hash cannot be an input to itself, so the reference back is kept as the full name in
  // a field of its own.
  EXPECT_EQ(def.fields[0].value_self_ref, "p.Node");
  // Compares whole definitions: everything but the package and the name must still hold its
  // default.
  EXPECT_EQ(resolve_type_def(&empty::shape), (TypeDef{.package = "velid", .name = "Empty"}));
}

TypeShape bare_shape() { return message_shape("", "Bare", {}); }

TEST(ContractShapeTest, NamesOfAnEmptyPackage) {
  const TypeDef def = resolve_type_def(&bare_shape);
  EXPECT_EQ(core::type_def_fqn(def), "Bare");
  // The two names differ only for an empty package: the full name drops the dot, while the
  // registration name keeps it in front.
  EXPECT_EQ(PayloadRegistry::registration_name(def), ".Bare");
}

TypeShape leaf_a() { return message_shape("p", "A", {}); }
TypeShape leaf_b() { return message_shape("p", "B", {}); }
// Both leaves carry a shape function and no hash, so the variants' type_hash stays empty until the
// graph is resolved.
TypeShape either() {
  return union_shape(
      "p", "Either",
      {shape_variant("a", 1, ShapeLeaf::reference(&leaf_a)), shape_variant("b", 2, ShapeLeaf::reference(&leaf_b))});
}

// Three linked payload types whose register functions only note the name they were given. The
// lambda holds this, and u points at the members a and b, so a Fakes must stay where it was built;
// a copy would still write to and point into the first one.
struct Fakes {
  std::vector<std::string> order;
  PayloadType a, b, u;
  Fakes() {
    auto rec = [this](platform::serial::Registry&, const std::string& name) -> platform::serial::Result<void> {
      order.push_back(name);
      return {};
    };
    // Indexes 4, 5 and 8 are distinct, so registering all three raises no clash unless a test
    // changes one.
    a = PayloadType{"p::A", 4, false, &leaf_a, rec, {}};
    b = PayloadType{"p::B", 5, false, &leaf_b, rec, {}};
    u = PayloadType{"p::Either", 8, true, &either, rec, {&a, &b}};
  }
};

TEST(PayloadRegistryTest, AUnionRegistersBeforeItsVariantsOnce) {
  Fakes f;
  PayloadRegistry r;
  r.register_payload(f.u);
  r.register_payload(f.u);
  r.register_payload(f.a);
  // The repeated calls for u and a add nothing, because a was already registered as a nested type
  // of u.
  EXPECT_EQ(f.order, (std::vector<std::string>{"p.Either", "p.A", "p.B"}));
  TypeDefSet set;
  set.collect(f.u);
  set.collect(f.u);
  set.collect(f.a);
  const auto defs = std::move(set).into_defs();
  // Two rather than three: collecting u does not bring in its variants, the second u is skipped,
  // and a is there through its own call.
  ASSERT_EQ(defs.size(), 2U);
  EXPECT_EQ(defs[0].kind, core::kKindUnion);
  EXPECT_EQ(defs[0].variants[0].type_hash.size(), 64U);  // resolved to the variant's hash
}

TEST(PayloadRegistryTest, TwoTypesAtOneIndexStopTheProcess) {
  Fakes f;
  // Gives b the index that a already holds; the names still differ, so only the index can clash.
  f.b.type_index = 4;
  // The registry is created inside the statement because a death test runs it in a child process,
  // where the abort takes place. p.B comes first in the message as it arrives second.
  EXPECT_DEATH(
      {
        PayloadRegistry r;
        r.register_payload(f.a);
        r.register_payload(f.b);
      },
      "`p.B` and `p.A` share the serialiser type index 4");
}

TEST(PayloadRegistryTest, EmptyRegistersWithTheSerialiser) {
  PayloadRegistry r;
  r.register_payload(empty::payload_type());
  const auto xser = std::move(r).into_xser();
  EXPECT_NE(xser.find("velid", "Empty"), nullptr);
}

// The registry's order, seen through the registration names it hands on.
struct Spy {
  std::vector<std::string> names;
  // Copies the entry, then puts a recorder in front of its register function, so the real
  // registration still happens. The entry must have a register function, as inner is called
  // unchecked, and the Spy must outlive the result, which holds a pointer to it.
  PayloadType wrap(const PayloadType& t, std::vector<const PayloadType*> nested) {
    PayloadType out = t;
    out.register_with = [this, inner = t.register_with](platform::serial::Registry& r, const std::string& n) {
      names.push_back(n);
      return inner(r, n);
    };
    out.nested = std::move(nested);
    return out;
  }
};

TEST(PayloadRegistryTest, NodeIdentityBringsItsNestedTypesInOrder) {
  Spy spy;
  // Built from the leaves up, since each parent stores the addresses of wrapped children that must
  // already exist. The unwrapped nested lists are replaced on the way, or the names of the inner
  // types would go unrecorded.
  const PayloadType i = spy.wrap(baseline::int_value(), {});
  const PayloadType f = spy.wrap(baseline::float_value(), {});
  const PayloadType b = spy.wrap(baseline::bool_value(), {});
  const PayloadType t = spy.wrap(baseline::text_value(), {});
  const PayloadType v = spy.wrap(baseline::value(), {&i, &f, &b, &t});
  const PayloadType a = spy.wrap(baseline::attr(), {&v});
  const PayloadType n = spy.wrap(baseline::node_identity(), {&a});
  PayloadRegistry r;
  r.register_payload(n);
  // Depth first: each type comes before its own nested types, and the four variants follow Value
  // in the order of its nested list.
  EXPECT_EQ(spy.names, (std::vector<std::string>{"velid.NodeIdentity", "velid.Attr", "velid.Value", "velid.IntValue",
                                                 "velid.FloatValue", "velid.BoolValue", "velid.TextValue"}));
  const auto xser = std::move(r).into_xser();
  for (const char* name : {"NodeIdentity", "Attr", "Value", "IntValue", "FloatValue", "BoolValue", "TextValue"}) {
    EXPECT_NE(xser.find("velid", name), nullptr) << name;
  }
  // The real descriptors register alike, and Empty sits beside them.
  PayloadRegistry again;
  again.register_payload(baseline::node_identity());
  again.register_payload(empty::payload_type());
  EXPECT_NE(std::move(again).into_xser().find("velid", "Empty"), nullptr);
}

TEST(ContractShapeTest, BaselineShapes) {
  const TypeDef attr = resolve_type_def(&baseline::attr_shape);
  ASSERT_EQ(attr.fields.size(), 2U);
  EXPECT_EQ(attr.fields[1].attr_flag, 1);
  // 64 hex digits are the 32 bytes of a hash, so the reference has been resolved and not left
  // empty.
  EXPECT_EQ(attr.fields[1].value_ref.size(), 64U);  // Value's hash
  const TypeDef node = resolve_type_def(&baseline::node_identity_shape);
  ASSERT_EQ(node.fields.size(), 6U);
  EXPECT_EQ(node.fields[2].container, 1U);
  std::string attr_hash;
  // type_hash returns bytes while value_ref holds lowercase hex, so the bytes are spelled out the
  // same way before comparing.
  for (std::uint8_t byte : type_hash(&baseline::attr_shape)) attr_hash += fmt::format("{:02x}", byte);
  EXPECT_EQ(node.fields[4].value_ref, attr_hash);  // the list's elements refer to Attr by its hash
  EXPECT_EQ(resolve_type_def(&baseline::value_shape).variants.size(), 4U);
}

TEST(PayloadRegistryTest, TopologyPayloadsBringTheirElementTypes) {
  const struct {
    const PayloadType& root;
    std::vector<std::string> names;
  } cases[] = {{baseline::peer_list(), {"velid.PeerList", "velid.PeerView"}},
               {baseline::cluster_list(), {"velid.ClusterList", "velid.ClusterView"}},
               {baseline::peer_query(), {"velid.PeerQuery"}},
               {baseline::separated_query(), {"velid.SeparatedQuery"}},
               {baseline::separated_verdict(), {"velid.SeparatedVerdict"}}};
  for (const auto& c : cases) {
    Spy spy;
    std::vector<PayloadType> nested;
    nested.reserve(c.root.nested.size());
    // An empty nested list stops the walk after one level, which is enough here: no expected list
    // goes deeper than a root and its element type.
    for (const PayloadType* n : c.root.nested) nested.push_back(spy.wrap(*n, {}));
    std::vector<const PayloadType*> refs;
    refs.reserve(nested.size());
    // Pointers are taken only after nested is full, because growing the vector could move its
    // elements.
    for (const auto& n : nested) refs.push_back(&n);
    const PayloadType root = spy.wrap(c.root, refs);
    PayloadRegistry r;
    r.register_payload(root);
    // The second call must leave the recorded names unchanged; otherwise they would appear twice
    // in the comparison below.
    r.register_payload(root);
    EXPECT_EQ(spy.names, c.names);
    const auto xser = std::move(r).into_xser();
    // Six characters are the length of "velid.", so "velid.PeerView" is looked up as "PeerView".
    for (const auto& name : c.names) EXPECT_NE(xser.find("velid", name.substr(6)), nullptr) << name;
  }
}

TEST(ContractShapeTest, TopologyShapes) {
  const TypeDef view = resolve_type_def(&baseline::peer_view_shape);
  const std::vector<std::string> declared{"node_id",
                                          "level",
                                          "level_reason",
                                          "rtt_us",
                                          "jitter_us",
                                          "loss_ppm",
                                          "throughput_bps",
                                          "cwnd_ceiling_bps",
                                          "direct",
                                          "relay_url",
                                          "congestion_events",
                                          "samples",
                                          "confidence_ppm",
                                          "last_measured_unix_ms",
                                          "is_connected"};
  std::vector<std::string> names;
  // Names are read from the unresolved shape, which keeps the order the fields were declared in;
  // for the resolved definition only the count is checked.
  for (const auto& f : baseline::peer_view_shape().def.fields) names.push_back(f.name);
  EXPECT_EQ(names, declared);  // declaration order, not the wire order
  EXPECT_EQ(view.fields.size(), 15U);
  for (auto shape : {&baseline::peer_query_shape, &baseline::peer_view_shape, &baseline::peer_list_shape,
                     &baseline::cluster_view_shape, &baseline::cluster_list_shape, &baseline::separated_query_shape,
                     &baseline::separated_verdict_shape}) {
    // Each side resolves the graph anew, so this shows that the hash is repeatable; a shape that
    // could not be resolved would abort the test here.
    EXPECT_EQ(type_hash(shape), type_hash(shape));
    const TypeDef def = shape().def;
    EXPECT_EQ(def.package, "velid");
    for (const auto& f : def.fields) EXPECT_EQ(f.attr_flag, 0) << def.name << "." << f.name;  // nothing optional
  }
  const TypeDef list = resolve_type_def(&baseline::peer_list_shape);
  std::string view_hash;
  for (std::uint8_t byte : type_hash(&baseline::peer_view_shape)) view_hash += fmt::format("{:02x}", byte);
  // Ties the list to its element type: the field refers to PeerView by the very hash that PeerView
  // gets when resolved as a root.
  EXPECT_EQ(list.fields[0].value_ref, view_hash);
  EXPECT_EQ(list.fields[0].container, 1U);
}

}  // namespace
}  // namespace velid::rpc::contract
