/*
 * Drives the quarantine hand-off to its endings before a claim, then checks the log text, the
 * quarantine slot and the ICE loop's live agents. The two connection tests share one shape:
 * reserve a capability, negotiate on loopback, let the hand-off end, shut the roots down and only
 * then count agents. The other tests need no connection: they cover the track-binding
 * precondition, the wrapper that adds a native root to a session's tasks, and the gate that holds
 * audio back until an activation is decided. Counters shared with fake callbacks show which steps
 * were reached.
 */
#include "host/sessions/signaling/claim_handoff.h"
#include "host/sessions/signaling/quarantined_offer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/sessions/signaling/testing/data_channel_offer.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace sra = session_root_adapter;
using namespace std::chrono_literals;
using testing::data_channel_offer;

// The composition's side; none of these cases gets as far as admitting.
class Admission final : public QuarantinedAdmission {
 public:
  // Succeeds with a plain setup, so a case that gets here goes on to wait for a claim instead of
  // failing in preparation.
  std::expected<sra::TransportSetup, std::string> prepare(SessionStarter,
                                                          sra::TransportSetup::ControlInstaller installer) override {
    ++prepared;
    return sra::TransportSetup::plain(std::move(installer), std::nullopt);
  }
  // Refuses if it is ever reached; the count, expected to stay 0, is what shows that an ending
  // came before admission.
  rt::Task<std::expected<sra::Admitted, std::string>> admit(authz::SessionHandle, QuarantineStartup) override {
    ++admitted;
    co_return std::unexpected(std::string("Refused"));
  }
  sra::RootAttachment attachment(sra::Admitted, std::shared_ptr<carrier_web_dc::WebRtcCarrier>,
                                 sra::TransportSetup) override {
    return {};
  }
  int prepared = 0;
  int admitted = 0;
};

// One ending of the hand-off. `starter` alters the negotiated parts and `stop` acts on the roots
// or the run token, both before the hand-off begins; `prepared` says whether the ending comes
// after the transport setup.
struct Case {
  std::string name;
  std::function<void(SessionStarter&)> starter;
  std::function<void(const sra::RootsHandle&, rt::CancellationToken&)> stop;
  // Counted from just before the hand-off. 60s keeps the deadline out of the cases that end for
  // another reason; 300ms makes the deadline itself the reason.
  rt::Duration deadline;
  std::string error;
  bool prepared;
};

// The hand-off's endings before a claim: each logs its text once, closes the
// negotiated connection through the guard (under the roots, whose shutdown
// waits for it) and releases the quarantine slot.
TEST(ClaimHandoff, EndingsBeforeTheClaimCloseTheConnection) {
  const Case cases[] = {
      {"native parts without a bound track", [](SessionStarter& s) { s.native.emplace(); },
       [](const sra::RootsHandle&, rt::CancellationToken&) {}, 60s,
       "Actor native video lacks its track binding receipt", false},
      {"no claim before the deadline", [](SessionStarter&) {}, [](const sra::RootsHandle&, rt::CancellationToken&) {},
       300ms, "overall quarantine deadline elapsed before claim", true},
      {"the listener stops", [](SessionStarter&) {},
       [](const sra::RootsHandle& roots, rt::CancellationToken&) { roots.stop_signal()->trigger(); }, 60s,
       "Actor listener stopped before claim", true},
      {"the host stops", [](SessionStarter&) {},
       [](const sra::RootsHandle&, rt::CancellationToken& run) { run.cancel(); }, 60s, "host stopped before claim",
       true},
      {"both stop: the listener first", [](SessionStarter&) {},
       [](const sra::RootsHandle& roots, rt::CancellationToken& run) {
         // The token is cancelled first, yet the listener's text is expected: when both have
         // stopped, the hand-off's own precedence decides, not the order of the events.
         run.cancel();
         roots.stop_signal()->trigger();
       },
       60s, "Actor listener stopped before claim", true},
  };
  // Held for the whole test, because the default server list reads this variable again on every
  // call.
  const platform::env::ScopedVar no_stun("TAVRIC_ICE_STUN", "");
  // One loop serves every case, so the agent count at the end of a case would also show a
  // connection left behind by an earlier one.
  auto loop = web::IceLoop::start();
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each case keeps the counts of exactly one line from adding up across
    // cases.
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The debug level is needed: the close guard reports its closing line at debug, and that line
    // is counted below.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
    // The closure is a temporary, but block_on finishes the task within the same full expression,
    // so the captures outlive the coroutine that uses them.
    runtime.block_on([&]() -> rt::Task<void> {
      auto owner = sra::RootsHandle::create();
      auto authz = authz::AuthzState::create();
      authz->offer_capability({.id = "cap-1", .pop = std::nullopt});
      auto reservation = authz->reserve("cap-1");
      // EXPECT with a separate co_return, since the ASSERT macros expand to a plain return, which
      // a coroutine may not contain.
      EXPECT_TRUE(reservation.has_value());
      if (!reservation) co_return;
      // Reserving alone takes the slot, before anything is negotiated; the matching 0 after the
      // hand-off is therefore a real release.
      EXPECT_EQ(authz->quarantined(), 1U);
      {
        // The inner scope drops the accepted handle, the token and the admission before the owner
        // is shut down, so this coroutine holds none of them while it awaits the shutdown.
        auto accepted = owner.accept();
        NegotiationOptions options{
            .track_owner = *accepted, .quarantined = true, .loop = loop, .local_addresses = {"127.0.0.1"}};
        auto negotiating = negotiate_with_track_owner(data_channel_offer(), std::move(options));
        auto done = co_await std::move(negotiating);
        EXPECT_TRUE(done);
        if (!done) co_return;
        c.starter(done->starter);
        rt::CancellationToken run;
        // The stop is already in place when the hand-off starts, so the hand-off has to notice a
        // state that was reached earlier, not only a change that happens while it waits.
        c.stop(*accepted, run);
        auto admission = std::make_shared<Admission>();
        // The negotiated connection and the reservation move into the session, so from here on the
        // hand-off is answerable for closing the one and releasing the other.
        QuarantinedSession session{.negotiated = std::move(*done),
                                   .authz = authz,
                                   .reservation = std::move(*reservation),
                                   .roots = *accepted,
                                   .run_token = run,
                                   .deadline = rt::now() + c.deadline};
        auto handing = claim_handoff(std::move(session), admission);
        co_await std::move(handing);
        EXPECT_EQ(admission->prepared, c.prepared ? 1 : 0);
        EXPECT_EQ(admission->admitted, 0);
      }
      // The prefix follows the stage: a failure before the transport setup is logged as a
      // preparation failure, a later ending as a refused claim.
      const std::string warn = c.prepared ? "Actor WebRTC claim refused" : "Actor native transport preparation failed";
      EXPECT_EQ(log->count(warn + " error=\"" + c.error + "\""), 1U) << ::testing::PrintToString(log->lines());
      EXPECT_EQ(log->count("webrtc: closing partially-negotiated PC (negotiation aborted)"), 1U);
      EXPECT_EQ(authz->quarantined(), 0U) << "the slot is released";
      // The guard only starts the close and does not wait for it. Awaiting the shutdown first is
      // what makes the agent count below dependable; read earlier, it could still include the
      // closing connection.
      auto down = co_await owner.shutdown();
      EXPECT_TRUE(down);
      EXPECT_EQ(loop->live_agents(), 0U) << "the connection is closed";
    }());
  }
}

// The relayed offer from request to quarantine: the answer leaves once
// negotiated, the hand-off holds the session after it, and a claim that never
// comes ends it at the offer's deadline with the connection closed and the
// slot released. A selected source with native video is refused before any
// connection exists.
TEST(QuarantinedOffer, AnsweredThenHeldUntilTheDeadline) {
  const platform::env::ScopedVar no_stun("TAVRIC_ICE_STUN", "");
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  auto loop = web::IceLoop::start();
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([&]() -> rt::Task<void> {
    auto owner = sra::RootsHandle::create();
    auto authz = authz::AuthzState::create();
    authz->offer_capability({.id = "cap-1", .pop = std::nullopt});
    // Builds an offer that owns its own reservation of cap-1, so the second use relies on the
    // capability being reservable again after the first offer was refused. The deadline runs from
    // this call and so includes the negotiation.
    auto offer = [&](std::string sdp, bool native, rt::Duration deadline) {
      return QuarantinedOffer{.authz = authz,
                              .edge = "edge-7",
                              .reservation = std::move(*authz->reserve("cap-1")),
                              .run_token = rt::CancellationToken(),
                              .deadline = rt::now() + deadline,
                              .offer = std::move(sdp),
                              .native = native,
                              .negotiation = {.loop = loop, .local_addresses = {"127.0.0.1"}}};
    };
    auto admission = std::make_shared<Admission>();
    {
      // The selected-source attribute together with `native` set is the refused combination; the
      // 60s deadline plays no part.
      auto refusing = handle_actor_offer_quarantined(
          *owner.accept(), offer("v=0\r\na=tavric-selected-source:1\r\n", true, 60s), admission);
      auto refused = co_await std::move(refusing);
      // An unexpected success yields an empty string, which fails the comparison instead of
      // reading an error that is not there.
      EXPECT_EQ(refused ? std::string() : refused.error().message, "selected sources require data-channel video");
      EXPECT_EQ(authz->quarantined(), 0U);
    }
    {
      // One second has to cover the negotiation and the checks up to the held slot, while still
      // letting the deadline pass soon.
      auto answering =
          handle_actor_offer_quarantined(*owner.accept(), offer(data_channel_offer(), false, 1s), admission);
      auto answered = co_await std::move(answering);
      EXPECT_TRUE(answered && answered->find("m=application") != std::string::npos);
      EXPECT_EQ(log->count("Actor WebRTC answered — awaiting PoP claim edge=\"edge-7\""), 1U);
      EXPECT_EQ(authz->quarantined(), 1U) << "held after the answer";
    }
    // Generous: only a failing run waits this long.
    for (int i = 0; i < 1500 && authz->quarantined() != 0; ++i) co_await rt::sleep(20ms);
    // Reached when the slot is free or after 1500 sleeps of 20ms, at least 30s, so a hand-off that
    // never ends fails here rather than hanging the test.
    EXPECT_EQ(authz->quarantined(), 0U);
    EXPECT_EQ(log->count("Actor WebRTC claim refused error=\"overall quarantine deadline elapsed before claim\""), 1U)
        << ::testing::PrintToString(log->lines());
    EXPECT_EQ(log->count("webrtc: closing partially-negotiated PC (negotiation aborted)"), 1U);
    // Both offers used this admission, so a count of 1 also shows that the refused one never got
    // as far as the transport setup.
    EXPECT_EQ(admission->prepared, 1);
    auto down = co_await owner.shutdown();
    EXPECT_TRUE(down);
    EXPECT_EQ(loop->live_agents(), 0U);
  }());
}

// Covers the three states of the precondition: no native parts pass, parts with a bound track
// pass, and default parts, whose binding is not set, are refused with the same text the hand-off
// logs.
TEST(ClaimHandoff, NativePartsNeedTheirTrackBinding) {
  SessionStarter starter;
  EXPECT_TRUE(check_native_parts(starter));
  starter.native = NativeStarter{.track_bound = true};
  EXPECT_TRUE(check_native_parts(starter));
  starter.native = NativeStarter{};
  EXPECT_EQ(check_native_parts(starter).error(), "Actor native video lacks its track binding receipt");
}

// The admitted session's tasks run the native root beside the inner ones,
// given the session's feedback, once however often they are started.
TEST(ClaimHandoff, TheNativeRootRunsBesideTheSessionTasksOnce) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    auto seen = std::make_shared<std::vector<std::string>>();
    sra::TransportSetup::SessionTaskStarter inner = [seen](const std::shared_ptr<feedback::SessionFeedback>&) {
      rt::TaskSet<stream_supervisor::Result> tasks;
      // The vector is passed as a parameter, not captured: parameters are kept in the coroutine's
      // frame, while captures live in the lambda object, a temporary that is gone before the
      // spawned task ends.
      tasks.spawn([](std::shared_ptr<std::vector<std::string>> s) -> rt::Task<stream_supervisor::Result> {
        s->push_back("inner");
        co_return stream_supervisor::Result{};
      }(seen));
      return tasks;
    };
    NativeRootStart root = [seen, hub](const std::shared_ptr<feedback::SessionFeedback>& given) {
      return [](std::shared_ptr<std::vector<std::string>> s, bool same) -> rt::Task<stream_supervisor::Result> {
        // Records whether the root was given the very feedback object the tasks were started with,
        // compared by pointer.
        s->push_back(same ? "root" : "root for another session");
        // Ends with an error on purpose, so the joined results show that a root's failure comes
        // out of the same task set as the inner task's success.
        co_return stream_supervisor::fail("native sender owner ended");
      }(seen, given == hub);
    };
    auto tasks = with_native_root(std::move(inner), std::move(root));
    auto first = tasks(hub);
    EXPECT_EQ(first.size(), 2U);
    std::vector<std::string> ends;
    for (;;) {
      auto joining = first.join_next();
      auto next = co_await std::move(joining);
      if (!next) break;
      // There are three layers here: the set is exhausted, the task was joined, and the task's own
      // result. A task that could not be joined adds nothing, so the comparison of `ends` would
      // fail.
      if (next->has_value()) ends.push_back(**next ? "ok" : (*next)->error().text);
    }
    // The two tasks may finish in either order, so both lists are sorted before they are compared.
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{"native sender owner ended", "ok"}));
    std::sort(seen->begin(), seen->end());
    EXPECT_EQ(*seen, (std::vector<std::string>{"inner", "root"}));
    EXPECT_EQ(tasks(hub).size(), 1U) << "the root runs once";

    // With neither an inner starter nor a root the wrapper is itself empty, so a caller can still
    // test whether there is anything to start.
    auto plain = with_native_root(nullptr, {});
    EXPECT_FALSE(plain);
  }());
}

// A native path under the congestion controller makes the session's send
// statistics its feedback's native source-work owner at the first start,
// before any task runs; without the activation nothing is bound.
TEST(ClaimHandoff, TheFirstStartBindsTheNativeStatisticsUnderTheControllersActivation) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  runtime.block_on([]() -> rt::Task<void> {
    for (const bool activated : {true, false}) {
      SCOPED_TRACE(activated ? "under the controller" : "without it");
      auto stats = std::make_shared<adaptive::NativeTxStats>();
      // Set before the wrapper is built; this is the only difference between the two passes.
      if (activated) stats->set_activation(native_googcc_root::Activation::make());
      auto hub = feedback::SessionFeedback::create();
      // Filled by the inner starter with whatever the feedback has bound at that moment. Reading
      // the binding only after the start could not tell whether it came before or after the inner
      // starter ran.
      auto bound_when_started = std::make_shared<std::shared_ptr<adaptive::NativeTxStats>>();
      sra::TransportSetup::SessionTaskStarter inner =
          [bound_when_started](const std::shared_ptr<feedback::SessionFeedback>& h) {
            *bound_when_started = h->native_send().native_tx();
            return rt::TaskSet<stream_supervisor::Result>();
          };
      NativeRootStart root = [](const std::shared_ptr<feedback::SessionFeedback>&) {
        return []() -> rt::Task<stream_supervisor::Result> { co_return stream_supervisor::Result{}; }();
      };
      auto tasks = with_native_root(std::move(inner), std::move(root), stats);
      auto first = tasks(hub);
      EXPECT_EQ(*bound_when_started, activated ? stats : nullptr) << "bound before the session's tasks start";
      EXPECT_EQ(hub->native_send().native_tx(), activated ? stats : nullptr);
      auto again = tasks(hub);  // no second root, so no second binding
      // Drains the first set, so the root task ends within its own pass.
      while (true) {
        auto joining = first.join_next();
        if (!(co_await std::move(joining))) break;
      }
    }
  }());
}

// Under the congestion controller a session's sound and its audio writer
// wait for the native path's activation: the session's stop first ends the
// sound as stopped, a failed or abandoned activation ends both with why, and
// neither the sound's starter nor the writer runs before the activation.
TEST(NativeActivationGate, SoundAndWriterStartOnlyOnceTheNativePathIsUp) {
  // ActivatedBefore, Failed and StoppedFirst act before the gated tasks are spawned,
  // ActivatedWhileWaiting once they have been seen waiting. Abandoned never decides and relies on
  // the last reference going away.
  enum class Decision { None, ActivatedBefore, ActivatedWhileWaiting, Failed, Abandoned, StoppedFirst };
  struct Case {
    const char* name;
    Decision decision;
    // `not_served` is what the inner starter returns, so expecting it also means that the sound's
    // starter ran.
    lane_pump::audio::AudioEnd sound;
    std::optional<std::string> writer_error;  // none: the writer ran
  };
  using lane_pump::audio::AudioEnd;
  // In the stopped case the two ends differ because only the sound is given the stop signal; the
  // writer goes on waiting until the undecided activation is dropped, and then ends with the
  // closed text.
  const Case cases[] = {
      {"no activation", Decision::None, AudioEnd::not_served(), std::nullopt},
      {"activated before", Decision::ActivatedBefore, AudioEnd::not_served(), std::nullopt},
      {"activated while waiting", Decision::ActivatedWhileWaiting, AudioEnd::not_served(), std::nullopt},
      {"activation failed", Decision::Failed, AudioEnd::lane_failed("audio activation failed: ICE failed"),
       "ICE failed"},
      {"activation abandoned", Decision::Abandoned,
       AudioEnd::lane_failed("audio activation failed: native activation closed"), "native activation closed"},
      {"stopped first", Decision::StoppedFirst, AudioEnd::source_closed(), "native activation closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a single thread the spawned tasks advance only while this coroutine yields or awaits, so
    // the checks between those points see a settled state.
    rt::Runtime runtime = rt::Runtime::current_thread();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      // A null activation stands for a session without the controller, where both gates must let
      // their work through at once.
      auto activation = c.decision == Decision::None ? nullptr : native_googcc_root::Activation::make();
      if (c.decision == Decision::ActivatedBefore) activation->set_activated();
      if (c.decision == Decision::Failed) activation->set_failed("ICE failed");
      auto stop = stream_supervisor::StopSignal::create();
      if (c.decision == Decision::StoppedFirst) stop->trigger();
      auto started = std::make_shared<int>(0);
      sra::TransportSetup::AudioStarter inner =
          [started](const std::shared_ptr<stream_supervisor::StopSignal>&) -> rt::Task<lane_pump::audio::AudioEnd> {
        return [](std::shared_ptr<int> n) -> rt::Task<lane_pump::audio::AudioEnd> {
          ++*n;
          co_return lane_pump::audio::AudioEnd::not_served();
        }(started);
      };
      auto wrote = std::make_shared<int>(0);
      auto writer = [](std::shared_ptr<int> n) -> rt::Task<stream_supervisor::Result> {
        ++*n;
        co_return stream_supervisor::Result{};
      };
      // Neither gate may keep the activation alive while it waits: if one did, the reset below
      // would not abandon it and the awaits after it would not return.
      auto gated = audio_after_activation(std::move(inner), activation);
      auto sound = rt::spawn(gated(stop));
      auto writing = rt::spawn(after_activation(activation, writer(wrote)));
      // Only these two cases are still undecided for both tasks after the yields; in the stopped
      // case the sound may already have ended.
      const bool waits = c.decision == Decision::ActivatedWhileWaiting || c.decision == Decision::Abandoned;
      // Gives both tasks turns to run up to their wait, so that an unfinished sound means it is
      // held back and not merely that it has not begun.
      for (int i = 0; i < 8; ++i) co_await rt::yield_now();
      if (waits) {
        EXPECT_FALSE(sound.is_finished());
        EXPECT_EQ(*started + *wrote, 0) << "nothing starts before the activation is decided";
        if (c.decision == Decision::ActivatedWhileWaiting) activation->set_activated();
      }
      activation.reset();  // the session's last holder: an undecided activation is abandoned
      auto ended = co_await std::move(sound);
      auto written = co_await std::move(writing);
      EXPECT_TRUE(ended.has_value() && *ended == c.sound);
      EXPECT_EQ(*started, c.sound == lane_pump::audio::AudioEnd::not_served() ? 1 : 0);
      // The result is dereferenced below, so a writer task that could not be joined has to end the
      // case here.
      if (!written.has_value()) {
        ADD_FAILURE() << "the writer task did not complete";
        co_return;
      }
      EXPECT_EQ(written->has_value(), !c.writer_error);
      if (c.writer_error && !written->has_value()) EXPECT_EQ(written->error().text, *c.writer_error);
      // The counter separates a writer that was never run from one that ran and failed: with an
      // expected error it must still be 0.
      EXPECT_EQ(*wrote, c.writer_error ? 0 : 1);
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::signaling
