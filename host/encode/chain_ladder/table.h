// The chain ladder table: one quality ladder per capture chain, and the pass
// that turns the allocation registry's per-chain ceilings into each chain's
// published targets (rung, bitrate, chroma bitrate, frame-rate cap, codec).
//
// A pass runs on a 5-second heartbeat and whenever `tick_kick()` is notified
// (the registry notifies it when a publication changes a ceiling). For each
// chain it finds the rung that fits the ceiling (a rung fits when ceiling ×
// 100 ≥ rung × 95), moves the chain's ladder controller there, derives the
// bitrate and codec, stores them in the chain's source plan and, for the
// primary chain (stream id 0), publishes them to the encoder.
//
//   auto table = ChainLadderTable::make(std::make_shared<AllocRegistry>(), ports);   // the host's registry
//   table->ensure(0, 20'000'000, 4'000'000);
//   table->tick_all(now_us);
//   table->published_targets(0)->bitrate_bps;
//
// Lock order: the table, then the pending eco caps; the registry's lock is
// taken inside the table's. Idle flags, plan wakes and the arming publication
// run after the table lock is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/encode/chain_ladder/pending_eco.h"
#include "host/encode/chain_ladder/plan_terms.h"
#include "host/encode/chain_ladder/ports.h"
#include "host/encode/chain_ladder/targets.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/split.h"
#include "host/media/native_source_work/work.h"
#include "media-core/ladder/controller.h"
#include "platform/runtime/notify.h"

namespace tavric_host::chain_ladder {

inline constexpr std::uint64_t kBootstrapReleaseUs = 4'999'999;

struct LadderRow {
  std::uint32_t sid = 0;
  ChainTargets targets{};
  std::uint32_t eco_cap = 0;
  bool entitled = false;
};

// The registry a table reads: by reference, kept by the table's maker as
// long as the table and the sessions it hands the registry to live; or by
// shared pointer, kept by the table.
struct TableRegistry {
  // NOLINTNEXTLINE(google-explicit-constructor): a table is made over either
  TableRegistry(ladder_alloc::AllocRegistry& registry) : ref(registry) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  TableRegistry(std::shared_ptr<ladder_alloc::AllocRegistry> registry) : ref(*registry), kept(std::move(registry)) {}
  ladder_alloc::AllocRegistry& ref;
  std::shared_ptr<ladder_alloc::AllocRegistry> kept;
};

class ChainLadderTable final : public Ladders, public std::enable_shared_from_this<ChainLadderTable> {
 public:
  // A table whose kick and service reconcile are the registry's hooks; its
  // plain eco requests hold while `controller_gen` reads their generation.
  static std::shared_ptr<ChainLadderTable> make(const TableRegistry& registry, std::shared_ptr<ChainPorts> ports,
                                                ladder_alloc::ControllerGen controller_gen = {});
  ChainLadderTable(TableRegistry registry, std::shared_ptr<ChainPorts> ports,
                   ladder_alloc::ControllerGen controller_gen = {});
  ~ChainLadderTable() override;

  // Arms or re-arms a chain's ladder; the same parameters change nothing.
  void ensure(std::uint32_t sid, std::uint32_t top_bps, std::uint32_t chroma_top_bps) override;
  void declare_producer(std::uint32_t sid, std::optional<producer_capability::ProducerCapability> capability) override {
    ports_->declare_producer(sid, capability);
  }
  // Whether the stream's producer declared it can make 4:4:4 chroma.
  bool producer_chroma444(std::uint32_t sid) const { return ports_->chroma444(sid); }
  void retire(std::uint32_t sid);

  // One decision pass over every chain.
  void tick_all(std::uint64_t now_us);
  void tick_all_at(std::uint64_t now_us, ladder_alloc::Instant now);

  // Notified to run a pass at once.
  platform::runtime::Notify& tick_kick() noexcept { return *kick_; }
  // Starts the heartbeat on the current runtime once; false without one.
  bool start_heartbeat();

  std::optional<ChainTargets> published_targets(std::uint32_t sid) const;
  std::uint32_t fps_cap(std::uint32_t sid) override;
  std::uint8_t hevc_ok(std::uint32_t sid) const;  // 2 when undecided or no ladder
  std::uint32_t codec_gen(std::uint32_t sid) const;
  std::uint8_t source_codec_policy(std::uint32_t sid) const;
  // Until the stream's start-up bootstrap is released.
  bool startup_geometry_hold(std::uint32_t sid) const override;
  std::optional<ChainTargets> native_primary_ceiling() const;
  void refresh_primary_native_targets();
  std::vector<LadderRow> snapshot() const;

  void reconcile_published_tier(std::uint64_t now_us);
  void reconcile_published_budget(std::uint64_t now_us);
  void reconcile_published_service(std::uint64_t now_us);
  bool recovery_budget_eligible(std::uint32_t sid, std::uint64_t now_us);

  // Source plans.
  void bind_source(std::uint32_t sid, std::uint64_t generation) override { bind_source_checked(sid, generation); }
  // The registry the table reads (kept by the table when made over a shared one).
  std::shared_ptr<ladder_alloc::AllocRegistry> allocations() const override;
  bool bind_source_checked(std::uint32_t sid, std::uint64_t generation);
  std::optional<SourcePlan> source_plan(std::uint32_t sid) override;
  std::optional<std::uint64_t> source_plan_revision(std::uint32_t sid) override;
  PlatformTargets targets(std::uint32_t sid) override;
  // Calls `wake` once the plan has moved past `revision` (at once if it has).
  void wake_on_source_plan_change(std::uint32_t sid, std::uint64_t revision,
                                  const std::shared_ptr<std::function<void()>>& wake) override;
  // Runs every wake whose plan moved past its revision.
  void dispatch_plan_wakes();
  // Lets the owners of the terms' admission and data-channel fields change
  // them under the table lock; the plan is committed again, and a change of
  // the plan raises its revision and wakes waiters. False when there is no
  // ladder or the terms did not change.
  bool update_source_plan(std::uint32_t sid, const std::function<void(LadderPlan&)>& edit);
  // The ladder's working terms for the chain (what its plan is committed from).
  std::optional<LadderPlan> plan_terms(std::uint32_t sid) const;

  // Content of the bound source: may open the native key-only lease.
  bool note_source_content(std::uint32_t sid, std::uint64_t generation, Instant now, bool native_owner) override;
  void note_source_admitted(std::uint32_t sid, std::uint64_t generation) override;

  // Key-frame recovery grants. Each acts only on a plan bound to exactly
  // `generation`; refusals are false results and drop what they were given.
  bool authorize_source_recovery(std::uint32_t sid, std::uint64_t generation, Token token, SourceCheck check,
                                 std::array<std::uint64_t, 2> values);
  bool retire_source_recovery_after_withheld(std::uint32_t sid, std::uint64_t generation, const Token& token);
  bool authorize_native_revalidation(std::uint32_t sid, std::uint64_t generation, std::uint64_t expected_revision,
                                     Token token, ReceiptRef receipt, std::vector<RecoveryLimit> limits,
                                     const RevalidationRequest& request, Instant now) override;
  void retire_native_grant_of_spent_claim(std::uint32_t sid, std::uint64_t generation) override;
  bool retire_unused_expired_native_grant(std::uint32_t sid, std::uint64_t generation, Instant now) override;
  bool renew_native_revalidation_after_presentation(std::uint32_t sid, std::uint64_t generation,
                                                    const ReceiptRef& receipt, Instant presented);
  // 255 reopened; 0 no ladder, 1 lease still open, 2 live claim, 3 data-channel
  // service, 4 unbound, 6/7 nothing to open (without/with serving sessions),
  // 8 data-channel phase above 1, 9 no service due.
  std::uint8_t reopen_native_revalidation_after_withholding(std::uint32_t sid, Instant now,
                                                            const native_source_work::Work& work);

  // The eco frame-rate cap.
  bool set_eco_fps_cap(std::uint32_t sid, std::uint32_t cap) override;
  bool apply_claimed_eco(std::uint32_t sid, std::uint32_t cap, const ladder_alloc::ClaimRef& claim) override;
  void eco_follows_focus(std::optional<std::uint32_t> focus);
  void sweep_pending_eco();
  std::uint32_t effective_eco_cap(std::uint32_t sid) const;

  // Primary-chain publication (stream id 0 only).
  void publish_platform_targets(std::uint32_t sid, const ChainTargets& targets, bool entitled, bool at_top,
                                std::uint32_t eco_cap);

 private:
  struct Ladder;

  Ladder new_ladder_with(std::uint32_t sid, std::uint32_t top, std::uint32_t chroma_top, std::uint8_t policy,
                         std::optional<WtStartupBootstrap> bootstrap, std::optional<FirstKeyBudget> first_key);
  std::uint32_t effective_eco_locked(std::uint32_t sid, const Ladder& l) const;
  // A served chain's serving sessions and start-up bootstrap, once a pass.
  void follow_serving_locked(std::uint32_t sid, Ladder& l, const ladder_alloc::ServiceIdentities& services,
                             std::vector<std::uint64_t>& serving, std::uint64_t report_seq, std::uint64_t now_us);
  void commit_plan(std::uint32_t sid, Ladder& l, const ladder_alloc::Headroom& headroom,
                   const ladder_alloc::ServiceIdentities& services, Instant now);
  // The ladder whose plan is bound to exactly `generation`, else null.
  Ladder* bound_ladder_locked(std::uint32_t sid, std::uint64_t generation);
  // Under the table's lock, hands that ladder (never null) to `edit`; when
  // there is one and `edit` returns true, the plan wakes collected under the
  // lock run once it is released. Whether they did.
  template <typename Edit>
  bool edit_bound_ladder(std::uint32_t sid, std::uint64_t generation, const Edit& edit);
  void publish_ladder(std::uint32_t sid, const Ladder& l);
  bool pinned_or_native(std::uint32_t sid);
  std::vector<std::shared_ptr<std::function<void()>>> collect_wakes_locked();
  static void run_wakes(const std::vector<std::shared_ptr<std::function<void()>>>& wakes);

  ladder_alloc::AllocRegistry& registry_;
  // The registry when the table keeps it; none when its maker does.
  std::shared_ptr<ladder_alloc::AllocRegistry> kept_registry_;
  const ladder_alloc::ControllerGen controller_gen_;
  std::shared_ptr<ChainPorts> ports_{};
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Ladder> ladders_;
  PendingEcoCaps pending_eco_;
  std::shared_ptr<platform::runtime::Notify> kick_ = std::make_shared<platform::runtime::Notify>();
  std::atomic<bool> heartbeat_started_{false};
};

}  // namespace tavric_host::chain_ladder
