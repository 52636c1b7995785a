// A proposed override checked as a whole and turned into a candidate stored
// record, or refused with the first failure (3 malformed or over-limit, 7 not
// overridable or not removable, 9 locked by the node's own configuration).
// Nothing is changed: the node's settings, record and locks are only read.
//
//   ValidationInputs in{.locks = locks, .identity = local, .connect = live, .expose = expose, .in_effect = rec};
//   auto candidate = validate(in, request);   // StoredRecord, generation 0
#pragma once

#include <expected>
#include <memory>
#include <set>
#include <string>

#include "velid/config/connect/live.h"
#include "velid/config/expose/expose.h"
#include "velid/error/error.h"
#include "velid/rpc/identity.h"
#include "velid/rpc/node_config/messages.h"
#include "velid/rpc/node_config/record.h"

namespace velid::rpc::node_config {

struct ValidationInputs {
  const std::set<std::string>& locks;                      // the [remote_config] lock list
  const identity::IdentitySettings& identity;              // the node's local [identity]
  const config::connect::LiveConnect& connect;             // the live [connect]
  const config::expose::ExposeConfig& expose;              // the node's local [expose]
  std::shared_ptr<const service::StoredRecord> in_effect;  // the record in effect, if any
};

std::expected<service::StoredRecord, error::Error> validate(const ValidationInputs& in,
                                                            const NodeConfigSetRequest& request);

}  // namespace velid::rpc::node_config
