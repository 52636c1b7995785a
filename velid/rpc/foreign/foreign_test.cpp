/*
 * Exercises the path of a foreign call from admission to its single end, with a sink that records
 * what it is handed. `service`, `channel` and `call_to` build the inputs, and `next_status` reads
 * the trailer that a peer would see. The coroutine tests run on virtual time, so their waits cost
 * no real time. Order of events and number of released permits are checked along with the
 * statuses, since a call that ends twice or keeps its permit may still answer correctly.
 */
#include "velid/rpc/foreign/foreign.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/framing/framing.h"

namespace velid::rpc::foreign {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
namespace envelope = velid_transport_core::envelope;
namespace framing = velid_transport_core::framing;

// A sink that admits what it is told to, keeps every event it takes and
// counts the permits that have gone.
class RecordingSink final : public DispatchSink {
 public:
  std::optional<DispatchPermit> try_admit(AdmissionKind kind) override {
    std::lock_guard lock(mu);
    // Counted before the refusal, so `asked` includes the requests that were turned down.
    ++asked[kind];
    if (refuse.contains(kind)) return std::nullopt;
    auto gone = released;
    // The permit wraps a dummy allocation whose deleter raises the counter once the last owner is
    // gone. The deleter holds the counter by shared pointer, so a permit may outlive the sink.
    return DispatchPermit(std::shared_ptr<void>(new int(0), [gone](void* p) {
      delete static_cast<int*>(p);
      gone->fetch_add(1);
    }));
  }
  Delivery deliver(DispatchEvent event) override { return take(std::move(event)); }
  Delivery deliver_for(DispatchEvent event, const DispatchPermit& /*permit*/) override {
    return take(std::move(event));
  }
  // The permit is taken by value and not stored, so it is released when the delivery is over.
  Delivery deliver_admitted(DispatchEvent event, DispatchPermit /*permit*/) override { return take(std::move(event)); }

  // Records the name first, so events that are not accepted are listed too. With another outcome
  // the event goes back to the caller, whose dropping it has effects of its own. An accepted
  // `CallStarted` is kept whole: its handle keeps the call from being abandoned until the test
  // clears `started_calls`.
  Delivery take(DispatchEvent event) {
    std::lock_guard lock(mu);
    names.push_back(name_of(event));
    if (outcome != DeliveryOutcome::Delivered) return Delivery{outcome, std::move(event), std::nullopt};
    if (auto* started = std::get_if<CallStarted>(&event)) {
      started_calls.push_back(std::move(started->call));
    } else if (auto* cancelled = std::get_if<CallCancelled>(&event)) {
      reasons.push_back(cancelled->reason);
    } else if (auto* closed = std::get_if<SessionClosed>(&event)) {
      closed_sessions.push_back(closed->session_key);
    }
    return {};
  }
  static std::string name_of(const DispatchEvent& e) {
    // Indexed by the variant's active alternative, so the names must stay in the order of the
    // alternatives.
    static const char* const kNames[] = {"CallStarted",   "CallCancelled",    "CallEnded",
                                         "SessionClosed", "ConnectionClosed", "ProtocolConnection"};
    return kNames[e.index()];
  }
  std::vector<std::string> event_names() {
    // Returns a copy made under the lock, so the result does not change while the test compares
    // it.
    std::lock_guard lock(mu);
    return names;
  }

  std::mutex mu;
  std::map<AdmissionKind, int> asked;
  std::set<AdmissionKind> refuse;
  DeliveryOutcome outcome = DeliveryOutcome::Delivered;
  std::vector<std::string> names;
  std::vector<ForeignCall> started_calls;
  std::vector<CancelReason> reasons;
  std::vector<std::uint64_t> closed_sessions;
  std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
};

// A raw service needs no type definitions. Its one method has index 0, which is also the default
// `method_idx` of `AdmittedCall`.
dynamic::DynamicService service(std::string name, bool scoped = false,
                                std::optional<std::uint32_t> max_frame = std::nullopt, std::int32_t pattern = 0) {
  dynamic::DynamicService s;
  s.name = std::move(name);
  s.version = 1;
  s.raw = true;
  s.scoped = scoped;
  dynamic::MethodDesc m;
  m.name = "Call";
  m.pattern = pattern;
  m.max_frame_size = max_frame;
  s.methods.push_back(std::move(m));
  return s;
}

struct Channel {
  ResponseSender tx;
  reactor::ResponseReceiver rx;
};
Channel channel() {
  auto [tx, rx] = reactor::response_channel_with_limits(16, 1 << 20);
  return Channel{std::move(tx), std::move(rx)};
}

// A call whose single frame ends the request. The ids are deliberately distinct: 9 is the caller's
// call id and 7 the connection, while the table counts from 1. Session, deadline and cancel signal
// stay unset; tests that need one add it before `deliver`.
AdmittedCall call_to(const std::shared_ptr<const ForeignService>& svc, ResponseSender tx, DispatchPermit permit,
                     Bytes payload = {1, 2, 3}) {
  AdmittedCall c{
      .header = {.service = svc->name(), .method = "Call", .version = 1, .call_id = 9},
      .first = {.over_limit = std::nullopt, .payload = std::move(payload), .flags = framing::FLAG_END_STREAM},
      .service = svc,
      .peer = "node-a",
      .connection_id = 7,
      .responses = std::move(tx),
      .permit = std::move(permit)};
  return c;
}

// The status of the next item, which must be a trailer.
rt::Task<std::optional<RpcStatus>> next_status(reactor::ResponseReceiver& rx) {
  auto got = co_await rt::timeout(60s, rx.next());
  if (!got || !*got || (*got)->item.kind == reactor::ResponseItem::Kind::Frame) co_return std::nullopt;
  const Bytes& b = (**got).item.bytes;
  // A frame starts with five bytes of header, the flags in the last of them. The encoded status
  // follows from index 5.
  if (b.size() < 5 || b[4] != framing::FLAG_TRAILER) co_return std::nullopt;
  auto s = envelope::decode_rpc_status(std::span(b).subspan(5));
  if (!s) co_return std::nullopt;
  co_return *s;
}

// The `NullSink` admits the call but does not keep its event. Dropping the event drops the handle,
// which answers 13 and leaves the table empty.
TEST(ForeignCallTest, WithoutASinkEveryCallIsAbandoned) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    auto f = Foreign::for_epoch({service("acme.Echo")}, nullptr, 0);
    EXPECT_FALSE(f->has_sink());
    auto permit = f->admit_call(7);
    EXPECT_TRUE(permit.has_value());
    auto ch = channel();
    deadline::DeadlineQueue q;
    f->deliver(call_to(f->service("acme.Echo", 1), ch.tx, std::move(*permit)), q);
    auto status = co_await next_status(ch.rx);
    EXPECT_EQ(status, RpcStatus::error(13, "handler dropped call"));
    EXPECT_EQ(f->calls()->size(), 0U);
    // Nothing is left to end, so the count is zero.
    EXPECT_EQ(f->calls()->end_all(RpcStatus{}), 0U);
  }());
}

TEST(ForeignCallTest, PayloadLimitsFollowTheMethodsFrameSize) {
  struct Case {
    std::optional<std::uint32_t> max_frame;
    std::size_t limit;
  };
  // The flags byte costs one: 16,777,216 leaves 16,777,215, and 1 leaves 0. A frame size of 0 also
  // gives 0 and does not wrap round to a huge limit.
  for (const Case& c : {Case{1, 0}, Case{0, 0}, Case{16'777'216, 16'777'215}, Case{std::nullopt, 16'777'216}}) {
    ForeignService svc(service("a.B", false, c.max_frame), 0, 0);
    EXPECT_EQ(payload_limit(svc, 0), c.limit);
    EXPECT_EQ(payload_limit(svc, 5), 16'777'216U);  // no such method
  }
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    auto sink = std::make_shared<RecordingSink>();
    auto f = Foreign::for_epoch({service("acme.Tiny", false, 1)}, sink, 0);
    auto ch = channel();
    deadline::DeadlineQueue q;
    // One byte against a limit of zero. The permit is taken straight from the sink, so no
    // connection is admitted here.
    f->deliver(call_to(f->service("acme.Tiny", 1), ch.tx, *sink->try_admit(AdmissionKind::Call), {0x55}), q);
    auto status = co_await next_status(ch.rx);
    EXPECT_EQ(status,
              RpcStatus::error(3, "request payload: request frame payload of 1 bytes exceeds limit of 0 bytes"));
    EXPECT_TRUE(sink->event_names().empty());  // nothing registered or delivered
    // An empty payload fits.
    auto ch2 = channel();
    f->deliver(call_to(f->service("acme.Tiny", 1), ch2.tx, *sink->try_admit(AdmissionKind::Call), {}), q);
    EXPECT_EQ(sink->event_names(), (std::vector<std::string>{"CallStarted"}));
    EXPECT_EQ(sink->released->load(), 1);  // the refused call's permit
    sink->started_calls.clear();           // the handler drops its handle
    auto abandoned = co_await next_status(ch2.rx);
    EXPECT_EQ(abandoned, RpcStatus::error(13, "handler dropped call"));
    EXPECT_EQ(sink->released->load(), 2);
  }());
}

TEST(ForeignCallTest, APassedDeadlineIsDeliveredAsNowThenAnswered4) {
  // The deadline lies 5 s back, so no time is left and the sum is 0 ms, which is raised to 1. The
  // last of the three has a wall clock an hour before the epoch, and its negative count is raised
  // in the same way.
  EXPECT_EQ(deadline_unix_ms(rt::Instant{}, rt::Instant{} + 5s, std::chrono::system_clock::time_point{}), 1U);
  EXPECT_EQ(deadline_unix_ms(rt::Instant{} + 2ms, rt::Instant{}, std::chrono::system_clock::time_point{}), 2U);
  EXPECT_EQ(
      deadline_unix_ms(rt::Instant{}, rt::Instant{}, std::chrono::system_clock::time_point{} - std::chrono::hours(1)),
      1U);
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    auto sink = std::make_shared<RecordingSink>();
    auto f = Foreign::for_epoch({service("acme.Echo")}, sink, 0);
    auto ch = channel();
    deadline::DeadlineQueue q;
    auto call = call_to(f->service("acme.Echo", 1), ch.tx, *f->admit_call(7));
    call.deadline = rt::now() - 1s;
    // The event's deadline comes from the system clock, which virtual time does not govern. It
    // can't be predicted exactly, only bracketed by readings taken before and after `deliver`.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    f->deliver(std::move(call), q);
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(sink->started_calls.size(), 1U);
    // The `ASSERT_` macros contain a plain `return`, which a coroutine does not allow, so the test
    // checks with `EXPECT_` and leaves by `co_return`.
    if (sink->started_calls.empty()) co_return;
    const ForeignCall& fc = sink->started_calls[0];
    EXPECT_GE(fc.deadline_unix_ms, static_cast<std::uint64_t>(before));
    EXPECT_LE(fc.deadline_unix_ms, static_cast<std::uint64_t>(after));
    EXPECT_EQ(fc.call_id, 1U);
    EXPECT_EQ(fc.connection_id, 7U);
    EXPECT_EQ(fc.header_call_id, 9);
    EXPECT_EQ(fc.flags, kFlagEndStream);
    EXPECT_EQ(fc.payload, (Bytes{1, 2, 3}));
    // The sink still holds the handle, so this status can only come from the deadline and not from
    // an abandoned call.
    auto status = co_await next_status(ch.rx);
    EXPECT_EQ(status, RpcStatus::error(4, "deadline exceeded"));
    EXPECT_EQ(sink->reasons, (std::vector<CancelReason>{CancelReason::Deadline}));
    EXPECT_TRUE(fc.handle.state()->is_cancelled());
    // Ending again does nothing.
    EXPECT_FALSE(fc.handle.state()->end(std::nullopt, RpcStatus::error(13, "late")));
    // The deadline had passed before the call was delivered, yet the start is reported first.
    EXPECT_EQ(sink->event_names(), (std::vector<std::string>{"CallStarted", "CallCancelled"}));
  }());
}

TEST(ForeignCallTest, APeerCancelWithoutResponderDeliversOnlyCallCancelled) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    auto sink = std::make_shared<RecordingSink>();
    // The second service has pattern 1, which `deliver` watches for a closed channel when the call
    // brings no cancel signal.
    auto f = Foreign::for_epoch({service("acme.Echo"), service("acme.Stream", false, std::nullopt, 1)}, sink, 0);
    deadline::DeadlineQueue q;
    auto ch = channel();
    auto call = call_to(f->service("acme.Echo", 1), ch.tx, *f->admit_call(7));
    call.cancel = std::make_shared<reactor::CancelSignal>();
    auto signal = call.cancel;
    f->deliver(std::move(call), q);
    // The hook runs inside `fire()`, so the events can be checked at once without yielding.
    signal->fire();
    EXPECT_EQ(sink->event_names(), (std::vector<std::string>{"CallStarted", "CallCancelled"}));
    EXPECT_EQ(sink->reasons, (std::vector<CancelReason>{CancelReason::Peer}));
    auto none = co_await rt::timeout(1s, ch.rx.next());
    EXPECT_FALSE(none.has_value());  // no trailer
    EXPECT_EQ(f->calls()->size(), 0U);

    // A cancelled call whose handler holds a pending response: CallEnded, then CallCancelled.
    auto ch2 = channel();
    f->deliver(call_to(f->service("acme.Echo", 1), ch2.tx, *f->admit_call(7)), q);
    // The first call's record is still in the list, so the new one is at the back.
    auto state = sink->started_calls.back().handle.state();
    EXPECT_TRUE(state->hold_responder(PendingResponse{}));
    // `admit_call(7)` had admitted this connection, hence the `ConnectionClosed` at the end of the
    // list, after the events of its call.
    f->connection_closed(7, "node-a");
    EXPECT_EQ(sink->event_names(), (std::vector<std::string>{"CallStarted", "CallCancelled", "CallStarted", "CallEnded",
                                                             "CallCancelled", "ConnectionClosed"}));

    // A streaming call without a cancel signal ends when the reactor drops the channel.
    {
      // The receiver dies with this scope, which is what closes the channel.
      auto ch3 = channel();
      f->deliver(call_to(f->service("acme.Stream", 1), ch3.tx, *f->admit_call(8)), q);
    }
    // Gives the watcher that `arm` spawned a turn to notice the closed channel.
    co_await rt::sleep(1ms);
    // One reason for each ended call: the peer's cancel, the closed connection and the dropped
    // channel.
    EXPECT_EQ(sink->reasons.size(), 3U);
    EXPECT_EQ(f->calls()->size(), 0U);
  }());
}

TEST(ForeignCallTest, AdmissionOfConnectionsAndSessions) {
  auto sink = std::make_shared<RecordingSink>();
  auto f = Foreign::for_epoch({service("a.One", true), service("a.Two", true), service("a.Shared")}, sink, 3);
  // Only connections are refused at this point. `admit_call` gets its call permit and then fails
  // on the second request.
  sink->refuse.insert(AdmissionKind::Connection);
  for (int i = 0; i < 2; ++i) {
    auto refused = f->admit_call(4);
    EXPECT_EQ(refused.error(), RpcStatus::not_dispatched(8, "foreign dispatch admission limit reached"));
  }
  EXPECT_EQ(sink->asked[AdmissionKind::Connection], 2);  // asked again at the next call
  // Without an identifier there is nothing to admit, and the sink is not asked even though it
  // would refuse.
  EXPECT_TRUE(f->ensure_connection_admitted(std::nullopt));
  EXPECT_EQ(sink->asked[AdmissionKind::Connection], 2);
  f->connection_closed(4, "node-x");  // never admitted: no event
  EXPECT_TRUE(sink->event_names().empty());

  EXPECT_EQ(f->factory("a.Shared", 1), nullptr);
  ASSERT_NE(f->factory("a.One", 1), nullptr);
  // The factories belong to different services but draw on one counter, so the keys are 1 and 2.
  auto one = (*f->factory("a.One", 1))();
  auto two = (*f->factory("a.Two", 1))();
  ASSERT_TRUE(one && two);
  auto first = std::get<std::shared_ptr<ForeignSession>>(*one);
  EXPECT_EQ(first->session_key(), 1U);
  EXPECT_EQ(std::get<std::shared_ptr<ForeignSession>>(*two)->session_key(), 2U);
  EXPECT_TRUE(first->take_first_call());
  EXPECT_FALSE(first->take_first_call());
  // The session has two owners, this pointer and the instance. `SessionClosed` is expected only
  // when both have let go; the second session is still held, so key 1 stands alone.
  first.reset();
  *one = sessions::SessionInstance{};
  EXPECT_EQ(sink->closed_sessions, (std::vector<std::uint64_t>{1}));
  sink->refuse.insert(AdmissionKind::Session);
  auto full = (*f->factory("a.One", 1))();
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().status(), RpcStatus::not_dispatched(8, "foreign dispatch admission limit reached"));

  auto svc = f->service("a.One", 1);
  EXPECT_EQ(svc->epoch(), 3);
  // The index is the position in the list given to `for_epoch`, counted over scoped and shared
  // services alike: "a.Shared" comes third and has 2.
  EXPECT_EQ(svc->service_idx(), 0U);
  EXPECT_EQ(f->service("a.Shared", 1)->service_idx(), 2U);
  // The list is empty for a foreign service, although "Call" can be looked up by name.
  EXPECT_TRUE(svc->methods().empty());
  EXPECT_EQ(svc->method_index("Call"), 0U);
  EXPECT_FALSE(svc->max_frame_size("Other").has_value());
  EXPECT_FALSE(svc->method_timeout("Other").has_value());
  // The version is part of the key, so a known name with another version finds nothing.
  EXPECT_EQ(f->service("a.One", 2), nullptr);
}

// Eight threads try to end the same 200 calls in four different ways, and each call must accept
// one of them. The calls are built directly on a `CallTable`, without the facade.
TEST(ForeignCallTest, RacingEndsEndEachCallOnce) {
  constexpr int kCalls = 200;
  auto sink = std::make_shared<RecordingSink>();
  auto table = std::make_shared<CallTable>(sink);
  std::vector<std::shared_ptr<CallState>> states;
  // The receivers are kept so that the response channels stay open during the race.
  std::vector<reactor::ResponseReceiver> receivers;
  auto header = std::make_shared<const StreamHeader>();
  auto peer = std::make_shared<const std::string>("p");
  for (int i = 0; i < kCalls; ++i) {
    auto ch = channel();
    receivers.push_back(std::move(ch.rx));
    auto s = std::make_shared<CallState>(
        table, table->next_id(),
        CallSetup{7, ch.tx, nullptr, header, peer, empty_attributes(), nullptr, nullptr, std::nullopt, nullptr,
                  std::nullopt, sink->try_admit(AdmissionKind::Call)});
    table->insert(s);
    states.push_back(s);
  }
  std::vector<std::atomic<int>> wins(kCalls);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each thread starts 25 calls after the one before it: thread 3 begins at 75 and wraps
        // round after 199. The threads thus meet at different calls and do not march in step.
        auto& s = states[(i + t * 25) % kCalls];
        switch (t % 4) {
          case 0:
            // Ids were handed out from 1 in the order of creation, so the id less one is the
            // call's slot in `wins`.
            if (s->end(CancelReason::Deadline, RpcStatus::error(4, "deadline exceeded"))) ++wins[s->call_id() - 1];
            break;
          case 1:
            if (s->end(CancelReason::Peer, std::nullopt)) ++wins[s->call_id() - 1];
            break;
          case 2:
            if (s->end(std::nullopt, RpcStatus::error(13, "handler dropped call"))) ++wins[s->call_id() - 1];
            break;
          // Ends whatever is still open at that moment. These ends are not entered in `wins`,
          // which is why the total below may be less than `kCalls`.
          default: (void)table->end_all(RpcStatus::error(1, "server closed")); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& s : states) EXPECT_TRUE(s->has_ended());
  int total = 0;
  for (auto& w : wins) {
    // More than one win would mean that two ends of the same call both took effect.
    EXPECT_LE(w.load(), 1);
    total += w.load();
  }
  EXPECT_LE(total, kCalls);
  EXPECT_EQ(table->size(), 0U);
  // The table has let go of the calls already, so this drops the test's own references and with
  // them the permits counted next.
  states.clear();
  EXPECT_EQ(sink->released->load(), kCalls);  // every permit went exactly once
}

}  // namespace
}  // namespace velid::rpc::foreign
