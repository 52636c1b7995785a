// The interface every storage backend implements: what it can run, running one
// fragment, transactions, and the three hooks of write groups. Backends are
// shared between requests and threads; row streams and transactions belong to
// one caller at a time and may move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/failure.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/group.h"

namespace velid_webdata_ir::fragment {

// Rows, then a trailer last; an error may stand in for any item.
class RowStream {
 public:
  virtual ~RowStream() = default;
  // None once the stream is exhausted.
  virtual std::optional<std::expected<StreamItem, BackendError>> next() = 0;
};

// Owned by whoever began it. commit and rollback consume it: call them on an
// rvalue and drop it afterwards. Backends recognise their own transactions by
// their concrete type (dynamic_cast).
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual std::expected<void, BackendError> commit() && = 0;
  virtual std::expected<void, BackendError> rollback() && = 0;
};

// One member of a write group as the group hooks see it.
struct GroupMemberRef {
  struct Binding {
    std::size_t position = 0;  // of the earlier member, from the first member of the call
    shared_str::SharedStr name;
    std::uint32_t value = 0;
  };
  const Fragment* fragment = nullptr;  // the member's first fragment
  std::vector<Binding> bindings;
  const std::vector<shared_str::SharedStr>* names = nullptr;
  bool flag = false;
};

// The answer of finish_group.
struct FinishGroup {
  enum class Kind : std::uint8_t { NotHandled, Handled, Failed };
  Kind kind = Kind::NotHandled;
  std::unique_ptr<Transaction> transaction;  // NotHandled: given back
  std::vector<group::OpOutcome> outcomes;    // Handled: one per member
  bool committed = false;                    // Handled
  static FinishGroup not_handled(std::unique_ptr<Transaction> tx) {
    return {Kind::NotHandled, std::move(tx), {}, false};
  }
  static FinishGroup handled(std::vector<group::OpOutcome> o, bool committed) {
    return {Kind::Handled, nullptr, std::move(o), committed};
  }
  static FinishGroup failed() { return {Kind::Failed, nullptr, {}, false}; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::shared_ptr<const capabilities::Capabilities> capabilities() const = 0;
  // A transaction begun by another backend is answered with an error.
  virtual std::expected<std::unique_ptr<RowStream>, BackendError> execute(const Fragment& fragment,
                                                                          std::vector<InputBatch> inputs,
                                                                          const exec::ExecContext& context,
                                                                          Transaction* transaction) const = 0;
  virtual std::expected<std::unique_ptr<Transaction>, BackendError> begin(
      capabilities::IsolationLevel isolation) const = 0;

  // Offered two or more consecutive members for one round trip; nothing means not handled.
  virtual std::expected<std::optional<std::vector<MemberRun>>, BackendError> execute_group_prefix(
      const std::vector<GroupMemberRef>& members, const exec::ExecContext& context, Transaction& transaction) const;
  virtual FinishGroup finish_group(const std::vector<GroupMemberRef>& members, const exec::ExecContext& context,
                                   std::unique_ptr<Transaction> transaction) const;
  virtual group::GroupResult execute_group(const group::GroupPlan& group, group::GroupRunner& runner,
                                           const exec::ExecContext& context) const;
};

}  // namespace velid_webdata_ir::fragment
