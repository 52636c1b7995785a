/*
 * Runs a group of operations as one atomic unit against a backend, repeating the whole group when
 * it meets a conflict. A group whose members are known enters through `execute_group`, which
 * checks it and gives the backend a `Local` whose `run_group` holds the begin, run, commit and
 * retry loop. A group planned in steps enters through `execute_planned`, where `plan_stages`
 * alternates between asking the planner for members and running them. Both run members through
 * `Stage::run`, which records outcomes, conflicts and fall-backs in a `Run`. During an attempt the
 * transaction lives in a unit and must be taken back out before it is committed or rolled back.
 * Inside a script's transaction on the same backend, neither path begins a transaction or retries.
 */
#include "velid-webdata/exec/batch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/residual/run.h"

namespace velid_webdata_exec::batch {

namespace {

namespace caps = ir::capabilities;
using ir::group::GroupOptions;
using ir::group::GroupPlan;
using ir::group::GroupResult;
using NK = ir::plan::PlanNode::Kind;

constexpr const char* kTarget = "velid_webdata::batch";

// Ends the process. It is called when a group's transaction cannot be found after its members ran,
// a state in which the group could be neither committed nor rolled back.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// `refusal` counts writing members by this list and `default_isolation` looks for them with it, so
// a new kind of node that writes must be added here.
bool is_write_kind(NK k) { return k == NK::Insert || k == NK::Update || k == NK::Delete || k == NK::Upsert; }

// Looks at the nodes reachable from the fragment's root, so a node left in the plan that the root
// does not lead to has no effect.
bool reaches(const ir::fragment::Fragment& f, bool (*want)(NK)) {
  for (const auto p : ir::plan::reachable(f.plan, f.root)) {
    if (want(f.plan.node(p).kind_of())) return true;
  }
  return false;
}

// The member's lock request, if it makes one.
bool locks(const GroupMember& m) { return m.op.marker.kind != ir::group::OpMarker::Kind::First; }

// The member's lock request as its context carries it: no lock stays no
// lock, a whole-row lock stays one, and a lock of listed columns carries the
// names joined by commas (column names hold none).
ir::exec::ExecMode lock_request(const ir::group::OpMarker& marker) {
  ir::exec::ExecMode mode;
  switch (marker.kind) {
    case ir::group::OpMarker::Kind::First: break;
    case ir::group::OpMarker::Kind::Second: mode.kind = ir::exec::ExecMode::Kind::Second; break;
    // Columns a and b give the text "a,b". A marker of this kind without a list gives the same
    // kind of request with empty text.
    case ir::group::OpMarker::Kind::List: {
      mode.kind = ir::exec::ExecMode::Kind::Third;
      std::string names;
      if (marker.list) {
        for (const auto& n : *marker.list) {
          if (!names.empty()) names += ',';
          names += n.view();
        }
      }
      mode.text = ir::shared_str::SharedStr(names);
      break;
    }
  }
  return mode;
}

// Qualifies for a backend's one-statement run.
bool qualifies(const GroupMember& m, const ir::source::BackendId& backend, bool allow_required_row) {
  // A member with `flag` set must return a row. `run_prefix` passes false here because it records
  // results as done without looking for a missing row, while `plan_stages` passes true and leaves
  // that rule to `finish_group`, which receives the flag in the reference. The size test comes
  // first, so `front()` is not reached on an empty list.
  const auto& g = m.op.graph;
  return g.fragments.size() == 1 && !m.op.call && !locks(m) && (allow_required_row || !m.op.flag) &&
         g.fragments.front().backend == backend && g.fragments.front().inputs.empty();
}

// The values the member's plan reads as parameters, known before the run.
void set_parameters(ir::exec::ExecContext& context, const GroupMember& member) {
  // Callers set these before applying bindings, so where both name the same parameter the binding
  // has the last word.
  for (const auto& [id, value] : member.parameters) context.parameters.insert_or_assign(id, value);
}

// The references point into `members`, which must therefore not grow or go away while they are in
// use. All members write their parameters into the one `shared` context, so for an id that
// repeats, the later member's value stands.
std::vector<ir::fragment::GroupMemberRef> member_refs(const std::vector<GroupMember>& members, std::size_t first,
                                                      std::size_t count, ir::exec::ExecContext& shared,
                                                      const std::vector<OpOutcome>& outcomes) {
  std::vector<ir::fragment::GroupMemberRef> refs;
  for (std::size_t k = first; k < first + count; ++k) {
    const GroupMember& m = members[k];
    ir::fragment::GroupMemberRef ref;
    ref.fragment = &m.op.graph.fragments.front();
    ref.names = &m.op.names;
    ref.flag = m.op.flag;
    set_parameters(shared, m);
    for (const auto& b : m.bindings) {
      // A source before `first` has already run, so its value can be put into the context now.
      if (b.member < first) {
        // Qualified: std::bind would win the overload through the vector.
        batch::bind(shared, b, members.at(b.member).op.names, outcomes.at(b.member));
      } else {
        // The source is part of the same run and has no outcome yet, so the backend resolves it.
        // The index is made relative to the run: with `first` at 2, a binding from member 3
        // becomes 1.
        ref.bindings.push_back({b.member - first, b.name, b.value});
      }
    }
    refs.push_back(std::move(ref));
  }
  return refs;
}

// Zero attempts are treated as one, so a group runs at least once.
std::uint32_t allowed_attempts(const GroupOptions& o) { return std::max<std::uint32_t>(o.attempts, 1); }

std::chrono::nanoseconds span(const ir::exec::TimeSpan& t) {
  using std::chrono::nanoseconds;
  constexpr auto kMax = std::numeric_limits<nanoseconds::rep>::max();
  if (t.secs > static_cast<std::uint64_t>(kMax / 1000000000)) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(t.secs) * 1000000000 + t.nanos);
}

// The back-off before the attempt after `n`: the back-off times n, saturating.
std::chrono::nanoseconds backoff(const GroupOptions& o, std::uint32_t n) {
  const auto b = span(o.backoff);
  // The test for zero also keeps `n` out of the division below.
  if (b.count() == 0 || n == 0) return std::chrono::nanoseconds(0);
  // Dividing the maximum by `n` finds an overflow before the product is formed. In the ordinary
  // case a back-off of 50 ms waits 50 ms after attempt 1 and 150 ms after attempt 3.
  if (b.count() > std::chrono::nanoseconds::max().count() / n) return std::chrono::nanoseconds::max();
  return b * n;
}

// The sleeper is not called for a zero wait.
void pause(const Sleeper& sleeper, const GroupOptions& o, std::uint32_t n) {
  const auto d = backoff(o, n);
  if (d.count() > 0) sleeper(d);
}

// Retries stop at the allowed attempts or after the request's deadline.
class Budget {
 public:
  // The deadline is fixed at construction. Callers build one budget before their loop, so the time
  // covers all attempts together and does not start again with each.
  explicit Budget(const ir::exec::ExecContext& ctx)
      : deadline_(platform::runtime::checked_add(platform::runtime::now(), span(ctx.limits.budget))) {}
  // Callers ask at the start of an attempt, so one that begins in time may still be followed by
  // another even if the deadline passes while it runs. With three attempts allowed, the answer is
  // true for the third, which is then the last.
  bool exhausted(std::uint32_t attempt, std::uint32_t allowed) const {
    if (attempt >= allowed) return true;
    return deadline_ && platform::runtime::now() > *deadline_;
  }

 private:
  // Empty means no time limit: the number of attempts alone decides.
  std::optional<platform::runtime::Instant> deadline_;
};

// Settles the current time once, before the first attempt, so that members and retries see the
// same `now`. A time already in the context is kept.
ir::exec::ExecContext fixed_time(const ir::exec::ExecContext& context) {
  ir::exec::ExecContext c = context;
  if (!c.now) c.now = std::chrono::system_clock::now();
  return c;
}

// Turns completed outcomes into rolled-back ones and keeps their output. Failed outcomes stay as
// they are, so the cause can still be found afterwards.
std::vector<OpOutcome> rolled_back(std::vector<OpOutcome> outcomes) {
  for (auto& o : outcomes) {
    if (o.kind == OpOutcome::Kind::Done) o = OpOutcome::rolled_back(std::move(o.output));
  }
  return outcomes;
}

// Returns a pointer into `outcomes`, so it must be used before the vector is moved from. A failed
// outcome that carries no error is passed over.
const BackendError* first_failure(const std::vector<OpOutcome>& outcomes) {
  for (const auto& o : outcomes) {
    if (o.kind == OpOutcome::Kind::Failed && o.error) return &*o.error;
  }
  return nullptr;
}

// Drops the result of the roll-back, which suits the callers: they are about to start again with a
// new transaction. Paths that report to the client roll back themselves and keep the error.
void rollback(std::unique_ptr<ir::fragment::Transaction> tx) {
  if (tx) (void)std::move(*tx).rollback();
}

// Relies on the enumerators being declared from the weakest level to the strongest, as does the
// `<` in `plan_stages`.
caps::IsolationLevel stronger(caps::IsolationLevel a, caps::IsolationLevel b) { return a < b ? b : a; }

// Inside a script's transaction: no transaction of the group's own and no
// retries; a failure after a write poisons the script's unit.
GroupResult in_enclosing(const GroupPlan& plan, const Backends& backends, const ir::exec::ExecContext& ctx,
                         const std::shared_ptr<unit::Unit>& top) {
  // The count is compared after the run to tell whether this group wrote. A failure before any
  // write leaves the script's unit unpoisoned.
  const std::uint64_t writes = top->writes();
  Run run;
  Stage{plan.members, plan.backend, backends, ctx, nullptr, 1, plan.options.on_error == ir::plan::OnError::Continue}
      .run(0, run, false);
  GroupResult r;
  r.attempts = 1;
  if (!run.failed) {
    r.outcomes = std::move(run.outcomes);
    r.committed = true;
    return r;
  }
  // The error points into `run.outcomes`, so the unit is poisoned before the outcomes are moved
  // below.
  if (top->writes() != writes) {
    const BackendError* e = first_failure(run.outcomes);
    top->poison(e != nullptr ? *e : BackendError::internal("a nested write failed"));
  }
  r.outcomes = rolled_back(std::move(run.outcomes));
  return r;
}

}  // namespace

// The sleep blocks the calling thread for the whole back-off.
Sleeper thread_sleeper() {
  return [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

// Decides what is retried: serialization failures and deadlocks, nothing else. The kind is tested
// first because `std::get` throws when the payload holds another alternative.
bool is_conflict(const BackendError& e) {
  if (e.kind() != BackendError::Kind::Db) return false;
  const auto& f = std::get<ir::failure::DbFailure>(e.payload());
  return f.kind == ir::failure::DbFailure::Kind::SerializationFailure ||
         f.kind == ir::failure::DbFailure::Kind::Deadlock;
}

std::optional<BackendError> check_group(const GroupPlan& plan) {
  for (std::size_t i = 0; i < plan.members.size(); ++i) {
    const GroupMember& m = plan.members[i];
    // Work named "residual" may accompany writes of whichever backend the plan names; anything
    // else has to be on the plan's own backend.
    const auto here = [&](const ir::source::BackendId& b) { return b == plan.backend || b.name.view() == "residual"; };
    bool apart = m.op.call && !here(m.op.call->backend());
    for (const auto& f : m.op.graph.fragments) apart = apart || !here(f.backend);
    if (apart) return BackendError::unsupported("an atomic group cannot span writes that are stored apart");
    for (const auto& b : m.bindings) {
      // Members run in index order and a binding reads the outcome stored at its source's index.
      // Member 2 may bind from 0 or 1; binding from itself or from a later member would read an
      // outcome not yet filled in.
      if (b.member >= i) {
        return BackendError::internal("group member " + std::to_string(i) + " binds from member " +
                                      std::to_string(b.member) + ", which does not run before it");
      }
    }
  }
  return std::nullopt;
}

// Copies one value from the first row of the source's output into a parameter. The column's
// position in `columns` is its position in the row: with columns id and name, a binding of name
// reads `row[1]`.
void bind(ir::exec::ExecContext& context, const ir::group::MemberBinding& binding,
          const std::vector<ir::shared_str::SharedStr>& columns, const OpOutcome& source) {
  const ir::id::ParamId param{binding.value};
  // A rolled-back outcome keeps its output and can still supply values.
  const bool usable = source.kind == OpOutcome::Kind::Done || source.kind == OpOutcome::Kind::RolledBack;
  const auto col = std::find(columns.begin(), columns.end(), binding.name);
  // With no value to give, the parameter is removed, so that one of the same id already in the
  // context is not used in its place.
  if (!usable || col == columns.end() || source.output.rows.empty()) {
    context.parameters.erase(param);
    return;
  }
  const auto pos = static_cast<std::size_t>(col - columns.begin());
  const auto& row = source.output.rows.front();
  if (pos >= row.size()) {
    context.parameters.erase(param);
    return;
  }
  context.parameters.insert_or_assign(param, row[pos]);
}

// Runs one member outside or inside a transaction. A call made from here is told it is attempt 1;
// `Stage::run` handles calls itself so that it can pass the real attempt and check the unit
// afterwards.
Output run_op(const GroupMember& member, const Backends& backends, const ir::exec::ExecContext& context,
              std::optional<InTransaction> tx) {
  if (member.op.call) return member.op.call->run(context, 1);
  Output out;
  // The member's lock request replaces the context's mode, including when the member asks for no
  // lock. The context is copied just when the two differ.
  if (auto lock = lock_request(member.op.marker); !(lock == context.mode)) {
    ir::exec::ExecContext locked = context;
    locked.mode = std::move(lock);
    out = run_graph_in(member.op.graph, backends, locked, std::move(tx));
  } else {
    out = run_graph_in(member.op.graph, backends, context, std::move(tx));
  }
  // A member that must affect a row fails when none came back, which then counts as a failure of
  // the group.
  if (out && member.op.flag && out->rows.empty()) return std::unexpected(BackendError::no_row());
  return out;
}

void Stage::run(std::size_t start, Run& run, bool one_statement) const {
  // The outcomes grow but are not cut down, so those of earlier stages stay available to bindings.
  if (run.outcomes.size() < members.size()) run.outcomes.resize(members.size());
  std::size_t at = start;
  if (one_statement && unit) {
    auto prefix = unit->with_tx([&](ir::fragment::Transaction& tx) {
      return run_prefix(members, start, backend, run.outcomes, backends, ctx, tx);
    });
    if (!prefix) {
      // A conflict is a matter for a retry of the whole group, so it is recorded as one. Another
      // error does not say here which member caused it, so the caller is asked to roll back and
      // run the members singly.
      if (is_conflict(prefix.error())) {
        run.conflict = prefix.error();
        run.outcomes.at(start) = OpOutcome::failed(std::move(prefix).error());
        run.failed = true;
      } else {
        run.fall_back = true;
      }
      return;
    }
    // An empty result means that no prefix was run, and `at` stays at `start`. If the first three
    // of five members were handled, the loop below begins at the fourth.
    if (*prefix) {
      for (auto& o : **prefix) run.outcomes.at(at++) = std::move(o);
    }
  }
  for (; at < members.size(); ++at) {
    if (run.failed && !continue_on_error) return;
    const GroupMember& m = members[at];
    // A copy for each member keeps its parameters and bindings from reaching the next one.
    ir::exec::ExecContext mine = ctx;
    set_parameters(mine, m);
    for (const auto& b : m.bindings) batch::bind(mine, b, members.at(b.member).op.names, run.outcomes.at(b.member));
    Output out;
    if (!m.op.call) {
      if (unit) {
        out = unit->with_tx([&](ir::fragment::Transaction& tx) {
          return run_op(m, backends, mine, InTransaction{backend, &tx});
        });
      } else {
        out = run_op(m, backends, mine, std::nullopt);
      }
    } else {
      // A call may fail inside the unit and still return normally. The unit that governs it, the
      // group's own or else the enclosing one, is therefore asked afterwards, and a failure
      // recorded there replaces the call's result.
      const std::shared_ptr<unit::Unit> governing = unit ? unit : unit::ambient_top();
      if (unit) {
        const unit::Scope in = unit::Unit::enter(unit);
        out = m.op.call->run(mine, attempt);
      } else {
        out = m.op.call->run(mine, attempt);
      }
      if (governing) {
        if (auto f = governing->failure()) out = std::unexpected(std::move(*f));
      }
    }
    if (!out) {
      // The first conflict is kept, and it is copied before the error is moved into the outcome on
      // the next line.
      if (is_conflict(out.error()) && !run.conflict) run.conflict = out.error();
      run.outcomes[at] = OpOutcome::failed(std::move(out).error());
      run.failed = true;
      // A conflict ends the run even when failures are to be skipped, because a retry repeats all
      // the members anyway.
      if (run.conflict) return;
      continue;
    }
    run.outcomes[at] = OpOutcome::done(std::move(*out));
  }
}

// Tries to run the leading members of a stage as one statement. The result has three forms: an
// error, an empty optional when nothing was run and the members must go one by one, or the
// outcomes of the prefix in member order.
std::expected<std::optional<std::vector<OpOutcome>>, BackendError> run_prefix(
    const std::vector<GroupMember>& members, std::size_t start, const ir::source::BackendId& backend,
    const std::vector<OpOutcome>& outcomes, const Backends& backends, const ir::exec::ExecContext& context,
    ir::fragment::Transaction& transaction) {
  std::size_t count = 0;
  while (start + count < members.size() && qualifies(members[start + count], backend, false)) ++count;
  const ir::fragment::Backend* b = backends.backend(backend);
  // A single member gains nothing from being combined, so at least two must qualify in a row.
  if (count < 2 || b == nullptr) return std::optional<std::vector<OpOutcome>>();
  ir::exec::ExecContext shared = context;
  const auto refs = member_refs(members, start, count, shared, outcomes);
  auto ran = b->execute_group_prefix(refs, shared, transaction);
  if (!ran) return std::unexpected(std::move(ran).error());
  if (!*ran) return std::optional<std::vector<OpOutcome>>();
  std::vector<OpOutcome> out;
  for (auto& r : **ran) out.push_back(OpOutcome::done({std::move(r.trailer), std::move(r.rows)}));
  return std::optional(std::move(out));
}

// Alternates planning and running until the planner has no further stage. Planning errors are
// returned, while failures of members are left in `run`, so a caller has to look at both.
// `members` gathers all stages, and indexes in bindings count over the whole list.
std::expected<void, BackendError> plan_stages(GroupPlanner& planner, std::vector<GroupMember>& members, Run& run,
                                              const ir::source::BackendId& backend, const Backends& backends,
                                              const ir::exec::ExecContext& context,
                                              const std::shared_ptr<unit::Unit>& unit, bool one_statement,
                                              std::uint32_t attempt, const IsolationGuard& guard) {
  while (true) {
    std::expected<std::optional<std::vector<GroupMember>>, BackendError> stage;
    // The planner runs with the unit entered, just as calls do, so work it does can take part in
    // the group's transaction.
    if (unit) {
      const unit::Scope in = unit::Unit::enter(unit);
      stage = planner.next(context, run.outcomes);
    } else {
      stage = planner.next(context, run.outcomes);
    }
    if (unit) {
      // The unit's failure is looked at before the stage, so it is reported even when the planner
      // returned one.
      if (auto f = unit->failure()) return std::unexpected(std::move(*f));
    }
    if (!stage) return std::unexpected(std::move(stage).error());
    if (!*stage) return {};
    const std::size_t first = members.size();
    for (auto& m : **stage) members.push_back(std::move(m));
    GroupPlan plan{members, planner.options(), backend};
    if (auto refused = check_group(plan)) return std::unexpected(std::move(*refused));
    const GroupOptions effective = plan.effective_options();
    // The open transaction was begun at a fixed level. When a new stage raises the level needed,
    // its members are not run; the options go back through `replan` and the caller begins again. A
    // guard left empty switches this off.
    if (guard.isolation && guard.isolation_of && *guard.isolation < guard.isolation_of(effective)) {
      if (guard.replan != nullptr) *guard.replan = effective;
      return {};
    }
    const ir::fragment::Backend* b = backends.backend(backend);
    const bool all_qualify = std::all_of(members.begin() + static_cast<std::ptrdiff_t>(first), members.end(),
                                         [&](const GroupMember& m) { return qualifies(m, backend, true); });
    // The backend may finish the group, commit included, together with its last statements. That
    // needs the planner to be on its last stage, no request for a roll-back, and new members that
    // all qualify.
    if (one_statement && unit && planner.last() && !effective.rollback && members.size() > first && all_qualify &&
        b != nullptr && !unit->failure()) {
      if (auto tx = unit->take()) {
        ir::exec::ExecContext shared = context;
        if (run.outcomes.size() < members.size()) run.outcomes.resize(members.size());
        const auto refs = member_refs(members, first, members.size() - first, shared, run.outcomes);
        auto done = b->finish_group(refs, shared, std::move(tx));
        switch (done.kind) {
          // The transaction goes back into the unit, and the members run through the `Stage`
          // below.
          case ir::fragment::FinishGroup::Kind::NotHandled: unit->restore(std::move(done.transaction)); break;
          case ir::fragment::FinishGroup::Kind::Handled:
            for (std::size_t k = 0; k < done.outcomes.size() && first + k < run.outcomes.size(); ++k) {
              OpOutcome& o = run.outcomes[first + k];
              o = std::move(done.outcomes[k]);
              if (o.kind == OpOutcome::Kind::Failed) {
                run.failed = true;
                if (o.error && is_conflict(*o.error) && !run.conflict) run.conflict = *o.error;
              }
            }
            // A value here, true or false, tells the caller that the transaction is used up and
            // that an empty unit is expected.
            run.finished = done.committed;
            return {};
          case ir::fragment::FinishGroup::Kind::Failed:
            // The members are to be run again singly. Since `finished` is set too, the caller does
            // not try to roll back a transaction it no longer has.
            run.fall_back = true;
            run.finished = false;
            return {};
        }
      }
    }
    Stage{members, backend, backends, context, unit, attempt, effective.on_error == ir::plan::OnError::Continue}.run(
        first, run, one_statement);
    // A failure stops the planning even when the options say to continue: that option covers the
    // members of the current stage.
    if (run.failed || run.fall_back) return {};
  }
}

// For a member run by itself: its parameters are applied, but its bindings are not read.
Output run_member(const GroupMember& member, const Backends& backends, const ir::exec::ExecContext& context) {
  if (member.parameters.empty()) return run_op(member, backends, context, std::nullopt);
  ir::exec::ExecContext mine = context;
  set_parameters(mine, member);
  return run_op(member, backends, mine, std::nullopt);
}

// Runs the members without a unit and without retries, so nothing here undoes the earlier ones
// when a later one fails.
Run run_members(const GroupPlan& plan, const Backends& backends, const ir::exec::ExecContext& context) {
  Run run;
  Stage{plan.members, plan.backend, backends, context, nullptr, 1, plan.options.on_error == ir::plan::OnError::Continue}
      .run(0, run, false);
  return run;
}

std::optional<BackendError> refusal(const GroupPlan& plan, const ir::fragment::Backend& backend) {
  std::uint64_t writing = 0;
  for (const auto& m : plan.members) {
    // A call counts as writing, since its contents are not examined here.
    if (m.op.call) {
      ++writing;
      continue;
    }
    const bool writes = std::any_of(m.op.graph.fragments.begin(), m.op.graph.fragments.end(), [&](const auto& f) {
      return f.backend == plan.backend && reaches(f, is_write_kind);
    });
    if (writes) ++writing;
  }
  const auto target = plan.write_target();
  // One writing member does not need the group's protection. From two on, the backend must declare
  // transactions or statements whose writes are atomic.
  if (writing < 2 || !target) return std::nullopt;
  const auto caps = backend.capabilities();
  if (caps && (caps->transactions || (caps->statement && caps->statement->atomic_writes))) return std::nullopt;
  return BackendError::unsupported(
      ir::group::atomic_group_refusal(ir::source::BackendId{ir::source::to_string(*target)}, writing));
}

// The level the backend declares for the source the group first reads or
// writes there; none when it declares none.
std::optional<caps::IsolationLevel> default_isolation(const GroupPlan& plan, const ir::fragment::Backend& backend) {
  // Captures nothing, so that it converts to the plain function pointer `reaches` takes.
  const auto touches = [](NK k) { return k == NK::Scan || is_write_kind(k); };
  for (const auto& m : plan.members) {
    for (const auto& f : m.op.graph.fragments) {
      if (f.backend != plan.backend || !reaches(f, touches)) continue;
      // Capabilities are the backend's own, the same for each of its sources.
      const auto caps = backend.capabilities();
      if (!caps || !caps->transactions) return std::nullopt;
      return caps->transactions->isolation;
    }
  }
  return std::nullopt;
}

// Rewrites the error when retries were allowed and the group still ended on a conflict; other
// results pass unchanged. The new error is again a serialization failure, also after a deadlock,
// so `is_conflict` still holds for it.
GroupResult gave_up(GroupResult result, std::uint32_t attempts, std::uint32_t allowed) {
  const BackendError* first = result.first_error();
  if (allowed <= 1 || first == nullptr || !is_conflict(*first)) return result;
  result.error = BackendError::db(ir::failure::DbFailure::make(
      ir::failure::DbFailure::Kind::SerializationFailure,
      "the atomic group still conflicted after " + std::to_string(attempts) + " attempt(s): " + first->to_string()));
  return result;
}

// The order of the checks matters: the plan's own consistency first, then an enclosing
// transaction, and last the backend's abilities. A script's transaction on another backend is not
// joined.
GroupResult execute_group(const GroupPlan& plan, const Backends& backends, const ir::exec::ExecContext& context,
                          Sleeper sleeper) {
  if (auto refused = check_group(plan)) return GroupResult::refused(plan.members.size(), std::move(*refused));
  const ir::exec::ExecContext ctx = fixed_time(context);
  if (const auto top = unit::ambient_top(); top && top->backend() == plan.backend) {
    // The group would share the script's transaction and has none of its own to roll back.
    if (plan.options.rollback) {
      return GroupResult::refused(
          plan.members.size(),
          BackendError::unsupported("a group that must roll back cannot run inside a script's transaction"));
    }
    return in_enclosing(plan, backends, ctx, top);
  }
  const ir::fragment::Backend* backend = backends.backend(plan.backend);
  if (backend == nullptr) {
    // Without a registered backend of this name the members run with no transaction, and
    // `committed` says just that none failed.
    if (plan.backend.name.view() == "residual") {
      Run run = run_members(plan, backends, ctx);
      GroupResult r;
      r.outcomes = std::move(run.outcomes);
      r.attempts = 1;
      r.committed = !run.failed;
      return r;
    }
    return GroupResult::refused(plan.members.size(),
                                BackendError::internal("no backend named " + ir::source::to_string(plan.backend)));
  }
  if (auto refused = refusal(plan, *backend)) return GroupResult::refused(plan.members.size(), std::move(*refused));
  Local local(backends, std::move(sleeper));
  return backend->execute_group(plan, local, ctx);
}

GroupResult Local::run_group(const GroupPlan& plan, const ir::exec::ExecContext& context) {
  const ir::fragment::Backend* backend = backends_.backend(plan.backend);
  if (backend == nullptr) {
    return GroupResult::refused(plan.members.size(),
                                BackendError::internal("no backend named " + ir::source::to_string(plan.backend)));
  }
  const ir::exec::ExecContext ctx = context;
  const GroupOptions options = plan.effective_options();
  // The level is the one asked for, else the one the backend declares, else ReadCommitted.
  const caps::IsolationLevel level =
      options.isolation.value_or(default_isolation(plan, *backend).value_or(caps::IsolationLevel::ReadCommitted));
  const std::uint32_t allowed = allowed_attempts(options);
  const Budget budget(ctx);
  const bool keep_going = options.on_error == ir::plan::OnError::Continue;
  // Once cleared, it stays false for the remaining attempts too.
  bool one_statement = true;
  for (std::uint32_t attempt = 1;; ++attempt) {
    const bool exhausted = budget.exhausted(attempt, allowed);
    auto tx = backend->begin(level);
    if (!tx) {
      if (is_conflict(tx.error()) && !exhausted) {
        pause(sleeper_, options, attempt);
        continue;
      }
      GroupResult r = GroupResult::refused(plan.members.size(), std::move(tx).error());
      r.attempts = attempt;
      return gave_up(std::move(r), attempt, allowed);
    }
    // The unit holds the transaction while members run and hands it back through `take`. A new
    // unit and a new `Run` for each attempt keep results of an abandoned attempt out of the next.
    auto u = std::make_shared<unit::Unit>(plan.backend, std::move(*tx));
    Run run;
    Stage{plan.members, plan.backend, backends_, ctx, u, attempt, keep_going}.run(0, run, one_statement);
    std::unique_ptr<ir::fragment::Transaction> mine = u->take();
    if (!mine) fatal("the group's transaction is still in its unit");
    // This comes before the test for conflicts and does not use up an attempt: attempt 1 goes to 0
    // and the loop raises it to 1 again. It cannot repeat endlessly, since the one-statement path
    // is now off.
    if (run.fall_back) {
      TAVRIC_DEBUG(kTarget, "the group's one statement failed; running its members one by one");
      rollback(std::move(mine));
      one_statement = false;
      --attempt;  // the same attempt again
      continue;
    }
    // On the last attempt a conflict falls through to the roll-back below, because a conflicted
    // run is also marked failed.
    if (run.conflict && !exhausted) {
      TAVRIC_DEBUG(kTarget, "group conflict; retrying", {"attempt", attempt}, {"error", run.conflict->to_string()});
      rollback(std::move(mine));
      pause(sleeper_, options, attempt);
      continue;
    }
    GroupResult r;
    r.attempts = attempt;
    // A group that asks for roll-back ends here even when all its members succeeded; their output
    // is still returned, marked as rolled back.
    if (run.failed || options.rollback) {
      auto rb = std::move(*mine).rollback();
      r.outcomes = rolled_back(std::move(run.outcomes));
      if (!rb) r.error = std::move(rb).error();
      return gave_up(std::move(r), attempt, allowed);
    }
    auto committed = std::move(*mine).commit();
    if (committed) {
      r.outcomes = std::move(run.outcomes);
      r.committed = true;
      return r;
    }
    // Committing consumed the transaction, so this retry has nothing to roll back.
    if (is_conflict(committed.error()) && !exhausted) {
      TAVRIC_DEBUG(kTarget, "group commit conflict; retrying", {"attempt", attempt},
                   {"error", committed.error().to_string()});
      pause(sleeper_, options, attempt);
      continue;
    }
    r.outcomes = rolled_back(std::move(run.outcomes));
    r.error = std::move(committed).error();
    return gave_up(std::move(r), attempt, allowed);
  }
}

// A planned group inside a script's transaction: planned once, no retries.
std::pair<std::vector<GroupMember>, GroupResult> planned_in_enclosing(GroupPlanner& planner,
                                                                      const ir::source::BackendId& backend_id,
                                                                      const Backends& backends,
                                                                      const ir::exec::ExecContext& ctx,
                                                                      const std::shared_ptr<unit::Unit>& top) {
  // As in `in_enclosing`, the count shows whether this group wrote before it failed.
  const std::uint64_t writes = top->writes();
  planner.start(1);
  std::vector<GroupMember> members;
  Run run;
  // No unit, no one-statement run and an empty guard: the level of the script's transaction cannot
  // be changed from here, so the planner is not asked to start over.
  auto planned = plan_stages(planner, members, run, backend_id, backends, ctx, nullptr, false, 1, {});
  GroupResult r;
  r.attempts = 1;
  if (!planned || run.failed) {
    if (top->writes() != writes) {
      // A planning error takes precedence over a member's. Either pointer leads into a value moved
      // further down, so the poisoning comes first.
      const BackendError* e = !planned ? &planned.error() : first_failure(run.outcomes);
      top->poison(e != nullptr ? *e : BackendError::internal("a nested write failed"));
    }
    r.outcomes = rolled_back(std::move(run.outcomes));
    if (!planned) r.error = std::move(planned).error();
    return {std::move(members), std::move(r)};
  }
  r.outcomes = std::move(run.outcomes);
  r.committed = true;
  return {std::move(members), std::move(r)};
}

// After a conflict: the stronger isolation, and more attempts when asked.
void merge_options(GroupOptions& current, const GroupOptions& now) {
  if (now.isolation && current.isolation) {
    current.isolation = stronger(*now.isolation, *current.isolation);
  } else if (now.isolation) {
    current.isolation = now.isolation;
  }
  // The back-off is taken over together with a higher number of attempts; a change to the back-off
  // alone has no effect.
  if (now.attempts > current.attempts) {
    current.attempts = now.attempts;
    current.backoff = now.backoff;
  }
}

// The counterpart of `Local::run_group` for members not known in advance. Each attempt starts the
// planner again and plans from an empty list, since what it read in an abandoned transaction may
// no longer hold.
std::pair<std::vector<GroupMember>, GroupResult> execute_planned(const ir::source::SourceRef& target,
                                                                 const Backends& backends,
                                                                 const ir::exec::ExecContext& context,
                                                                 GroupPlanner& planner, const Sleeper& sleeper) {
  const ir::exec::ExecContext ctx = fixed_time(context);
  const ir::source::BackendId& backend_id = target.backend;
  if (const auto top = unit::ambient_top(); top && top->backend() == backend_id) {
    return planned_in_enclosing(planner, backend_id, backends, ctx, top);
  }
  const ir::fragment::Backend* backend = backends.backend(backend_id);
  if (backend == nullptr) {
    return {{},
            GroupResult::refused(0, BackendError::internal("no backend named " + ir::source::to_string(backend_id)))};
  }
  GroupOptions options = planner.options();
  std::optional<caps::IsolationLevel> declared;
  if (!options.isolation) {
    if (const auto caps = backend->capabilities(); caps && caps->transactions) declared = caps->transactions->isolation;
  }
  // The same rule sets the level a transaction begins with and the level the guard demands, so the
  // two can be compared.
  const auto isolation_of = [declared](const GroupOptions& o) {
    return o.isolation.value_or(declared.value_or(caps::IsolationLevel::ReadCommitted));
  };
  const Budget budget(ctx);
  bool one_statement = true;
  const auto merge = [&] { merge_options(options, planner.options()); };
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Worked out anew each time, because merging options after a conflict can raise the number of
    // attempts.
    const std::uint32_t allowed = allowed_attempts(options);
    const bool exhausted = budget.exhausted(attempt, allowed);
    const caps::IsolationLevel level = isolation_of(options);
    auto tx = backend->begin(level);
    if (!tx) {
      if (is_conflict(tx.error()) && !exhausted) {
        pause(sleeper, options, attempt);
        continue;
      }
      GroupResult r = GroupResult::refused(0, std::move(tx).error());
      r.attempts = attempt;
      return {{}, gave_up(std::move(r), attempt, allowed)};
    }
    auto u = std::make_shared<unit::Unit>(backend_id, std::move(*tx));
    planner.start(attempt);
    std::vector<GroupMember> members;
    Run run;
    std::optional<GroupOptions> replan;
    auto planned = plan_stages(planner, members, run, backend_id, backends, ctx, u, one_statement, attempt,
                               IsolationGuard{&replan, level, isolation_of});
    // Taken before `finished` is looked at: the unit is empty when the backend finished the group,
    // and that is an error just when `finished` is unset.
    std::unique_ptr<ir::fragment::Transaction> mine = u->take();
    // The backend has already ended the transaction, so this branch neither commits nor rolls
    // back.
    if (run.finished) {
      if (run.fall_back) {
        one_statement = false;
        --attempt;
        continue;
      }
      if (run.conflict && !exhausted) {
        TAVRIC_DEBUG(kTarget, "planned group conflict; retrying", {"attempt", attempt},
                     {"error", run.conflict->to_string()});
        merge();
        pause(sleeper, options, attempt);
        continue;
      }
      GroupResult r;
      r.attempts = attempt;
      r.committed = *run.finished;
      r.outcomes = *run.finished ? std::move(run.outcomes) : rolled_back(std::move(run.outcomes));
      return {std::move(members), gave_up(std::move(r), attempt, allowed)};
    }
    if (!mine) fatal("the group's transaction is still in its unit");
    // Starts the same attempt over with the options the new stage calls for. The next transaction
    // begins at the level the guard found missing, so each such restart is at a higher level than
    // the one before.
    if (replan) {
      rollback(std::move(mine));
      options = *replan;
      --attempt;
      continue;
    }
    if (run.fall_back) {
      rollback(std::move(mine));
      one_statement = false;
      --attempt;
      continue;
    }
    // A conflict can come from the planning itself or from a member; the planning error is looked
    // at first.
    const BackendError* conflict =
        !planned && is_conflict(planned.error()) ? &planned.error() : (run.conflict ? &*run.conflict : nullptr);
    if (conflict != nullptr && !exhausted) {
      TAVRIC_DEBUG(kTarget, "planned group conflict; retrying", {"attempt", attempt}, {"error", conflict->to_string()});
      rollback(std::move(mine));
      merge();
      pause(sleeper, options, attempt);
      continue;
    }
    GroupResult r;
    r.attempts = attempt;
    // A group whose options ask for roll-back is rolled back, as a group of
    // known members is.
    if (!planned || run.failed || options.rollback) {
      auto rb = std::move(*mine).rollback();
      r.outcomes = rolled_back(std::move(run.outcomes));
      // The planning error is the cause and outranks a failure of the roll-back, which is reported
      // just when planning succeeded.
      if (!planned) {
        r.error = std::move(planned).error();
      } else if (!rb) {
        r.error = std::move(rb).error();
      }
      return {std::move(members), gave_up(std::move(r), attempt, allowed)};
    }
    auto committed = std::move(*mine).commit();
    if (committed) {
      r.outcomes = std::move(run.outcomes);
      r.committed = true;
      return {std::move(members), std::move(r)};
    }
    if (is_conflict(committed.error()) && !exhausted) {
      TAVRIC_DEBUG(kTarget, "planned group commit conflict; retrying", {"attempt", attempt},
                   {"error", committed.error().to_string()});
      // The planner may have raised its options while planning this attempt; they are merged
      // before the pause so that the wait and the next attempt already use them.
      merge();
      pause(sleeper, options, attempt);
      continue;
    }
    // A failed commit reports completed members as rolled back and gives the commit's error for
    // the group as a whole.
    r.outcomes = rolled_back(std::move(run.outcomes));
    r.error = std::move(committed).error();
    return {std::move(members), gave_up(std::move(r), attempt, allowed)};
  }
}

}  // namespace velid_webdata_exec::batch
