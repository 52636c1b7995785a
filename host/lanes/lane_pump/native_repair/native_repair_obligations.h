// The pump's record of each original whose delivery it still answers for:
// opened when the original is written, it follows every RTX repair sent for
// it (its attempts), takes the transport-wide feedback on each, and says
// whether a repair may go out now, when a lost repair is renewed without a
// new NACK, when the first repair earns one copy 27 ms later, and when the
// record ends.
//
//   auto token = obligations.next_token(src_gen);
//   obligations.commit_original({.token = token, .osn = seq}, rtp_ts, now, route, writer_key);
//   if (obligations.permits(seq, rtp_ts, route, writer_key, binding))
//     if (auto tag = obligations.attempt_tag(seq, rtp_ts, route, writer_key, binding)) ... write, then
//       obligations.commit_attempt(*tag, now, binding);
//
// A token (a per-pump number and the unit's source generation) names one
// obligation for its whole life, so feedback for a sequence number since
// reused by a newer original is recognised and ignored. At most 1,024
// obligations are held: opening one more retires only the oldest. Pump task
// only; no lock.
//
// A viewer's NACK storm asks for every pass of the pump what is due next:
// the table keeps beside it the waiting copies by due instant, the
// obligations whose newest attempt was lost (the only ones a renewal can
// come due for) and the originals by write instant, so that a pass reads
// what is due instead of walking 1,024 obligations. Obligations due at the
// same instant come in the order they were armed.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/env/env.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump::native_repair_obligation {

using platform::runtime::Duration;
using platform::runtime::Instant;
using RepairIdentity = native_rtp_feedback::RepairIdentity;

inline constexpr std::string_view kTarget = "tavric_host::pump_b3::native_repair_obligation";
inline constexpr std::size_t kObligationLimit = 1024;
inline constexpr std::size_t kAttemptHistory = 4;
inline constexpr std::size_t kCopiesWaiting = 8;
inline constexpr Duration kCopyDelay = std::chrono::milliseconds(27);
inline constexpr Duration kCopyLife = std::chrono::milliseconds(100);
inline constexpr Duration kRenewAfter = std::chrono::milliseconds(250);
inline constexpr std::uint64_t kCopyCreditCap = 2400;

extern const platform::env::Switch<bool> kObligationsOn;  // TAVRIC_NATIVE_REPAIR_OBLIGATION
extern const platform::env::Switch<bool> kCopiesOn;       // TAVRIC_NATIVE_REPAIR_COPY

// 5 % of every written original's wire bytes (hundredths kept between
// accruals) credited to obligation copies, at most 2,400 bytes.
class CopyCredit {
 public:
  void add_written(std::uint64_t wire_bytes);
  std::uint64_t credit() const { return credit_; }
  std::uint64_t rest() const { return hundredths_; }
  // Spends up to `bytes` of the credit.
  void spend(std::uint64_t bytes) { credit_ -= std::min(credit_, bytes); }
  // Spends exactly `bytes`; false (and nothing spent) when they are not there.
  bool take(std::uint64_t bytes);
  void reset() { credit_ = hundredths_ = 0; }

 private:
  std::uint64_t credit_ = 0;
  std::uint64_t hundredths_ = 0;
};

struct Token {
  std::uint64_t seq = 0;
  std::uint64_t src_gen = 0;
  friend bool operator==(const Token&, const Token&) = default;
};

// The session's RTX binding as the obligations compare it: by the writer's
// identity, and for copies by its SSRCs.
struct Binding {
  const void* writer = nullptr;
  std::uint32_t rtx_ssrc = 0;
  std::uint32_t parent_ssrc = 0;
  std::uint8_t payload_type = 0;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// The one shape of a repair's identity: the send book's. `obligation` is the
// token's per-pump number, `source` its source generation.
RepairIdentity identity_of(Token token, std::uint32_t attempt, std::uint16_t osn,
                           native_rtp_feedback::PhysicalClass klass);
inline Token token_of(const RepairIdentity& id) { return {.seq = id.obligation, .src_gen = id.source}; }

struct Attempt {
  Instant sent_at{};
  std::optional<Instant> received_at, lost_at;
  const void* writer = nullptr;
  std::uint32_t attempt = 0;
  bool renewed = false;
};

struct CopyTicket {
  Instant original_written_at{}, expires_at{};
  Token token;
  std::uint32_t attempt = 2;
  std::uint16_t osn = 0;
  std::uint64_t route = 0;
  std::uintptr_t writer_key = 0;
  std::uint32_t rtp_ts = 0;
  std::uint32_t media_ssrc = 0, parent_ssrc = 0, rtx_ssrc = 0;
  RepairIdentity identity() const;
};

// The last `kAttemptHistory` attempts an obligation replaced, oldest first;
// a push past them drops the oldest. Held in place: an obligation is opened
// for every original, and this costs it no allocation. Nor does it build
// the attempts it has room for: most obligations never see a repair, so the
// room holds nothing until the first push writes it.
class AttemptHistory {
 public:
  void push_back(const Attempt& a);
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Attempt& front() const { return room_.slots[0]; }
  const Attempt& back() const { return room_.slots[size_ - 1]; }
  const Attempt* begin() const noexcept { return room_.slots; }
  const Attempt* end() const noexcept { return room_.slots + size_; }

 private:
  // Attempts are plain values (trivially copied and destroyed): writing a
  // slot starts the room's life, and copying the history copies its bytes.
  union Room {
    Room() noexcept {}               // NOLINT(modernize-use-equals-default): a defaulted one would build the slots
    Attempt slots[kAttemptHistory];  // NOLINT(modernize-avoid-c-arrays): assigned into the union in place
  };
  static_assert(std::is_trivially_copyable_v<Attempt> && std::is_trivially_destructible_v<Attempt>);
  Room room_;
  std::size_t size_ = 0;
};

struct Obligation {
  AttemptHistory history;
  Instant original_written_at{};
  std::optional<Instant> demand_at, received_at, original_lost_at;
  std::optional<Attempt> current, copy;
  std::optional<CopyTicket> copy_ticket;
  std::optional<Instant> copy_due;
  Token token;
  std::uint64_t route = 0;
  std::uintptr_t writer_key = 0;
  std::uint32_t rtp_ts = 0;
  std::uint16_t osn = 0;
  bool copy_used = false;
  // Where the table's indexes file it: the order its copy and its lost
  // newest attempt were armed in (0 while not armed).
  std::uint64_t copy_order = 0, lost_order = 0;
  // The newest attempt: the copy when there is one, else the current one.
  Attempt* newest() { return copy ? &*copy : current ? &*current : nullptr; }
  const Attempt* newest() const { return copy ? &*copy : current ? &*current : nullptr; }
};

// The obligations held, by number: each in a slot of its own, found through
// an index of twice the table's room by the number's low bits, where the
// slots of numbers that share them are chained (consecutive numbers, as
// originals come, never share them; the 16-bit wrap keeps them consecutive).
// Slots are made in blocks that never move (an obligation keeps its address
// while it is held) and an ended one's slot is taken by the next: one opens
// for every original as the history evicts one, and neither allocates. A
// walk goes through the slots in order and may end the obligation it is at.
class ObligationTable {
 public:
  ObligationTable();

  Obligation* find(std::uint16_t osn) noexcept;
  const Obligation* find(std::uint16_t osn) const noexcept;
  bool contains(std::uint16_t osn) const noexcept { return find(osn) != nullptr; }
  // A fresh obligation for `osn`, which none holds; at most
  // `kObligationLimit` are held at once.
  Obligation& open(std::uint16_t osn);
  // Ends the obligation held for `osn`, if one is.
  void erase(std::uint16_t osn);
  void clear();
  std::size_t size() const noexcept { return held_; }
  bool empty() const noexcept { return held_ == 0; }

  // The held obligations in slot order.
  template <typename T>
  class Walk {
   public:
    using value_type = Obligation;
    using difference_type = std::ptrdiff_t;
    Walk() = default;
    Walk(T* table, std::size_t slot) : table_(table), slot_(slot) { skip(); }
    auto& operator*() const { return table_->slot(slot_).obligation; }
    auto* operator->() const { return &**this; }
    // The number the obligation is held under.
    std::uint16_t key() const { return table_->slot(slot_).osn; }
    Walk& operator++() {
      ++slot_;
      skip();
      return *this;
    }
    Walk operator++(int) {
      Walk was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Walk& a, const Walk& b) { return a.slot_ == b.slot_; }

   private:
    void skip() {
      while (slot_ < table_->made_ && !table_->slot(slot_).held) ++slot_;
    }
    T* table_ = nullptr;
    std::size_t slot_ = 0;
  };
  using iterator = Walk<ObligationTable>;
  using const_iterator = Walk<const ObligationTable>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, made_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, made_}; }

 private:
  struct Slot {
    Obligation obligation;
    std::uint16_t osn = 0;
    // The next slot (plus one; 0 for none) chained under its index entry.
    std::uint16_t next = 0;
    bool held = false;
  };
  static constexpr std::size_t kIndex = 2 * kObligationLimit;
  static constexpr std::size_t kBlock = 64;
  // The slot (plus one; 0 for none) held for `osn`.
  std::uint16_t slot_of(std::uint16_t osn) const noexcept;
  Slot& slot(std::size_t i) { return blocks_[i / kBlock].get()[i % kBlock]; }
  const Slot& slot(std::size_t i) const { return blocks_[i / kBlock].get()[i % kBlock]; }
  // A block's storage, whose slots are made one at a time as they are first
  // taken (a slot is a plain value, trivially copied and destroyed).
  struct Unmade {
    void operator()(Slot* block) const;
  };

  // By the number's low bits, the first slot (plus one) of its chain.
  std::vector<std::uint16_t> index_;
  std::vector<std::unique_ptr<Slot, Unmade>> blocks_;
  // Ended slots, the last ended taken first.
  std::vector<std::uint16_t> free_;
  std::size_t made_ = 0;
  std::size_t held_ = 0;
};

class RepairObligations {
 public:
  static bool enabled() { return kObligationsOn.get(); }
  static bool copy_enabled() { return kObligationsOn.get() && kCopiesOn.get(); }

  Token next_token(std::uint64_t src_gen);

  // Copy credit: 5 % of every original's wire bytes, kept in hundredths,
  // at most 2,400 bytes.
  void accrue_copy_credit(std::uint64_t wire_bytes) { credit_.add_written(wire_bytes); }
  bool spend_copy(std::uint64_t net) { return credit_.take(net); }
  std::uint64_t copy_credit() const noexcept { return credit_.credit(); }
  std::uint64_t copy_credit_rest() const noexcept { return credit_.rest(); }
  const CopyCredit& credit() const noexcept { return credit_; }

  void commit_original(Token token, std::uint16_t osn, std::uint32_t rtp_ts, Instant written_at, std::uint64_t route,
                       std::uintptr_t writer_key);
  std::optional<RepairIdentity> attempt_tag(std::uint16_t osn, std::uint32_t rtp_ts, std::uint64_t route,
                                            std::uintptr_t writer_key, const std::optional<Binding>& binding) const;
  void commit_attempt(const RepairIdentity& tag, Instant now, const Binding& binding);

  void schedule_copy(const RepairIdentity& tag, Instant now, std::uint32_t media_ssrc, std::uint32_t parent_ssrc,
                     std::uint32_t rtx_ssrc);
  std::optional<CopyTicket> take_due_copy(Instant now);
  bool copy_current(const CopyTicket& ticket, Instant now, std::uint64_t route, std::uintptr_t writer_key,
                    const std::optional<Binding>& binding) const;
  void commit_copy(const CopyTicket& ticket, Instant now, const Binding& binding);
  std::optional<Instant> next_copy_due() const;

  void observe(const native_rtp_feedback::RepairFeedbackEvent& event, std::uint64_t route,
               const std::optional<Binding>& binding);
  bool permits(std::uint16_t osn, std::uint32_t rtp_ts, std::uint64_t route, std::uintptr_t writer_key,
               const std::optional<Binding>& binding) const;
  // The number the NACK asked for again: its latest demand, and any standing
  // renewal withdrawn.
  void demand(std::uint16_t osn, Instant last_nacked_at);
  struct Due {
    std::uint16_t osn = 0;
    Instant due{};
  };
  std::optional<Due> next_due(const std::set<std::uint16_t>& pending, std::uint64_t route,
                              const std::optional<Binding>& binding, Duration bound, Instant now,
                              const std::unordered_map<std::uint16_t, Instant>& resend_times) const;
  bool retract_covered_autoqueue(std::uint16_t osn);
  // Marks the newest attempt of a renewal just queued (`next_due`); nullptr
  // without an obligation or attempt.
  Attempt* renew(std::uint16_t osn);

  void retire_expired(Instant now, Duration bound);
  std::optional<Instant> next_expiry(Duration bound) const;
  void retire_migrated(std::uint64_t route, std::uintptr_t writer_key, const std::optional<Binding>& binding);

  // The history evicted the original: its obligation ends ("history-evicted").
  void evicted(std::uint16_t osn);
  // Everything forgotten ("source-or-gate-retired"); tokens keep counting.
  void clear();

  const Obligation* find(std::uint16_t osn) const;
  // Changes made through it are seen from the next call on.
  Obligation* find_mut(std::uint16_t osn);
  std::size_t size() const noexcept { return table_.size(); }
  const ObligationTable& table() const noexcept { return table_; }
  std::uint64_t capacity_retired() const noexcept { return capacity_retired_; }

 private:
  // A due instant and the order it was armed in: equal instants come in that order.
  struct DueKey {
    Instant due{};
    std::uint64_t order = 0;
    friend auto operator<=>(const DueKey&, const DueKey&) = default;
  };
  // An original's write instant, its token and number, in the table's expiry
  // order. Written instants come in order (each original is written after
  // the one before), so an entry is appended; one whose obligation ended is
  // dropped when the walk reaches it.
  struct Written {
    Instant at{};
    std::uint64_t token = 0;
    std::uint16_t osn = 0;
  };
  // The parameters of the last sweep of `retire_migrated` that left nothing
  // it would retire; another sweep with them retires nothing until an
  // obligation or attempt opens that it would.
  struct Sweep {
    std::uint64_t route = 0;
    std::uintptr_t writer_key = 0;
    bool bound = false;
    const void* writer = nullptr;
    friend bool operator==(const Sweep&, const Sweep&) = default;
  };

  void retire(std::uint16_t osn, std::string_view reason);
  void erase(std::uint16_t osn);
  Obligation* lookup(std::uint16_t osn);
  void arm_copy(Obligation& o, Instant due);
  void disarm_copy(Obligation& o);
  // Files `o` as lost or not by its newest attempt.
  void file_lost(Obligation& o);
  void unfile(const Obligation& o);
  void file_written(const Obligation& o);
  // The obligation an entry of `written_` files, while it still does.
  const Obligation* filed(const Written& w) const;
  // Builds the indexes again after a change through `find_mut`; until then
  // the const queries walk the table.
  void refresh();

  ObligationTable table_;
  std::map<DueKey, std::uint16_t> copies_;
  std::map<std::uint64_t, std::uint16_t> lost_;
  // Oldest first from `written_head_`; the entries before it were walked
  // past and are dropped in one piece now and then.
  std::vector<Written> written_;
  std::size_t written_head_ = 0;
  std::uint64_t armed_ = 0;
  std::optional<Sweep> swept_;
  bool stale_ = false;
  std::uint64_t next_token_ = 0;
  CopyCredit credit_;
  std::uint64_t capacity_retired_ = 0;
  bool capacity_warned_ = false;
};

}  // namespace tavric_host::lane_pump::native_repair_obligation
