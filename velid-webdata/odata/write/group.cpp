/*
 * Gathers planned writes into a WriteGroup, refuses those that cannot be stored atomically
 * together, and chooses the options they run with. A member's index ties together its operation,
 * label, source and returned columns, so `push` and `truncate` change all of these in step. When
 * planning has to happen inside a transaction, `run_in_tx` gives the batch runner a planner that
 * calls the stage planner step by step and passes on what each stage added. The group and the
 * result then go back to the caller as a pair.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "velid-webdata/exec/batch.h"
#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/odata/write/plan.h"

namespace velid_webdata_odata::write {

namespace {

// "/Docs/" becomes "/Docs", and a label of slashes alone becomes empty.
std::string trim_slashes(std::string label) {
  while (!label.empty() && label.back() == '/') label.pop_back();
  return label;
}

ODataError stored_apart(std::string_view recorded, std::string_view added, std::string target) {
  return ODataError::not_implemented("the writes to `" + std::string(recorded) + "` and `" + std::string(added) +
                                     "` are stored apart; an atomic group cannot span them")
      .with_target(std::move(target));
}

namespace caps = ir::capabilities;

// The text a planning failure inside the transaction reaches the runner
// with; the planner's own error is what the request is answered with.
constexpr const char* kPlanningFailed = "velid-planning-failed";

// Plans the request inside the runner's transaction, from a fresh group at
// each attempt, and hands the runner each stage's new members.
class InTx final : public velid_webdata_exec::batch::GroupPlanner {
 public:
  // `factory` and `stages` are kept as references, so both must outlive the planner.
  InTx(ir::group::GroupOptions options, const GroupFactory& factory, const StagePlanner& stages,
       ir::source::BackendId backend)
      : group_(factory()), options_(options), factory_(factory), stages_(stages), backend_(std::move(backend)) {}

  // Resets all that an attempt builds up. A leftover `error_` would make `run_in_tx` report a
  // failure from an earlier attempt even when the retry succeeded.
  void start(std::uint32_t /*attempt*/) override {
    group_ = factory_();
    group_.tx_backend = backend_;
    step_ = 0;
    handed_out_ = 0;
    last_ = false;
    error_.reset();
  }

  // Runs stages until one adds members or says that none follow. If stage 0 adds two members and
  // wants more, members 0 and 1 are handed out; if stage 1 adds nothing, the loop goes on; if
  // stage 2 adds one and ends, member 2 is handed out and `last_` is set.
  std::expected<std::optional<std::vector<ir::group::GroupMember>>, ir::fragment::BackendError> next(
      const ir::exec::ExecContext& /*context*/, const std::vector<ir::group::OpOutcome>& /*outcomes*/) override {
    while (true) {
      auto more = stages_(group_, step_);
      ++step_;
      if (!more) {
        error_ = std::move(more.error());
        return std::unexpected(ir::fragment::BackendError::internal(kPlanningFailed));
      }
      if (group_.members.size() > handed_out_) {
        // The new members are copied, not moved, because the group itself is returned to the
        // caller when the run ends.
        std::vector<ir::group::GroupMember> added(group_.members.begin() + static_cast<std::ptrdiff_t>(handed_out_),
                                                  group_.members.end());
        handed_out_ = group_.members.size();
        last_ = !*more;
        return std::optional(std::move(added));
      }
      if (!*more) return std::optional<std::vector<ir::group::GroupMember>>();
    }
  }

  // Reads the current group, so a stage that marks it serializable changes the answer of later
  // calls. Isolation is only ever raised, and the caller's backoff and attempts are replaced.
  ir::group::GroupOptions options() const override {
    ir::group::GroupOptions o = options_;
    o.backoff = {0, 10'000'000};
    o.attempts = 4;
    if (group_.serializable && (!o.isolation || *o.isolation < caps::IsolationLevel::Serializable)) {
      o.isolation = caps::IsolationLevel::Serializable;
    }
    return o;
  }

  bool last() const override { return last_; }

  WriteGroup& group() { return group_; }
  std::optional<ODataError>& error() { return error_; }

 private:
  WriteGroup group_;
  ir::group::GroupOptions options_;
  const GroupFactory& factory_;
  const StagePlanner& stages_;
  ir::source::BackendId backend_;
  std::uint32_t step_ = 0;
  std::size_t handed_out_ = 0;
  std::optional<ODataError> error_;
  bool last_ = false;
};

}  // namespace

// A plain group gets a single attempt. `retry_conflicts` alone adds retries but leaves isolation
// unset, while `serializable` brings both.
ir::group::GroupOptions group_options(const WriteGroup& group) {
  ir::group::GroupOptions o;
  o.attempts = 1;
  if (group.serializable || group.retry_conflicts) {
    o.backoff = {0, 10'000'000};
    o.attempts = 4;
  }
  if (group.serializable) o.isolation = caps::IsolationLevel::Serializable;
  return o;
}

std::expected<PlannedInTx, ODataError> run_in_tx(const Engine& engine, const ir::source::SourceRef& lock,
                                                 ir::group::GroupOptions options,
                                                 std::optional<caps::IsolationLevel> lock_isolation,
                                                 const GroupFactory& factory, const StagePlanner& stages,
                                                 const ir::exec::ExecContext& context) {
  // The lock's isolation is a fallback and does not override a level the caller chose.
  if (!options.isolation) options.isolation = lock_isolation;
  InTx planner(options, factory, stages, lock.backend);
  auto [members, result] = velid_webdata_exec::batch::execute_planned(lock, engine.backends(), context, planner);
  (void)members;  // the planner's group holds the same members, with their labels and sources
  // Checked before the result is used, since after a planning failure the runner was given only
  // the fixed text.
  if (auto& e = planner.error()) return std::unexpected(std::move(*e));
  return PlannedInTx{std::move(planner.group()), std::move(result)};
}

// Appends a member and returns its index. The backend check comes before any list is touched, so a
// refusal leaves the group unchanged. A member without a source is not checked here.
std::expected<std::uint32_t, ODataError> WriteGroup::push(ir::group::GroupMember member, std::string label,
                                                          std::optional<ir::source::SourceRef> source) {
  label = trim_slashes(std::move(label));
  if (source) {
    for (const auto& held : sources) {
      if (held && held->backend != source->backend) {
        return std::unexpected(stored_apart(held->name.view(), source->name.view(), std::move(label)));
      }
    }
  }
  const auto index = static_cast<std::uint32_t>(members.size());
  member = chain.defer(std::move(member));
  member.number = index;
  // The names must be copied before the next line moves the member away; `fresh_stored` looks them
  // up by index.
  columns.push_back(member.op.names);
  members.push_back(std::move(member));
  labels.push_back(std::move(label));
  sources.push_back(std::move(source));
  return index;
}

// Works from the fragments and calls of the operations, not from `sources`. Residual parts are
// skipped: members on residual and "mem" give "mem", and residual is the answer only when nothing
// else is found. `first` keeps the member's index so that the refusal can name both sides.
std::expected<ir::source::BackendId, ODataError> WriteGroup::backend() const {
  std::optional<std::pair<ir::source::BackendId, std::size_t>> first;
  const auto named = [&](std::size_t i) -> std::string { return sources[i] ? sources[i]->name.str() : labels[i]; };
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::vector<ir::source::BackendId> ids;
    for (const auto& f : members[i].op.graph.fragments) ids.push_back(f.backend);
    if (members[i].op.call) ids.push_back(members[i].op.call->backend());
    for (const auto& id : ids) {
      if (id == ir::source::BackendId::residual()) continue;
      if (!first) {
        first = {id, i};
      } else if (first->first != id) {
        return std::unexpected(stored_apart(named(first->second), named(i), labels[i]));
      }
    }
  }
  return first ? first->first : ir::source::BackendId::residual();
}

// Counts only members with a source, and fewer than two pass. Checking the first source's backend
// is enough because `push` holds all sources to one backend. A backend that reports no
// capabilities is refused like one without transactions.
std::expected<void, ODataError> WriteGroup::untransactional_writes(const Engine& engine) const {
  std::size_t count = 0;
  const ir::source::SourceRef* source = nullptr;
  for (const auto& s : sources) {
    if (!s) continue;
    ++count;
    if (source == nullptr) source = &*s;
  }
  if (source == nullptr || count < 2) return {};
  const ir::fragment::Backend* backend = engine.backends().backend(source->backend);
  if (backend == nullptr) return {};
  const auto caps = backend->capabilities();
  if (caps && (caps->transactions || (caps->statement && caps->statement->atomic_writes))) return {};
  return std::unexpected(
      ODataError::not_implemented(ir::group::atomic_group_refusal(ir::source::BackendId{source->name.str()}, count))
          .with_target(source->name.str()));
}

// Drops members from `length` on: cutting five to three keeps 0 to 2. `keyed_members` holds
// indexes, so it is filtered by value instead of resized. `next_slot` is not wound back, so slots
// of dropped members are not reused.
void WriteGroup::truncate(std::size_t length) {
  if (length >= members.size()) return;
  members.resize(length);
  labels.resize(length);
  sources.resize(length);
  columns.resize(length);
  std::erase_if(keyed_members, [&](std::uint32_t m) { return m >= length; });
  chain.truncate(length);
}

}  // namespace velid_webdata_odata::write
