// "describe" of the built-in NodeInfo service: a fresh answer per call from
// a copy of the advertised identity, the pseudo services merged into its
// "velid.services" text, and the node properties in effect laid over it.
// Nothing is written back into the handle.
//
//   LiveNodeInfo info(handle, properties);
//   NodeIdentity who = (co_await info.describe()).value();
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/task.h"
#include "velid/error/error.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/baseline/properties.h"

namespace velid::rpc::baseline {

class NodeInfo {
 public:
  virtual ~NodeInfo() = default;
  virtual platform::runtime::Task<std::expected<NodeIdentity, error::Error>> describe() const = 0;
};

class LiveNodeInfo final : public NodeInfo {
 public:
  LiveNodeInfo(NodeIdentityHandle identity, std::shared_ptr<LiveProperties> properties);
  // Never fails.
  platform::runtime::Task<std::expected<NodeIdentity, error::Error>> describe() const override;
  NodeIdentity assemble() const;

 private:
  struct MergeMemo;
  // The merged services text of the last call for its inputs (the stored text and the
  // pseudo services): the same text call after call, so a repeat costs a comparison.
  std::optional<std::string> merged_text(const std::string* stored, const std::vector<std::string>& pseudo) const;

  NodeIdentityHandle identity_;
  std::shared_ptr<LiveProperties> properties_;
  std::shared_ptr<MergeMemo> memo_;
};

// The merged services text for the stored one (none: no attribute), or none when
// the stored text stays as it is (it is not a JSON array).
std::optional<std::string> merged_services_text(const std::string* stored, const std::vector<std::string>& pseudo);

// The merge step alone: pseudo services into the identity's first
// "velid.services" attribute (appended when there is none; a value that is
// not a JSON array text is left as it is).
void merge_pseudo_services(NodeIdentity& identity, const std::vector<std::string>& pseudo);
// The overlay step alone.
void lay_properties(NodeIdentity& identity, const NodeProperties& properties);

}  // namespace velid::rpc::baseline
