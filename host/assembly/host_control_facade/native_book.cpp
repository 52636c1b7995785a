/*
 * Joins the book of native viewers to a ladder table that does not exist yet when the book is
 * made. The view is built first, the book over it, and the statistics book over that; copies of a
 * NativeBook share all three. Binding the table later changes only the view, which looks the table
 * up afresh on each ladder question, so the book need not be rebuilt.
 */
#include "host/assembly/host_control_facade/native_book.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "host/encode/chain_ladder/table.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/policy/native_policy/adaptive_book.h"

namespace tavric_host::host_control_facade {

class LadderView final : public native_policy::CaptureView {
 public:
  explicit LadderView(std::shared_ptr<const chain_api::ChainHints> hints) : hints_(std::move(hints)) {}

  void bind(const std::shared_ptr<chain_ladder::ChainLadderTable>& table) {
    std::lock_guard lock(mutex_);
    table_ = table;
  }

  std::optional<std::uint32_t> native_primary_ceiling() override {
    const auto table = ladders();
    if (!table) return std::nullopt;
    const auto targets = table->native_primary_ceiling();
    if (!targets) return std::nullopt;
    return targets->bitrate_bps;
  }
  // 0 is the ladder's refusal; 1 (accepted) and 2 (no ladder yet) both let
  // HEVC through.
  bool hevc_ok(std::uint32_t chain) override {
    const auto table = ladders();
    return !table || table->hevc_ok(chain) != 0;
  }
  void refresh_primary_native_targets() override {
    if (const auto table = ladders()) table->refresh_primary_native_targets();
  }
  std::uint8_t active_codec() override {
    // Without hints the codec reads as 0. The relaxed load orders no other memory, so nothing else
    // may be concluded from the value seen.
    return hints_ ? hints_->active_codec.load(std::memory_order_relaxed) : std::uint8_t{0};
  }

 private:
  // Holds the mutex just long enough to turn the weak pointer into a shared one. The caller then
  // works on the table unlocked, and its shared pointer keeps the table alive until the call is
  // over.
  std::shared_ptr<chain_ladder::ChainLadderTable> ladders() const {
    std::lock_guard lock(mutex_);
    return table_.lock();
  }

  const std::shared_ptr<const chain_api::ChainHints> hints_;
  mutable std::mutex mutex_;
  std::weak_ptr<chain_ladder::ChainLadderTable> table_;
};

NativeBook NativeBook::make(std::shared_ptr<const game_mode::GameMode> game,
                            std::shared_ptr<const chain_api::ChainHints> primary_hints) {
  NativeBook out;
  out.view_ = std::make_shared<LadderView>(std::move(primary_hints));
  out.book_ = native_policy::Book::make({.capture = out.view_, .game = std::move(game)});
  out.stats_book_ = native_policy::adaptive_book(out.book_);
  return out;
}

void NativeBook::bind_ladders(const std::shared_ptr<chain_ladder::ChainLadderTable>& table) const {
  view_->bind(table);
}

}  // namespace tavric_host::host_control_facade
