// Write groups: ordered writes on one backend that commit whole or not at all.
// A group begins one transaction, wraps it in a transaction unit, runs its
// members (one by one, or a leading run of them as one backend statement),
// and commits; a serialization failure or deadlock anywhere rolls the attempt
// back and runs it again after a linear back-off (10 ms, 20 ms, ... for a
// 10 ms back-off) until the attempts or the request's time budget run out.
//
//   exec::BackendMap backends;
//   backends.map.emplace(ir::source::BackendId{"mem"}, store);
//   ir::group::GroupResult r = batch::execute_group(plan, backends, ctx);
//   if (!r.committed) ...   // r.outcomes: Done, Failed, RolledBack or NotRun per member
//
// Inside a script's transaction (an ambient unit on the group's backend) the
// members write through that unit and nothing is retried: a failed member
// after a write poisons the unit, so the script cannot commit half a group.
//
// Everything runs on the caller's thread; the back-off sleeps block it
// through the `Sleeper` given (tests pass one that records the delays). Must
// run inside a runtime: deadlines are read from the runtime's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "velid-webdata/exec/runner.h"
#include "velid-webdata/exec/unit.h"
#include "velid-webdata/ir/group.h"

namespace velid_webdata_exec::batch {

namespace ir = velid_webdata_ir;
using ir::fragment::BackendError;
using ir::group::GroupMember;
using ir::group::OpOutcome;

// Blocks the calling thread for the back-off before the next attempt.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;
// std::this_thread::sleep_for.
Sleeper thread_sleeper();

// A database failure of kind serialization failure or deadlock: the only
// failure a group retries.
bool is_conflict(const BackendError& e);

// One attempt's state.
struct Run {
  std::vector<OpOutcome> outcomes;
  std::optional<BackendError> conflict;  // the first conflict met (a copy)
  bool failed = false;                   // a member failed: the attempt must not commit
  bool fall_back = false;                // the one-statement run failed: repeat member by member
  std::optional<bool> finished;          // the backend finished the group: whether it committed
};

// The members of one stage and what they run with.
struct Stage {
  const std::vector<GroupMember>& members;
  const ir::source::BackendId& backend;
  const Backends& backends;
  const ir::exec::ExecContext& ctx;
  std::shared_ptr<unit::Unit> unit;  // none: no transaction of the group's own
  std::uint32_t attempt = 1;
  bool continue_on_error = false;

  // Runs members from `start` to the end; failures become outcomes and flags.
  void run(std::size_t start, Run& run, bool one_statement) const;
};

// How a caller plans a group stage by stage.
class GroupPlanner {
 public:
  virtual ~GroupPlanner() = default;
  virtual void start(std::uint32_t attempt) = 0;
  // The next stage's members (possibly none), none when the group is
  // complete, or the error that ends planning.
  virtual std::expected<std::optional<std::vector<GroupMember>>, BackendError> next(
      const ir::exec::ExecContext& context, const std::vector<OpOutcome>& outcomes) = 0;
  virtual ir::group::GroupOptions options() const = 0;
  // Whether the stage `next` gave last is the final one.
  virtual bool last() const = 0;
};

// Watches for a stage that asks for stronger isolation than the running
// transaction was begun at.
struct IsolationGuard {
  std::optional<ir::group::GroupOptions>* replan = nullptr;
  std::optional<ir::capabilities::IsolationLevel> isolation;  // none: inside an enclosing unit
  std::function<ir::capabilities::IsolationLevel(const ir::group::GroupOptions&)> isolation_of;
};

// None when the group may run: every fragment on the group's backend or on
// "residual", every binding from an earlier member.
std::optional<BackendError> check_group(const ir::group::GroupPlan& plan);
// Sets the binding's parameter from the first row of the source member's
// output, or removes it when there is no such value.
void bind(ir::exec::ExecContext& context, const ir::group::MemberBinding& binding,
          const std::vector<ir::shared_str::SharedStr>& columns, const OpOutcome& source);
// One member: its call, or its graph (inside `tx` when given); a member that
// requires a row and gets none fails with the no-row error.
Output run_op(const GroupMember& member, const Backends& backends, const ir::exec::ExecContext& context,
              std::optional<InTransaction> tx);
// Outcomes of a leading run of at least two members the backend ran as one
// statement, or none.
std::expected<std::optional<std::vector<OpOutcome>>, BackendError> run_prefix(
    const std::vector<GroupMember>& members, std::size_t start, const ir::source::BackendId& backend,
    const std::vector<OpOutcome>& outcomes, const Backends& backends, const ir::exec::ExecContext& context,
    ir::fragment::Transaction& transaction);
// Drives the planner until the group is complete, running each stage.
std::expected<void, BackendError> plan_stages(GroupPlanner& planner, std::vector<GroupMember>& members, Run& run,
                                              const ir::source::BackendId& backend, const Backends& backends,
                                              const ir::exec::ExecContext& context,
                                              const std::shared_ptr<unit::Unit>& unit, bool one_statement,
                                              std::uint32_t attempt, const IsolationGuard& guard);

// A group whose members are all known. Never fails; refusals and failures
// are in the result.
ir::group::GroupResult execute_group(const ir::group::GroupPlan& plan, const Backends& backends,
                                     const ir::exec::ExecContext& context, Sleeper sleeper = thread_sleeper());
// A group the planner produces stage by stage: the members of the attempt
// that gave the result, and the result.
std::pair<std::vector<GroupMember>, ir::group::GroupResult> execute_planned(const ir::source::SourceRef& target,
                                                                            const Backends& backends,
                                                                            const ir::exec::ExecContext& context,
                                                                            GroupPlanner& planner,
                                                                            const Sleeper& sleeper = thread_sleeper());
// One member on its own, with no transaction of its own.
Output run_member(const GroupMember& member, const Backends& backends, const ir::exec::ExecContext& context);
// Every member with no transaction.
Run run_members(const ir::group::GroupPlan& plan, const Backends& backends, const ir::exec::ExecContext& context);

// The group runner backends without group execution of their own hand
// groups back to.
class Local final : public ir::group::GroupRunner {
 public:
  explicit Local(const Backends& backends, Sleeper sleeper = thread_sleeper())
      : backends_(backends), sleeper_(std::move(sleeper)) {}
  ir::group::GroupResult run_group(const ir::group::GroupPlan& plan, const ir::exec::ExecContext& context) override;

 private:
  const Backends& backends_;
  Sleeper sleeper_;
};

// The refusal of an atomic group of several writes to a backend without
// transactions.
std::optional<BackendError> refusal(const ir::group::GroupPlan& plan, const ir::fragment::Backend& backend);
// With retries allowed and a conflict as the first error, the group error
// becomes "the atomic group still conflicted after {} attempt(s): {}".
ir::group::GroupResult gave_up(ir::group::GroupResult result, std::uint32_t attempts, std::uint32_t allowed);
// The isolation level the backend declares for the group's first source.
std::optional<ir::capabilities::IsolationLevel> default_isolation(const ir::group::GroupPlan& plan,
                                                                  const ir::fragment::Backend& backend);

}  // namespace velid_webdata_exec::batch
