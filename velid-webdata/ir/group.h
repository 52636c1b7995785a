// Write groups: several writes that run as one unit on one backend, with retry
// and isolation options, per-member outcomes and the group's result.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/failure.h"
#include "velid-webdata/ir/fragment.h"

namespace velid_webdata_ir::group {

struct GroupOptions {
  exec::TimeSpan backoff;
  std::uint32_t attempts = 1;
  plan::OnError on_error = plan::OnError::Stop;
  bool rollback = false;                                  // roll back at the end even when every member succeeded
  std::optional<capabilities::IsolationLevel> isolation;  // absent: the executor chooses
};

struct GraphOutput {
  fragment::Trailer trailer;
  std::vector<fragment::Row> rows;
};

// A member that does not run as fragments (an action call, for example).
class MemberCall {
 public:
  virtual ~MemberCall() = default;
  virtual source::BackendId backend() const = 0;
  virtual std::expected<GraphOutput, fragment::BackendError> run(const exec::ExecContext& context,
                                                                 std::uint32_t n) const = 0;
};

// The write pipeline's leading marker of an operation.
struct OpMarker {
  enum class Kind : std::uint8_t { First, Second, List };
  Kind kind = Kind::First;
  std::shared_ptr<const std::vector<shared_str::SharedStr>> list;  // List
};

struct BatchOp {
  fragment::FragmentGraph graph;
  std::shared_ptr<const MemberCall> call;  // when present, the member runs through it, not the graph
  OpMarker marker;
  std::vector<shared_str::SharedStr> names;
  bool flag = false;

  static BatchOp make_call(std::shared_ptr<const MemberCall> call);
};

struct MemberBinding {
  shared_str::SharedStr name;
  std::uint32_t value = 0;
  std::uint32_t member = 0;  // the earlier member whose output it binds
};

struct GroupMember {
  BatchOp op;
  std::vector<MemberBinding> bindings;
  std::uint32_t number = 0;
  // Values the member's plan reads as parameters, known before the group
  // runs; set for its run beside the ones its bindings take from earlier
  // members. Their ids are unique within the group.
  std::vector<std::pair<id::ParamId, value::Value>> parameters;
};

struct GroupPlan {
  std::vector<GroupMember> members;
  GroupOptions options;
  source::BackendId backend;

  // True when a fragment of a member reaches a Check node from its root.
  bool has_checks() const;
  // Groups with checks run serializable, with at least 4 attempts 10 ms apart.
  GroupOptions effective_options() const;
  // The target of the first write node, on the group's backend, in run order.
  std::optional<source::SourceRef> write_target() const;
};

// The target of an Insert, Update, Delete or Upsert node; none for other kinds.
std::optional<source::SourceRef> write_target(const plan::PlanNode& node);

struct OpOutcome {
  enum class Kind : std::uint8_t { Done, Failed, RolledBack, NotRun };
  Kind kind = Kind::NotRun;
  GraphOutput output;                           // Done, RolledBack
  std::optional<fragment::BackendError> error;  // Failed
  static OpOutcome done(GraphOutput o) { return {Kind::Done, std::move(o), std::nullopt}; }
  static OpOutcome failed(fragment::BackendError e) { return {Kind::Failed, {}, std::move(e)}; }
  static OpOutcome rolled_back(GraphOutput o) { return {Kind::RolledBack, std::move(o), std::nullopt}; }
  static OpOutcome not_run() { return {}; }
};

struct GroupResult {
  std::vector<OpOutcome> outcomes;
  std::optional<fragment::BackendError> error;
  std::uint32_t attempts = 0;
  bool committed = false;

  // The first failed member's error, else the group-level error.
  const fragment::BackendError* first_error() const;
  static GroupResult refused(std::size_t count, fragment::BackendError error);
};

class GroupRunner {
 public:
  virtual ~GroupRunner() = default;
  virtual GroupResult run_group(const GroupPlan& group, const exec::ExecContext& context) = 0;
};

// The text with which a group of several writes is refused by a backend without transactions.
std::string atomic_group_refusal(const source::BackendId& backend, std::uint64_t count);

}  // namespace velid_webdata_ir::group
