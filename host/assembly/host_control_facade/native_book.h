// The host's one book of native viewers, composed over the primary chain's
// ladder and the capture's wire codec.
//
// The ladder table is built with the native policy (its ports ask the policy
// for the primary codec), so the book's view of the ladder is bound once the
// table exists and holds it weakly: the table holds the policy, never the
// other way round. Before the binding, and after the table is gone, the view
// reports no primary ceiling and refreshes nothing.
//
//   auto native = NativeBook::make(game_mode, primary_hints);
//   auto table = ChainLadderTable::make(registry, std::make_shared<LadderPorts>(native.policy(), hints, game_mode));
//   native.bind_ladders(table);
//   stats = std::make_shared<adaptive::NativeTxStats>(native.stats_book(), rates);
#pragma once

#include <memory>

#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_policy/book.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::chain_api {
struct ChainHints;
}
namespace tavric_host::chain_ladder {
class ChainLadderTable;
}
namespace tavric_host::game_mode {
class GameMode;
}

namespace tavric_host::host_control_facade {

class LadderView;

class NativeBook {
 public:
  static NativeBook make(std::shared_ptr<const game_mode::GameMode> game,
                         std::shared_ptr<const chain_api::ChainHints> primary_hints);

  // The ladders the book reads the primary ceiling and HEVC verdict from.
  void bind_ladders(const std::shared_ptr<chain_ladder::ChainLadderTable>& table) const;

  const std::shared_ptr<native_policy::Book>& book() const noexcept { return book_; }
  // The book as the chains, ladders, admission and recovery read it.
  native_policy::Policy policy() const { return native_policy::Policy(book_); }
  // The book as a native session's transmit statistics reserve in it.
  const std::shared_ptr<adaptive::NativePolicyBook>& stats_book() const noexcept { return stats_book_; }

 private:
  std::shared_ptr<LadderView> view_;
  std::shared_ptr<native_policy::Book> book_;
  std::shared_ptr<adaptive::NativePolicyBook> stats_book_;
};

}  // namespace tavric_host::host_control_facade
