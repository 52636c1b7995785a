#include "velid-webdata/ir/fragment_backend.h"

namespace velid_webdata_ir {

std::expected<std::optional<std::vector<MemberRun>>, BackendError> Backend::execute_group_prefix(
    const std::vector<GroupMemberRef>& members, const ExecContext& context, Transaction& transaction) const {
  (void)members;
  (void)context;
  (void)transaction;
  return std::optional<std::vector<MemberRun>>();
}

FinishGroup Backend::finish_group(const std::vector<GroupMemberRef>& members, const ExecContext& context,
                                  std::unique_ptr<Transaction> transaction) const {
  (void)members;
  (void)context;
  return FinishGroup::not_handled(std::move(transaction));
}

GroupResult Backend::execute_group(const GroupPlan& group, GroupRunner& runner, const ExecContext& context) const {
  return runner.run_group(group, context);
}

}  // namespace velid_webdata_ir
