/*
 * Supplies the default write-group hooks, so a backend that overrides none of them leaves group
 * execution to the runner passed in.
 */
#include "velid-webdata/ir/fragment_backend.h"

namespace velid_webdata_ir::fragment {

std::expected<std::optional<std::vector<MemberRun>>, BackendError> Backend::execute_group_prefix(
    const std::vector<GroupMemberRef>& members, const exec::ExecContext& context, Transaction& transaction) const {
  (void)members;
  (void)context;
  (void)transaction;
  // A success value holding an empty optional, which tells the caller "not handled" as opposed to
  // an error.
  return std::optional<std::vector<MemberRun>>();
}

FinishGroup Backend::finish_group(const std::vector<GroupMemberRef>& members, const exec::ExecContext& context,
                                  std::unique_ptr<Transaction> transaction) const {
  (void)members;
  (void)context;
  // The transaction was passed in by value, so it must be handed back here; otherwise it would be
  // destroyed on return.
  return FinishGroup::not_handled(std::move(transaction));
}

group::GroupResult Backend::execute_group(const group::GroupPlan& group, group::GroupRunner& runner,
                                          const exec::ExecContext& context) const {
  return runner.run_group(group, context);
}

}  // namespace velid_webdata_ir::fragment
