// What a forwarder start needs before its lane runs: the fixed-AV1
// admission, the owner's primary lane, the native video primary, gate
// factories and their lane-opened receivers, the start-up key, the primary
// stream's chroma after the wire latched, and the chunk-repair set-up.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/lanes/stream_supervisor/testing/fake_au_source.h"
#include "host/media/chain_api/testing/fake_chains.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;

// g++ 12 rejects a braced list inside a co_await expression ("array used as
// initializer"), so the tests build the desired list here.
template <class... Sid>
std::vector<std::uint32_t> start_sids(Sid... sid) {
  return {static_cast<std::uint32_t>(sid)...};
}

// Records every start; each forwarder runs until it is stopped.
class RecordingFactory final : public ForwarderFactory {
 public:
  rt::Task<Result> start(ForwarderStart start) override {
    auto stop = start.stop;
    starts.push_back(std::move(start));
    return run(std::move(stop));
  }
  static rt::Task<Result> run(std::shared_ptr<StopSignal> stop) {
    co_await stop->wait();
    co_return Result{};
  }
  std::vector<ForwarderStart> starts;
};

class ArmedKeys final : public adaptive::KeyframeHooks {
 public:
  void arm_force_kf(const adaptive::KfTarget& target) override { armed.push_back(target.diagnostic()); }
  std::vector<std::string> armed;
};

// A gate of the actor's kind: records its key requests.
class RecordingGate final : public LaneGate {
 public:
  bool admits(const video_au::BaseAu&) override { return true; }
  bool admits_chroma() override { return true; }
  bool chroma_fence() override { return true; }
  bool enhancement_held() override { return false; }
  std::shared_ptr<rt::Notify> enhancement_release() override { return nullptr; }
  bool request_keyframe(std::uint32_t sid, KeyframeReason reason) override {
    requests.emplace_back(sid, reason);
    return true;
  }
  bool request_keyframe_evidence(std::uint32_t sid, KeyframeReason reason, const KeyRequestEvidence&) override {
    return request_keyframe(sid, reason);
  }
  std::vector<std::pair<std::uint32_t, KeyframeReason>> requests;
};

class ScriptedCaps final : public CapsHandshake {
 public:
  rt::Task<Result> wait_for_caps() override {
    ++waits;
    co_return outcome;
  }
  Result outcome;
  int waits = 0;
};

class ScriptedWire final : public WireNegotiation {
 public:
  bool latch_multistream() override {
    ++latches;
    return multistream;
  }
  bool multistream = false;
  int latches = 0;
};

// Records what the native video primary was started with.
class RecordingNative final : public NativeVideoFactory {
 public:
  rt::Task<Result> start(rt::broadcast::Receiver<video_au::BaseAu> base, std::shared_ptr<StopSignal> stop,
                         std::optional<LaneOpenedSender> opened, const feedback::SharedLedger& ledger,
                         feedback::ByteLedger&) override {
    auto first = base.try_recv();
    first_waiting_fid = first ? std::optional<std::uint32_t>(first->fid) : std::nullopt;
    had_opened = opened.has_value();
    this->ledger = ledger;
    ++starts;
    return RecordingFactory::run(std::move(stop));
  }
  std::optional<std::uint32_t> first_waiting_fid;
  bool had_opened = false;
  feedback::SharedLedger ledger;
  int starts = 0;
};

std::string error_of(const Result& r) { return r ? std::string() : r.error().text; }

// One session's forwarder set over streams 0 and 2.
class StartRig {
 public:
  StartRig() {
    keys_ = std::make_shared<ArmedKeys>();
    set_->set_reference_keys(keys_);
    source_->streams = {{0, {}}, {2, {}}};
  }
  StartRig(const StartRig&) = delete;
  StartRig& operator=(const StartRig&) = delete;
  ~StartRig() { set_.reset(); }
  // Runs `body` on a virtual-time runtime, then stops what is still live.
  template <typename F>
  void run(F body) {
    rt_.block_on([](StartRig* t, F body) -> rt::Task<void> {
      co_await body(*t->set_);
      for (std::uint32_t sid : t->set_->live_sids()) (void)co_await t->set_->stop_one(sid);
    }(this, std::move(body)));
  }

  std::shared_ptr<ArmedKeys> keys_;
  std::shared_ptr<testing::FakeAuSource> source_ = std::make_shared<testing::FakeAuSource>();
  std::shared_ptr<feedback::SessionFeedback> feedback_ = feedback::SessionFeedback::create();
  std::shared_ptr<RecordingFactory> factory_ = std::make_shared<RecordingFactory>();
  std::unique_ptr<ForwarderSet> set_ = std::make_unique<ForwarderSet>(source_, feedback_, factory_);
  rt::Runtime rt_ = rt::Runtime::virtual_time();
};

TEST(ForwarderStart, AFixedAv1StreamStartsOnlyForAViewerThatDecodesAv1) {
  struct Case {
    const char* name;
    std::string error;  // empty: started
    Result caps;
    int waits;
    std::uint8_t policy;
    bool caps_given;
    bool decodes;
  };
  const Case cases[] = {
      {"other policy", "", {}, 0, 0, false, false},
      {"no decoder admission",
       "fixed AV1 source requires viewer decoder admission",
       {},
       0,
       kFixedAv1Policy,
       false,
       false},
      {"capabilities never came", "viewer capabilities did not arrive before first video wire decision",
       fail("viewer capabilities did not arrive before first video wire decision"), 1, kFixedAv1Policy, true, true},
      {"no AV1 decode", "fixed AV1 source requires viewer AV1 decode support", {}, 1, kFixedAv1Policy, true, false},
      {"decodes AV1", "", {}, 1, kFixedAv1Policy, true, true},
  };
  for (const Case& c : cases) {
    StartRig t;
    auto caps = std::make_shared<ScriptedCaps>();
    caps->outcome = c.caps;
    t.set_->set_codec_policy([&c](std::uint32_t sid) { return sid == 2 ? c.policy : std::uint8_t{0}; });
    if (c.caps_given) t.set_->with_fixed_av1_caps({caps, std::make_shared<std::atomic<bool>>(c.decodes)});
    t.run([&](ForwarderSet& set) -> rt::Task<void> {
      EXPECT_EQ(error_of(co_await set.reconcile(start_sids(0, 2))), c.error) << c.name;
      EXPECT_EQ(set.live(2) != nullptr, c.error.empty()) << c.name;
      // A refused start consumes no epoch.
      EXPECT_EQ(set.last_epoch(2), c.error.empty() ? 1u : 0u) << c.name;
    });
    EXPECT_EQ(caps->waits, c.waits) << c.name;
  }
}

TEST(ForwarderStart, TheOwnersPrimaryLaneNeedsNoSubscriptionAndGetsTheLanesLedger) {
  StartRig t;
  t.source_->streams.erase(0);  // no chain for stream 0: the owner's lane does not subscribe
  std::vector<std::pair<wire::StreamIdent, feedback::SharedLedger>> primaries;
  t.set_->set_primary_factory(
      [&](const wire::StreamIdent& ident, std::shared_ptr<StopSignal> stop, const PrimaryLaneClaim& claim) {
        primaries.emplace_back(ident, claim.ledger);
        return RecordingFactory::run(std::move(stop));
      });
  t.run([&](ForwarderSet& set) -> rt::Task<void> {
    EXPECT_TRUE((co_await set.reconcile(start_sids(0, 2))).has_value());
    EXPECT_EQ(set.live_sids(), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(set.live(0)->confirm_gen, 0u);  // the source's answer for an unknown stream
    if (primaries.size() != 1) {
      ADD_FAILURE() << primaries.size();
      co_return;
    }
    EXPECT_EQ(primaries[0].first, (wire::StreamIdent{0, 1, std::nullopt}));
    EXPECT_EQ(primaries[0].second, t.feedback_->ledger_for(0, 1));
    EXPECT_EQ(t.source_->bound, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}}));
    // Only the subscriber asked for its start-up key.
    EXPECT_EQ(t.keys_->armed, (std::vector<std::string>{"Stream(2)"}));
    EXPECT_EQ(t.factory_->starts.size(), 1u);
  });
}

TEST(ForwarderStart, AGateFactoryGivesEachStartItsGateAndALaneOpenedReceiver) {
  StartRig t;
  std::map<std::uint32_t, std::shared_ptr<RecordingGate>> gates;
  t.set_->set_gate_factory([&](std::uint32_t sid) { return gates[sid] = std::make_shared<RecordingGate>(); });
  t.run([&](ForwarderSet& set) -> rt::Task<void> {
    EXPECT_TRUE((co_await set.reconcile(start_sids(0, 2))).has_value());
    auto opens = set.take_pending_opens();
    EXPECT_TRUE(set.take_pending_opens().empty());
    if (opens.size() != 2 || t.factory_->starts.size() != 2) {
      ADD_FAILURE();
      co_return;
    }
    EXPECT_EQ(opens[0].first, 0u);
    EXPECT_EQ(opens[1].first, 2u);
    // The forwarder's notice reaches the owner; one that never opens closes its receiver.
    (void)t.factory_->starts[0].opened->send(LaneOpened{});
    (void)t.factory_->starts[1].opened->send(
        std::unexpected(std::string("secondary video requires the multistream wire")));
    EXPECT_TRUE(opens[0].second.try_recv().value().has_value());
    EXPECT_EQ(opens[1].second.try_recv().value().error(), "secondary video requires the multistream wire");
    EXPECT_EQ(t.factory_->starts[1].gate, gates[2]);
    EXPECT_EQ(gates[0]->requests,
              (std::vector<std::pair<std::uint32_t, KeyframeReason>>{{0, KeyframeReason::PrimaryStartup}}));
    EXPECT_EQ(gates[2]->requests,
              (std::vector<std::pair<std::uint32_t, KeyframeReason>>{{2, KeyframeReason::SubscriberJoin}}));
    EXPECT_TRUE(t.keys_->armed.empty());  // the reference gate was not used
  });
}

TEST(ForwarderStart, APositionedSubscriptionSkipsTheStartUpKeyUnlessTheNativePathRepositionsIt) {
  struct Case {
    const char* name;
    bool native;
    bool native_recovery;
    bool positioned;
    std::vector<std::string> keys;
    std::optional<std::uint32_t> first_waiting;  // native only
  };
  const Case cases[] = {
      {"subscriber, positioned", false, false, true, {}, std::nullopt},
      {"subscriber", false, false, false, {"Stream(0)"}, std::nullopt},
      // The native path restarts a positioned receiver at the newest unit,
      // so it wants its key after all.
      {"native, positioned", true, false, true, {"Stream(0)"}, std::nullopt},
      {"native, positioned, own recovery", true, true, true, {}, std::nullopt},
      {"native", true, false, false, {"Stream(0)"}, 1},
      {"native, own recovery", true, true, false, {}, 1},
  };
  for (const Case& c : cases) {
    StartRig t;
    t.source_->streams[0].positioned = c.positioned;
    t.source_->streams[0].unit_waiting = true;
    auto native = std::make_shared<RecordingNative>();
    if (c.native) t.set_->with_native_video(native, c.native_recovery);
    t.run([&](ForwarderSet& set) -> rt::Task<void> {
      EXPECT_TRUE((co_await set.reconcile(start_sids(0))).has_value()) << c.name;
      if (c.native) {
        EXPECT_EQ(native->ledger, t.feedback_->ledger_for(0, 1)) << c.name;
      }
      co_return;
    });
    EXPECT_EQ(t.keys_->armed, c.keys) << c.name;
    if (c.native) {
      EXPECT_EQ(native->starts, 1) << c.name;
      EXPECT_EQ(t.factory_->starts.size(), 0u) << c.name;
      EXPECT_EQ(native->first_waiting_fid, c.first_waiting) << c.name;
      EXPECT_FALSE(native->had_opened) << c.name;  // no gate factory, no notice
    } else {
      ASSERT_EQ(t.factory_->starts.size(), 1u) << c.name;
      EXPECT_EQ(t.factory_->starts[0].subscription->positioned, c.positioned) << c.name;
    }
  }
}

TEST(ForwarderStart, ThePrimaryStreamsChromaFlowsOnlyOnAWireLatchedSingleStream) {
  struct Case {
    const char* name;
    Result caps;
    bool multistream;
    std::string error;
    bool chroma_attached;
    int latches;
  };
  const Case cases[] = {
      {"single stream", {}, false, "", true, 1},
      {"multistream", {}, true, "", false, 1},
      {"capabilities never came", fail("control channel closed before first video wire decision"), false,
       "control channel closed before first video wire decision", false, 0},
  };
  for (const Case& c : cases) {
    StartRig t;
    t.source_->streams[0].chroma = true;
    t.source_->streams[2].chroma = true;
    auto caps = std::make_shared<ScriptedCaps>();
    caps->outcome = c.caps;
    auto wire = std::make_shared<ScriptedWire>();
    wire->multistream = c.multistream;
    auto live = std::make_shared<std::atomic<bool>>(false);
    auto permit = std::make_shared<std::atomic<bool>>(true);
    t.set_->with_chroma({live, permit, caps, wire});
    t.run([&](ForwarderSet& set) -> rt::Task<void> {
      EXPECT_EQ(error_of(co_await set.reconcile(start_sids(0, 2))), c.error) << c.name;
    });
    EXPECT_EQ(caps->waits, 1) << c.name;  // only the primary stream waits
    EXPECT_EQ(wire->latches, c.latches) << c.name;
    const bool started = c.error.empty();
    ASSERT_EQ(t.factory_->starts.size(), started ? 2u : 0u) << c.name;
    if (!started) continue;
    const auto& primary = t.factory_->starts[0];
    EXPECT_EQ(primary.chroma.has_value(), c.chroma_attached) << c.name;
    if (primary.chroma) {
      EXPECT_EQ(primary.chroma->live, live);
      EXPECT_EQ(primary.chroma->permit, permit);
    }
    EXPECT_FALSE(t.factory_->starts[1].chroma.has_value()) << c.name;
    // Only a delivered chroma lane keeps a receiver, so the chain's chroma
    // worker has nobody to encode for on the other streams and in multistream.
    for (const auto& start : t.factory_->starts) EXPECT_FALSE(start.subscription->chroma.has_value()) << c.name;
    ASSERT_EQ(t.source_->chroma_senders.size(), 2u) << c.name;
    EXPECT_EQ(t.source_->chroma_senders[0].receiver_count(), c.chroma_attached ? 1u : 0u) << c.name;
    EXPECT_EQ(t.source_->chroma_senders[1].receiver_count(), 0u) << c.name;
  }
}

TEST(ForwarderStart, ALaneWhoseSubscriptionRetainsAProducerGetsItsChainsRepairSetUp) {
  StartRig t;
  t.source_->streams[2].producer_chain = 5;
  std::vector<std::uint32_t> asked;
  t.set_->set_repair_setups([&](std::uint32_t chain) {
    asked.push_back(chain);
    return std::optional<RepairSetup>(RepairSetup{chain, 42});
  });
  t.run([&](ForwarderSet& set) -> rt::Task<void> {
    EXPECT_TRUE((co_await set.reconcile(start_sids(0, 2))).has_value());
    co_return;
  });
  ASSERT_EQ(t.factory_->starts.size(), 2u);
  EXPECT_FALSE(t.factory_->starts[0].repair.has_value());
  EXPECT_EQ(t.factory_->starts[1].repair, (RepairSetup{5, 42}));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{5}));
}

// A producer the subscription retains without naming its chain is the
// stream's own: the lane gets that chain's current source generation from the
// host's chains, read as the lane starts.
TEST(ForwarderStart, ARetainedProducersLaneGetsItsStreamChainsGenerationFromTheHostsChains) {
  class NoKeys final : public feedback::KeyProducer {
   public:
    void set_checks(Check, Check) override {}
    std::unique_ptr<feedback::PreparedKey> prepare(KeyframeReason, bool) const override { return nullptr; }
    bool native_key_pending() const override { return false; }
  };
  StartRig t;
  t.source_->streams[2].producer = std::make_shared<NoKeys>();
  auto chains = std::make_shared<chain_api::testing::FakeChainDirectory>();
  t.set_->set_chains(chains);
  auto chain = chains->fake(2);
  chain->generation_value.store(2);
  const std::uint64_t generation = chain->generation();
  t.run([&](ForwarderSet& set) -> rt::Task<void> {
    EXPECT_TRUE((co_await set.reconcile(start_sids(0, 2))).has_value());
    co_return;
  });
  ASSERT_EQ(t.factory_->starts.size(), 2u);
  EXPECT_FALSE(t.factory_->starts[0].repair.has_value()) << "no producer retained";
  EXPECT_EQ(t.factory_->starts[1].repair, (RepairSetup{2, generation}));
}

// A set handed no chains has no generation to read: the retained producer's
// lane starts without a chunk-repair set-up rather than with a made-up one.
TEST(ForwarderStart, WithoutTheHostsChainsARetainedProducersLaneHasNoRepairSetUp) {
  StartRig t;
  t.source_->streams[2].producer_chain = 5;
  t.run([&](ForwarderSet& set) -> rt::Task<void> {
    EXPECT_TRUE((co_await set.reconcile(start_sids(0, 2))).has_value());
    co_return;
  });
  ASSERT_EQ(t.factory_->starts.size(), 2u);
  EXPECT_FALSE(t.factory_->starts[1].repair.has_value());
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
