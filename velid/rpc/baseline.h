// The baseline payload types as the payload registry sees them: their
// contract shapes, serialiser type indexes and nested types. The types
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

const contract::PayloadType& int_value();      // index 4
const contract::PayloadType& float_value();    // index 5
const contract::PayloadType& bool_value();     // index 6
const contract::PayloadType& text_value();     // index 7
const contract::PayloadType& value();          // index 8, a union
const contract::PayloadType& attr();           // index 9
const contract::PayloadType& node_identity();  // index 10

}  // namespace velid::rpc::baseline
