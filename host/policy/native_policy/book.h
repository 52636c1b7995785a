// The host's book of native viewers: every session that sends video on the
// native RTP path reserves one `ReservedPolicy` here (its codec, target rate,
// payload share, protection split, attached pumps, start-up progress and
// source work), and the capture chains, encoders, ladder and admission ask the
// book what the native path needs now without knowing the sessions. The book
// also elects the one native owner that may send when single-session is on.
//
// The composition builds one `Book` for the process and hands it down; the
// book lists policies by weak reference, the session and its pumps hold them.
//
//   auto book = native_policy::Book::make({.capture = ladder_view, .game = game});
//   auto session = book->reserve(/*accept_hevc=*/true, /*accept_h264=*/true, cells);   // SessionPolicy
//   auto pump = session->policy()->attach();                                           // PumpPolicy
//   book->elect_native_owner(session->policy()->reservation());
//
// Lock order: the book, then a policy's allocation or pressures lock. Calls
// out to the capture view (ceiling, HEVC acceptance, refresh) are made with no
// lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/media/native_source_work/work.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::game_mode {
class GameMode;
}

namespace tavric_host::native_policy {

class Book;

// What the book asks of the capture side: the primary chain's ladder and the
// zero-copy capture's active codec.
class CaptureView {
 public:
  virtual ~CaptureView() = default;
  // The primary native ceiling the ladder published, none without one.
  virtual std::optional<std::uint32_t> native_primary_ceiling() = 0;
  // Whether the ladder of `chain` accepts HEVC now.
  virtual bool hevc_ok(std::uint32_t chain) = 0;
  virtual void refresh_primary_native_targets() = 0;
  // 2 while the capture runs AV1.
  virtual std::uint8_t active_codec() = 0;
};

inline constexpr std::uint8_t kActiveCodecAv1 = 2;

struct BookPorts {
  std::shared_ptr<CaptureView> capture;
  std::shared_ptr<const game_mode::GameMode> game;
};

// The three session cells a reservation shares with the session's transmit
// statistics.
struct Cells {
  std::shared_ptr<std::atomic<std::uint32_t>> target_bps;
  std::shared_ptr<std::atomic<std::uint32_t>> payload_share_ppm;
  std::shared_ptr<std::atomic<bool>> evidence;
};

inline constexpr std::string_view kCodecConflictText =
    "native_codec_conflict: another viewer requires a different video codec; close that session or use WebTransport";

// Why a reservation failed. A codec conflict is told apart from the rest so
// negotiation can recognise it.
struct ReserveError {
  enum class Kind : std::uint8_t { CodecConflict, Exhausted };
  Kind kind = Kind::CodecConflict;
  std::string message() const {
    return kind == Kind::CodecConflict ? std::string(kCodecConflictText)
                                       : std::string("native reservation id exhausted");
  }
  std::string_view debug_name() const { return kind == Kind::CodecConflict ? "NativeCodecConflict" : "Exhausted"; }
};

// The capture-queue pressure latch one pump feeds.
class QueuePressure {
 public:
  // `oldest_ms`: age of the oldest queued capture item. On above 199 ms, off
  // at 60 ms or less; each change is logged once.
  void observe(std::uint64_t oldest_ms);
  bool active() const noexcept { return active_.load(std::memory_order_acquire); }
  bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

 private:
  friend class ReservedPolicy;
  std::atomic<bool> active_{false};
  std::atomic<bool> retired_{false};
};

class PumpPolicy;

// One session's native policy.
class ReservedPolicy : public std::enable_shared_from_this<ReservedPolicy> {
 public:
  ReservedPolicy(std::shared_ptr<Book> book, std::uint64_t reservation, NativeCodec codec, Cells cells);
  ReservedPolicy(const ReservedPolicy&) = delete;
  ReservedPolicy& operator=(const ReservedPolicy&) = delete;

  std::uint64_t reservation() const noexcept { return reservation_; }
  // The book the policy is listed in: where its session is elected and
  // registers its source work.
  const std::shared_ptr<Book>& book() const noexcept { return book_; }
  NativeCodec codec() const noexcept { return codec_; }
  bool hevc() const noexcept { return codec_ == NativeCodec::Hevc; }
  // Asks the book's capture view to republish the primary's native targets
  // (its rate follows this policy's target cell).
  void refresh_targets() const;
  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
  std::uint64_t pumps() const noexcept { return pumps_.load(); }
  std::uint64_t keys_delivered() const noexcept { return keys_delivered_.load(); }
  bool protection_enabled() const noexcept { return protection_.load(std::memory_order_acquire) != 0; }
  std::uint32_t target_bps() const noexcept;
  // The payload share, read clamped to 500,000..1,000,000 ppm.
  std::uint32_t share_ppm() const noexcept;

  // A pump's hold on the policy; the error text says why it may not attach.
  std::expected<PumpPolicy, std::string> attach();
  // The protection split of the current rate, none without protection, in
  // game mode, on an ended or AV1 policy, or when allocation ids run out.
  std::optional<ProtectionAllocation> allocation();
  std::uint32_t source_payload_budget_bps();
  // The reservation id and its payload rate.
  std::pair<std::uint64_t, std::uint32_t> startup_hint();
  bool enable_protection();
  void mark_startup_key_delivered();
  void mark_probe_resolved() noexcept { probe_resolved_.store(true, std::memory_order_release); }
  bool probe_resolved() const noexcept { return probe_resolved_.load(std::memory_order_acquire); }
  // The installed source work, none before registration.
  std::optional<native_source_work::Work> work() const;

 private:
  friend class Book;
  friend class PumpPolicy;
  friend class SessionPolicy;

  std::uint32_t scaled_payload(std::uint64_t payload) const;
  bool av1_claimed() const noexcept { return av1_claimed_.load(std::memory_order_acquire); }
  bool av1_bound() const noexcept { return av1_bound_.load(std::memory_order_acquire); }
  bool evidence() const noexcept;
  bool backlogged();
  void end();
  void detach(const std::shared_ptr<QueuePressure>& pressure);

  const std::shared_ptr<Book> book_;
  const std::uint64_t reservation_;
  const NativeCodec codec_;
  const Cells cells_;
  std::atomic<std::uint64_t> keys_delivered_{0};
  std::atomic<std::uint64_t> protection_{0};
  std::atomic<std::uint64_t> pumps_{0};
  std::atomic<bool> probe_resolved_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> av1_claimed_{false};
  std::atomic<bool> av1_bound_{false};
  std::mutex allocation_mutex_;
  std::optional<ProtectionAllocation> last_allocation_;
  std::mutex pressures_mutex_;
  std::vector<std::weak_ptr<QueuePressure>> pressures_;
  // Set once, under the book's lock.
  std::optional<native_source_work::Work> work_;
};

// A pump's attachment; dropping it detaches.
class PumpPolicy {
 public:
  PumpPolicy(std::shared_ptr<ReservedPolicy> policy, std::shared_ptr<QueuePressure> pressure)
      : policy_(std::move(policy)), pressure_(std::move(pressure)) {}
  PumpPolicy(PumpPolicy&&) noexcept = default;
  PumpPolicy& operator=(PumpPolicy&& other) noexcept;
  PumpPolicy(const PumpPolicy&) = delete;
  PumpPolicy& operator=(const PumpPolicy&) = delete;
  ~PumpPolicy() { release(); }

  const std::shared_ptr<ReservedPolicy>& policy() const noexcept { return policy_; }
  QueuePressure& pressure() const noexcept { return *pressure_; }
  // The latch as the pump's ingress holds it.
  const std::shared_ptr<QueuePressure>& shared_pressure() const noexcept { return pressure_; }

 private:
  void release() noexcept;
  std::shared_ptr<ReservedPolicy> policy_;
  std::shared_ptr<QueuePressure> pressure_;
};

// The session's hold on its policy; dropping it ends the policy.
class SessionPolicy {
 public:
  explicit SessionPolicy(std::shared_ptr<ReservedPolicy> policy) : policy_(std::move(policy)) {}
  SessionPolicy(SessionPolicy&&) noexcept = default;
  SessionPolicy& operator=(SessionPolicy&& other) noexcept;
  SessionPolicy(const SessionPolicy&) = delete;
  SessionPolicy& operator=(const SessionPolicy&) = delete;
  ~SessionPolicy() { release(); }

  const std::shared_ptr<ReservedPolicy>& policy() const noexcept { return policy_; }

 private:
  void release() noexcept;
  std::shared_ptr<ReservedPolicy> policy_;
};

enum class OwnerRegistration : std::uint8_t { Superseded, WorkInstalled, Registered };

struct PrimaryCodec {
  NativeCodec codec = NativeCodec::H264;
  std::uint32_t payload_bps = 0;
  bool operator==(const PrimaryCodec&) const = default;
};

class Book final : public NativePolicy, public std::enable_shared_from_this<Book> {
 public:
  static std::shared_ptr<Book> make(BookPorts ports = {});
  explicit Book(BookPorts ports) : ports_(std::move(ports)) {}

  std::expected<SessionPolicy, ReserveError> reserve(bool accept_hevc, bool accept_h264, Cells cells);
  std::expected<SessionPolicy, ReserveError> reserve_av1(Cells cells);

  // Bumped whenever the primary codec appears, goes, or changes to or from HEVC.
  std::uint32_t revision() const noexcept { return revision_.load(); }
  const game_mode::GameMode* game() const noexcept { return ports_.game.get(); }

  // The readers' questions.
  std::optional<PrimaryCodec> primary();
  std::optional<NativeCodec> primary_codec() override;
  std::optional<std::pair<NativeCodec, std::uint32_t>> primary_target() override;
  PrimaryDiag primary_diag() override;
  bool primary_present() override { return primary_diag().present; }
  std::optional<StartupReservation> startup_reservation(std::uint64_t reservation) override;
  bool startup_is_av1(std::uint64_t reservation) override;
  bool av1_reservation_live(std::uint64_t reservation) { return startup_is_av1(reservation); }
  bool av1_reservation_exists(std::uint64_t reservation);
  bool av1_exclusion_active();
  std::optional<std::uint64_t> attached_claimed_av1_reservation() override;
  bool primary_native_startup_hold();
  std::optional<bool> primary_has_evidence();
  bool primary_backlogged();
  std::vector<native_source_work::Work> primary_source_work() override;
  std::vector<std::pair<native_source_work::Work, std::uint64_t>> primary_source_caps(
      std::uint32_t payload_cap_bps) override;
  bool allocation_accepts_applied(const ProtectionAllocation& allocation, std::uint32_t applied_bps);
  std::vector<ProtectionAllocation> applied_protection_allocations(std::uint32_t applied_bps) override;

  // The exclusive AV1 audience.
  bool mark_av1_audience_claimed(std::uint64_t reservation);
  bool bind_av1_exclusive_audience(std::uint64_t reservation);
  void unbind_av1_exclusive_audience(std::uint64_t reservation);
  bool run_with_exclusive_av1_publication(std::uint64_t reservation, const std::function<void()>& step) override;
  bool av1_residue() const noexcept { return av1_residue_.load(std::memory_order_acquire); }

  // The native owner election.
  std::uint64_t elect_native_owner(std::uint64_t newcomer);
  OwnerRegistration register_native_owner(const std::shared_ptr<ReservedPolicy>& policy, native_source_work::Work work);
  void withdraw_native_candidate(std::uint64_t reservation);
  std::uint64_t other_native_owner_count(std::uint64_t reservation);
  std::vector<std::uint64_t> owners();

  // For tests of exhaustion: the next ids handed out.
  void set_next_ids_for_test(std::uint64_t reservation, std::uint64_t allocation) {
    next_reservation_.store(reservation);
    next_allocation_.store(allocation);
  }

 private:
  friend class ReservedPolicy;
  friend class PumpPolicy;
  friend class SessionPolicy;

  using Live = std::vector<std::shared_ptr<ReservedPolicy>>;
  // The live policies in reservation order; the caller holds the lock.
  Live live_locked() const;
  void prune_locked();
  std::optional<PrimaryCodec> primary_locked() const;
  std::shared_ptr<ReservedPolicy> find_locked(std::uint64_t reservation) const;
  std::expected<SessionPolicy, ReserveError> make_locked(NativeCodec codec, Cells cells);
  std::optional<std::uint64_t> next_allocation_id();
  void bump_if_changed(const std::optional<PrimaryCodec>& before, const std::optional<PrimaryCodec>& after);
  void refresh_targets();

  const BookPorts ports_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ReservedPolicy>> policies_;
  std::vector<std::uint64_t> owners_;
  std::atomic<std::uint64_t> next_reservation_{1};
  std::atomic<std::uint64_t> next_allocation_{1};
  std::atomic<std::uint32_t> revision_{0};
  std::atomic<bool> av1_residue_{false};
};

// Whether the primary codec moved in a way readers must re-query for.
bool revision_changes(const std::optional<NativeCodec>& before, const std::optional<NativeCodec>& after) noexcept;

}  // namespace tavric_host::native_policy
