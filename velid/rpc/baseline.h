// The baseline payload types as the payload registry sees them: their
// contract shapes, serialiser type indexes and nested types (the attribute
// values and node identity of NodeInfo; the peer views, queries, clusters
// and lists of Topology). The types
// themselves (their fields and wire code) are the serialiser's baseline
// (platform/serial/baseline).
//
//   PayloadRegistry r;
//   r.register_payload(baseline::node_identity());   // NodeIdentity, Attr, Value (union), the four scalars
//   auto xser = std::move(r).into_xser();
#pragma once

#include "velid/rpc/contract.h"

namespace velid::rpc::baseline {

contract::TypeShape int_value_shape();
contract::TypeShape float_value_shape();
contract::TypeShape bool_value_shape();
contract::TypeShape text_value_shape();
contract::TypeShape value_shape();
contract::TypeShape attr_shape();
contract::TypeShape node_identity_shape();
contract::TypeShape peer_query_shape();
contract::TypeShape peer_view_shape();
contract::TypeShape peer_list_shape();
contract::TypeShape cluster_view_shape();
contract::TypeShape cluster_list_shape();
contract::TypeShape separated_query_shape();
contract::TypeShape separated_verdict_shape();

const contract::PayloadType& int_value();          // index 4
const contract::PayloadType& float_value();        // index 5
const contract::PayloadType& bool_value();         // index 6
const contract::PayloadType& text_value();         // index 7
const contract::PayloadType& value();              // index 8, a union
const contract::PayloadType& attr();               // index 9
const contract::PayloadType& node_identity();      // index 10
const contract::PayloadType& peer_query();         // index 11
const contract::PayloadType& peer_view();          // index 12
const contract::PayloadType& peer_list();          // index 13, then PeerView
const contract::PayloadType& cluster_view();       // index 14
const contract::PayloadType& cluster_list();       // index 15, then ClusterView
const contract::PayloadType& separated_query();    // index 16
const contract::PayloadType& separated_verdict();  // index 17

}  // namespace velid::rpc::baseline
