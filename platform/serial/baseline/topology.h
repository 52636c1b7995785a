// The payloads of the topology service: the two queries and the verdict of
// "peer" and "separated", one cluster of the shared view, and the lists
// "peers", "peer" and "clusters" answer with.
//
//   PeerList list{{PeerView{.node_id = "ab"}}};
//   auto bytes = encode(registry, list);   // count, 0x08, PeerView's type information once, the bodies
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/baseline/peer_view.h"
#include "platform/serial/serial.h"

namespace platform::serial::baseline {

// Asks about one node; the body is a single text. The payloads share no base class: templates
// reach the static functions through the type itself, so their names and signatures must stay
// alike across all the structs here.
struct PeerQuery {
  // Namespace and type name joined by a dot; a remote definition carries them as two strings,
  // "velid" and "PeerQuery".
  static constexpr std::string_view kName = "velid.PeerQuery";
  // A fixed string rather than one derived from the enclosing namespace, so moving the struct does
  // not change it.
  static constexpr std::string_view kCppName = "velid::rpc::baseline::PeerQuery";
  std::string node_id;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const PeerQuery& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, PeerQuery& out);
  // Takes the sender's definition from r. A field the sender lacks keeps the value that out
  // already holds.
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, PeerQuery& out);
  friend bool operator==(const PeerQuery&, const PeerQuery&) = default;
};

// Both nodes are always written, node_a first. An empty name still takes one byte, so {"a", ""}
// becomes 0x06 'a' 0x02.
struct SeparatedQuery {
  static constexpr std::string_view kName = "velid.SeparatedQuery";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::SeparatedQuery";
  std::string node_a;
  std::string node_b;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const SeparatedQuery& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, SeparatedQuery& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, SeparatedQuery& out);
  friend bool operator==(const SeparatedQuery&, const SeparatedQuery&) = default;
};

// 0 no verdict, 1 same cluster, 2 separated.
struct SeparatedVerdict {
  static constexpr std::string_view kName = "velid.SeparatedVerdict";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::SeparatedVerdict";
  // Zero is also what a reader ends up with when the sender omits the field or sends null for it.
  int32_t verdict = 0;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const SeparatedVerdict& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, SeparatedVerdict& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, SeparatedVerdict& out);
  friend bool operator==(const SeparatedVerdict&, const SeparatedVerdict&) = default;
};

// Wire order: bridge, members, witnesses.
struct ClusterView {
  static constexpr std::string_view kName = "velid.ClusterView";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::ClusterView";
  // Declared ahead of bridge although it is written after it. Positional initialisers follow this
  // order, as in ClusterView{{"c"}, "ab", {}}, so reordering the members changes what those mean
  // but not the bytes.
  std::vector<std::string> members;
  std::string bridge;
  std::vector<std::string> witnesses;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const ClusterView& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, ClusterView& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, ClusterView& out);
  friend bool operator==(const ClusterView&, const ClusterView&) = default;
};

// Wraps the clusters in a struct because a message root is a registered type. Equality compares
// element by element, so the order of clusters matters.
struct ClusterList {
  static constexpr std::string_view kName = "velid.ClusterList";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::ClusterList";
  std::vector<ClusterView> clusters;

  // Needs the registry, since the field type refers to the registered ClusterView, and returns an
  // error if that is absent.
  static Result<std::vector<FieldInfo>> field_list(const Registry& r);
  static Result<void> write_fields(const ClusterList& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, ClusterList& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, ClusterList& out);
  friend bool operator==(const ClusterList&, const ClusterList&) = default;
};

// Has the same shape as ClusterList, with PeerView from peer_view.h as its element. The element's
// type information is written once ahead of the bodies, not once per peer.
struct PeerList {
  static constexpr std::string_view kName = "velid.PeerList";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::PeerList";
  std::vector<PeerView> peers;

  static Result<std::vector<FieldInfo>> field_list(const Registry& r);
  static Result<void> write_fields(const PeerList& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, PeerList& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, PeerList& out);
  friend bool operator==(const PeerList&, const PeerList&) = default;
};

// Each registers its type, then (for the lists) the element type.
Result<void> register_peer_query(Registry& r);
// Calling this again on the same registry returns success and leaves the entry as it is.
Result<void> register_separated_query(Registry& r);
Result<void> register_separated_verdict(Registry& r);
Result<void> register_cluster_view(Registry& r);
// Brings ClusterView in as well, so a caller that registers the list can also encode a single
// cluster.
Result<void> register_cluster_list(Registry& r);
// Covers PeerView in the same way.
Result<void> register_peer_list(Registry& r);

}  // namespace platform::serial::baseline
