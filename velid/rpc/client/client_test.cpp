/*
 * Drives RpcConnection against a scripted server over a connected endpoint pair. The method name
 * in a request header picks the script that writes the reply, and the server logs what arrives
 * into a shared Seen, so a test can check both the caller's result and the wire events. The
 * fixture's run sets up the endpoints, the server task, the clock and the client, awaits the test
 * body and closes the connection. Cancellation events come from other tasks, so bodies wait for
 * them with until before inspecting the log. The CallOptions tests need no connection.
 */
#include "velid/rpc/client/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/hlc/testing/manual_clock.h"
#include "velid-transport-core/streams/stream_io.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/rpc/client/pooled_call.h"
#include "velid/rpc/interceptor.h"

namespace velid::rpc::client {
namespace {

using platform::runtime::Task;
using velid_transport_core::CoreConnection;
using velid_transport_core::CoreRecvStream;
using velid_transport_core::CoreSendStream;
using velid_transport_core::envelope::encode_rpc_status;
using velid_transport_core::stream_io::StreamFailure;
namespace framing = velid_transport_core::framing;
using namespace std::chrono_literals;

Bytes frame(const Bytes& payload, std::uint8_t flags) { return framing::encode_frame(payload, flags).value(); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes trailer(const RpcStatus& s) { return frame(encode_rpc_status(s).value(), framing::FLAG_TRAILER); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Little-endian, as in a frame's length prefix: 16'777'217 gives 01 00 00 01. Writing the prefix
// by itself lets a script announce a length without sending a matching body.
Bytes length_field(std::uint32_t n) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}
RpcStatus ok_status() { return RpcStatus{}; }

// What the scripted server saw on its streams, in order.
struct Seen {
  // Guards streams and events, which server tasks write while the test body reads.
  std::mutex mu;
  // Counts accepted streams, not calls: a pair reused from the pool leaves it unchanged.
  int streams = 0;
  std::vector<std::string> events;  // "call:<method>", "cancel", "reset:<code>", "stopped:<code>"
  platform::runtime::Notify changed;

  void add(std::string e) {
    {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    }
    // Sent after the lock is dropped, since a woken waiter takes mu again in has().
    changed.notify_waiters();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return events;
  }
  bool has(const std::string& e) {
    std::lock_guard lk(mu);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  // Waits (at most 10 s) until `e` was seen.
  Task<bool> until(std::string e) {
    // The closure is a named local because the coroutine reads its captures through it; it stays
    // alive in the frame of until for the whole wait.
    auto wait = [this, e]() -> Task<void> {
      for (;;) {
        auto n = changed.notified();
        // Registers the waiter before the check. Otherwise an event added between has() and the
        // co_await would wake nobody, and the wait could run into its timeout.
        n.enable();
        if (has(e)) co_return;
        co_await n;
      }
    };
    co_return (co_await platform::runtime::timeout(10s, wait())).has_value();
  }
};

struct ServerCall {
  CoreSendStream send;
  CoreRecvStream recv;
  Bytes request;
  platform::p2p::Connection conn;
};

// How the server answers a method: it writes what it wants on `send`.
using Script = std::function<Task<void>(ServerCall&)>;

// Keeps c by reference, so the ServerCall must outlive the task; serve_stream holds it in its own
// frame while it awaits the script.
Task<void> write(const ServerCall& c, Bytes b) { (void)co_await c.send.write_all(std::move(b)); }

// Most replies leave the send side open, so the same pair can serve the next call; a script that
// wants the stream to end has to finish or reset it itself.
std::map<std::string, Script> scripts() {
  std::map<std::string, Script> m;
  m["echo"] = [](ServerCall& c) { return write(c, cat(frame(c.request, 0), trailer(ok_status()))); };
  m["empty"] = [](ServerCall& c) { return write(c, trailer(ok_status())); };
  m["bare"] = [](ServerCall& c) { return write(c, frame(Bytes(), framing::FLAG_TRAILER)); };
  m["two"] = [](ServerCall& c) {
    return write(c, cat(cat(frame(text("a"), 0), frame(text("b"), 0)), trailer(ok_status())));
  };
  // The frame with flag 0x08 must be passed over, which leaves "a" as the reply. In "two" the
  // second frame has flags 0 and makes the call fail.
  m["skip"] = [](ServerCall& c) {
    return write(c, cat(cat(frame(text("a"), 0), frame(text("x"), 0x08)), trailer(ok_status())));
  };
  // Finishing the stream puts its end where the trailer belongs; with the stream left open, the
  // client would keep waiting for another frame.
  m["notrailer"] = [](ServerCall& c) -> Task<void> {
    (void)co_await c.send.write_all(frame(text("a"), 0));
    (void)co_await c.send.finish();
  };
  m["reset"] = [](ServerCall& c) -> Task<void> { (void)co_await c.send.reset(0x56450007); };
  // The length counts the flags byte, so even an empty frame has length 1. Only the prefix is sent
  // here and in "lenover", so the client has to reject the number without waiting for a body.
  m["len0"] = [](ServerCall& c) { return write(c, length_field(0)); };
  m["lenover"] = [](ServerCall& c) { return write(c, length_field(16'777'217)); };
  // The largest accepted length: one flags byte plus 16'777'215 payload bytes make 16'777'216.
  m["lenmax"] = [](ServerCall& c) {
    Bytes big = cat(length_field(16'777'216), Bytes(1, 0));
    big.resize(big.size() + 16'777'215, 'z');
    return write(c, cat(std::move(big), trailer(ok_status())));
  };
  // Keys and values are parallel lists. The pair k and v is an ordinary detail, while the
  // velid-hlc entry is a stamp 123 above the number the fixture builds its clock with.
  m["five"] = [](ServerCall& c) {
    return write(c, trailer(RpcStatus{5, "m", {"k", "velid-hlc"}, {"v", "1700000000000123"}}));
  };
  m["refuse"] = [](ServerCall& c) { return write(c, trailer(RpcStatus::not_dispatched(14, "busy"))); };
  // Writes nothing; serve_stream then watches how the client gives up the call.
  m["hold"] = [](ServerCall& /*c*/) -> Task<void> { co_return; };
  m["drain"] = [](ServerCall& c) -> Task<void> {
    (void)c.conn.close(503, "draining");
    co_return;
  };
  return m;
}

// A reset keeps its code in hex, as in "reset:0x56450001". Other failures, such as a finished
// stream, become "end".
std::string failure_event(const velid_transport_core::Error& e) {
  auto f = StreamFailure::of(e);
  if (f && f->kind == StreamFailure::Kind::Reset) return fmt::format("reset:{:#x}", f->code);
  return "end";
}

// Serves one stream: calls one after another, until it fails.
Task<void> serve_stream(CoreSendStream send, CoreRecvStream recv, platform::p2p::Connection conn,
                        std::shared_ptr<Seen> seen) {
  const auto table = scripts();
  for (;;) {
    auto head = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!head) {
      seen->add(failure_event(head.error()));
      break;
    }
    // A cancel frame can also arrive after the script has answered, as with "refuse". Reading on
    // lets the reset behind it be logged too.
    if (head->flags == framing::FLAG_CANCEL && head->payload.empty()) {
      seen->add("cancel");
      continue;
    }
    auto header = velid_transport_core::envelope::decode_stream_header(head->payload);
    if (!header) break;
    // Logged before the body is read, so a request cut off after its header still shows up as a
    // call.
    seen->add("call:" + header->method);
    auto body = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
    if (!body) {
      seen->add(failure_event(body.error()));
      break;
    }
    ServerCall call{send, recv, framing::payload_of(body->payload, body->flags).value(), conn};
    // at() throws for an unknown name, so a method used in a test needs an entry in scripts().
    co_await table.at(header->method)(call);
    if (header->method == "hold") {
      auto next = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
      if (next && next->flags == framing::FLAG_CANCEL) seen->add("cancel");
      // After a cancel frame it takes another read to see the reset. If the reset overtook the
      // frame, the first read has already failed with it and that failure is logged instead.
      if (next || !failure_event(next.error()).starts_with("reset")) {
        auto again = co_await recv.read_one_frame_capped(framing::kMaxLengthField);
        if (!again) seen->add(failure_event(again.error()));
      } else {
        seen->add(failure_event(next.error()));
      }
      // Three layers: the timeout, the outcome of stopped() and an optional code. The event is
      // added only when all are present, so a client that never stops the stream leaves no entry.
      auto stopped = co_await platform::runtime::timeout(5s, send.stopped());
      if (stopped && *stopped && **stopped) seen->add(fmt::format("stopped:{:#x}", ***stopped));
      break;
    }
  }
}

// Runs until accept_bi fails, as it does once the connection is closed. The stream tasks are
// detached, so each shares ownership of seen instead of relying on the test body's lifetime.
Task<void> serve(platform::p2p::Connection conn, std::shared_ptr<Seen> seen) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    {
      std::lock_guard lk(seen->mu);
      ++seen->streams;
    }
    platform::runtime::spawn(serve_stream(CoreSendStream(bi->send), CoreRecvStream(bi->recv), conn, seen)).detach();
  }
}

class ClientTest : public ::testing::Test {
 protected:
  // The clock is the same object the connection uses, so a test can see how a reply moved it.
  struct World {
    velid_transport_core::testing::EndpointPair pair;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<velid_transport_core::hlc::Hlc> clock;
    RpcConnection rpc;
  };

  template <typename F>
  void run(F body, interceptor::Pipeline pipeline = {}) {
    // The body and pipeline are passed as parameters, not captured, so the coroutine frame owns
    // them while the test runs.
    rt_.block_on([](F body, interceptor::Pipeline pipeline) -> Task<void> {
      auto pair = co_await velid_transport_core::testing::EndpointPair::start();
      auto seen = std::make_shared<Seen>();
      platform::runtime::spawn(serve(pair.b_conn, seen)).detach();
      auto physical = std::make_shared<velid_transport_core::hlc::testing::ManualClock>();
      auto clock = std::make_shared<velid_transport_core::hlc::Hlc>(physical, 500ms, 1'700'000'000'000'000ULL);
      CoreConnection conn = CoreConnection(pair.a_conn).with_hlc(clock);
      World w{pair, seen, clock, RpcConnection(conn, std::move(pipeline))};
      co_await body(w);
      (void)pair.a_conn.close(0, "done");
      // Gives the detached server tasks a moment to notice the close before block_on returns.
      co_await platform::runtime::sleep(50ms);
    }(std::move(body), std::move(pipeline)));
  }

  // The task refers to w and method, and a literal method name becomes a temporary string, so
  // await the call in the same expression that creates it.
  static Task<CallResult> call(const World& w, const std::string& method, Bytes request = Bytes(),
                               Timeout timeout = std::nullopt, std::atomic<bool>* sent = nullptr) {
    StreamHeader h;
    h.service = "svc";
    h.method = method;
    h.version = 1;
    w.rpc.start_obs(h);
    // Awaited here rather than handing back the inner task: unary_once takes the header by
    // reference, and h lives in this frame.
    co_return co_await w.rpc.unary_once(h, std::move(request), timeout, sent, 1);
  }

  platform::runtime::Runtime rt_ = platform::runtime::Runtime::multi_thread(2);
};

TEST(CallOptionsTest, DeadlinesSessionsMetadataAndMode) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::int16_t deadline;
  };
  const StreamHeader base;
  // Part seconds round up, so 2300ms gives 3 and 1ns gives 1, while an exact 3s stays 3. Zero
  // stays 0, and 40'000s is capped at 32767, the largest int16.
  for (const Case& c : {Case{500ms, 1}, Case{200ms, 1}, Case{2300ms, 3}, Case{3s, 3}, Case{0s, 0}, Case{40'000s, 32767},
                        Case{1ns, 1}}) {
    EXPECT_EQ(CallOptions{}.apply(base, c.timeout).deadline, c.deadline) << c.timeout.count();
  }
  StreamHeader with_deadline;
  with_deadline.deadline = 9;
  with_deadline.session_id = 4;
  with_deadline.serialization_mode = 1;
  with_deadline.metadata_keys = {"velid-hlc"};
  with_deadline.metadata_values = {"5"};
  CallOptions o;
  o.metadata = {{"a", "1"}};
  // Without a timeout, and with session 0 and mode 255 in the options, the base's 9, 4 and 1
  // survive. Option metadata goes behind the base's entries.
  StreamHeader h = o.apply(with_deadline, std::nullopt);
  EXPECT_EQ(h.deadline, 9);
  EXPECT_EQ(h.session_id, 4);
  EXPECT_EQ(h.serialization_mode, 1);
  EXPECT_EQ(h.metadata_keys, (std::vector<std::string>{"velid-hlc", "a"}));
  EXPECT_EQ(h.metadata_values, (std::vector<std::string>{"5", "1"}));
  o.session_id = 7;
  o.serialization_mode = 2;
  h = o.apply(with_deadline, std::nullopt);
  EXPECT_EQ(h.session_id, 7);
  EXPECT_EQ(h.serialization_mode, 2);
  // The key is the session id in four bytes, lowest first. Session 0 has no key, which matches the
  // std::nullopt used to acquire a pair directly below.
  EXPECT_EQ(pool_key(7), (std::vector<std::uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(pool_key(0), std::nullopt);
}

TEST(CallOptionsTest, DeadlineAndAcquireErrors) {
  // The cancel frame: an empty payload under the cancel flag.
  EXPECT_EQ(frame(Bytes(), framing::FLAG_CANCEL), (Bytes{0x01, 0x00, 0x00, 0x00, 0x20}));
  EXPECT_EQ(deadline_exceeded(1500ms).display(), "rpc error [4]: deadline exceeded after 1.5s");
  EXPECT_EQ(deadline_exceeded(250ms).display(), "rpc error [4]: deadline exceeded after 250ms");
  using velid_transport_core::pool::AcquireError;
  const auto full = acquire_error(AcquireError{AcquireError::Kind::PoolFull, std::nullopt});
  EXPECT_EQ(full.rpc_code(), error::StatusCode::Unavailable);
  EXPECT_TRUE(
      full.display().ends_with("stream acquire failed: " + AcquireError{AcquireError::Kind::PoolFull, {}}.message()));
  // A factory failure keeps its own text and surfaces as a transport error, without the "stream
  // acquire failed" prefix that a full pool gets.
  const auto factory =
      acquire_error(AcquireError{AcquireError::Kind::FactoryFailed, velid_transport_core::Error("open failed")});
  EXPECT_EQ(factory.display(), "open failed");
  EXPECT_NE(factory.get<error::Transport>(), nullptr);
}

// All cases share one connection, so a failed exchange must not leave a spoiled pair in the pool:
// "two", for instance, ends with an unread trailer that a later call could mistake for its own.
TEST_F(ClientTest, RepliesAndTheirFailures) {
  run([](World& w) -> Task<void> {
    struct Case {
      const char* method;
      const char* want;  // the reply text, or the error's display
    };
    const Case cases[] = {
        {"echo", "ping"},
        {"empty", ""},
        {"bare", ""},
        {"skip", "a"},
        {"two", "received multiple data frames in unary call"},
        {"notrailer", "connection error: RPC response missing trailer (incomplete response)"},
        {"reset", "stream ended before response"},
        {"len0", "invalid frame length 0"},
        {"lenover", "invalid frame length 16777217"},
    };
    for (const Case& c : cases) {
      auto r = co_await call(w, c.method, text("ping"));
      const std::string got = r ? std::string(r->begin(), r->end()) : r.error().display();
      EXPECT_EQ(got, c.want) << c.method;
      if (std::string_view(c.method) == "reset") {
        // The reset carried the not-dispatched code: the caller may go elsewhere.
        EXPECT_TRUE(!r && r.error().is_not_dispatched());
      }
    }
    auto big = co_await call(w, "lenmax");
    CO_ASSERT(big.has_value());
    EXPECT_EQ(big->size(), 16'777'215U);
  });
}

TEST_F(ClientTest, ErrorTrailerKeepsDetailsAndGivesTheStampToTheClock) {
  run([](World& w) -> Task<void> {
    auto r = co_await call(w, "five");
    CO_ASSERT(!r.has_value());
    const auto* rpc = r.error().get<error::Rpc>();
    CO_ASSERT(rpc != nullptr);
    EXPECT_EQ(rpc->code, 5);
    EXPECT_EQ(rpc->message, "m");
    // The stamp is taken out of the details, so only the ordinary pair reaches the caller.
    EXPECT_EQ(rpc->details, (std::vector<error::Detail>{{"k", "v"}}));
    EXPECT_GE(w.clock->last(), 1'700'000'000'000'123ULL);
    // The pair went back to the pool: the next call reuses it.
    auto next = co_await call(w, "echo", text("x"));
    EXPECT_TRUE(next.has_value());
    std::lock_guard lk(w.seen->mu);
    EXPECT_EQ(w.seen->streams, 1);
  });
}

TEST_F(ClientTest, SuccessReleasesThePairAndARefusalCancelsIt) {
  run([](World& w) -> Task<void> {
    EXPECT_TRUE((co_await call(w, "echo", text("1"))).has_value());
    EXPECT_TRUE((co_await call(w, "echo", text("2"))).has_value());
    {
      std::lock_guard lk(w.seen->mu);
      EXPECT_EQ(w.seen->streams, 1);
    }
    auto refused = co_await call(w, "refuse");
    CO_ASSERT(!refused.has_value());
    EXPECT_TRUE(refused.error().is_not_dispatched());
    // The cancel frame goes out before the reset; the reset may overtake it
    // on the reader's side (it abandons the stream's undelivered bytes).
    EXPECT_TRUE(co_await w.seen->until("reset:0x56450001"));
    // The refused call's pair was cancelled, so this echo has to open a second stream, where the
    // first two echoes shared one.
    EXPECT_TRUE((co_await call(w, "echo", text("3"))).has_value());
    std::lock_guard lk(w.seen->mu);
    EXPECT_EQ(w.seen->streams, 2);
  });
}

TEST_F(ClientTest, TimeoutCancelsOnTheWire) {
  run([](World& w) -> Task<void> {
    std::atomic<bool> sent{false};
    auto r = co_await call(w, "hold", text("q"), 1500ms, &sent);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "rpc error [4]: deadline exceeded after 1.5s");
    EXPECT_TRUE(sent.load(std::memory_order_acquire));
    EXPECT_TRUE(co_await w.seen->until("reset:0x56450001"));
    // This is the last event serve_stream logs for "hold", so the snapshot below is complete once
    // it has been seen.
    EXPECT_TRUE(co_await w.seen->until("stopped:0x56450001"));
    // The reset waits until the server acknowledged the cancel frame, so
    // the frame is read before the reset discards the stream's bytes.
    EXPECT_EQ(w.seen->snapshot(),
              (std::vector<std::string>{"call:hold", "cancel", "reset:0x56450001", "stopped:0x56450001"}));
  });
}

TEST_F(ClientTest, CallDroppedBeforeItsRequestWasWrittenSendsNoCancelFrame) {
  run([](World& w) -> Task<void> {
    auto handle = co_await w.rpc.conn().pool().acquire(std::nullopt);
    CO_ASSERT(handle.has_value());
    {
      PooledCall pc(std::move(*handle));
      auto [send, recv] = pc.streams();
      // Half a request: the header frame only.
      StreamHeader h;
      h.method = "hold";
      (void)co_await send.write_all(
          frame(velid_transport_core::envelope::encode_stream_header(h).value(), framing::FLAG_HEADER));
      // Makes sure the server has read the header before the drop, as a reset may discard bytes
      // that were not yet delivered.
      EXPECT_TRUE(co_await w.seen->until("call:hold"));
    }  // dropped with request_incomplete
    EXPECT_TRUE(co_await w.seen->until("reset:0x56450001"));
    // The reset ends the server's loop for this stream, so no cancel entry can follow and the
    // check cannot pass merely by being early.
    EXPECT_FALSE(w.seen->has("cancel"));
  });
}

TEST_F(ClientTest, DrainClosedConnectionsGiveDrainStatuses) {
  run([](World& w) -> Task<void> {
    // The server closes with 503 after the request went out: the call may have run.
    std::atomic<bool> sent{false};
    // The script closes the connection only after reading the whole request, so sent is already
    // true and the error must not claim that the call never ran.
    auto after = co_await call(w, "drain", text("q"), std::nullopt, &sent);
    CO_ASSERT(!after.has_value());
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(after.error().display(), "rpc error [14]: server draining; connection closed, the call may have run");
    EXPECT_FALSE(after.error().is_not_dispatched());
    // Closed before the call began: it never ran.
    auto before = co_await call(w, "echo", text("q"));
    CO_ASSERT(!before.has_value());
    EXPECT_EQ(before.error().display(), "rpc error [14]: server draining; reconnect elsewhere");
    EXPECT_TRUE(before.error().is_not_dispatched());
    // Other codes are the server's own answer and stay.
    auto five = surface_drain(w.rpc.conn(), error::Error::rpc(5, "m"), true);
    EXPECT_EQ(five.display(), "rpc error [5]: m");
    // Unlike code 5, a transport error on a drained connection is replaced. Passing true for sent
    // selects the wording that the call may have run.
    auto transport = surface_drain(w.rpc.conn(), error::Error::transport("x"), true);
    EXPECT_EQ(transport.display(), "rpc error [14]: server draining; connection closed, the call may have run");
  });
}

// Records each on_error of a pipeline around a timed-out call.
class Recorder final : public interceptor::Interceptor {
 public:
  explicit Recorder(std::shared_ptr<std::vector<std::string>> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}
  Task<CallResult> on_request(const interceptor::ClientCallContext& ctx, Bytes r) override {
    // Remembered for on_error, whose log entry then shows whether the stamp from start_obs was
    // visible to the interceptor.
    saw_clock_ = std::any_of(ctx.metadata.begin(), ctx.metadata.end(), [](auto& d) { return d.first == "velid-hlc"; });
    co_return r;
  }
  Task<CallResult> on_response(const interceptor::ClientCallContext& /*ctx*/, Bytes r) override { co_return r; }
  Task<error::Error> on_error(const interceptor::ClientCallContext& /*ctx*/, error::Error e) override {
    log_->push_back(name_ + (saw_clock_ ? "+clock:" : ":") + e.display());
    co_return e;
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
  std::string name_;
  bool saw_clock_ = false;
};

// The timeout arises inside the pipeline, so it unwinds like any other error: B is the inner
// interceptor and logs first, then A. A timeout placed around the pipeline would leave the log
// empty.
TEST_F(ClientTest, DeadlinePassesEveryInterceptor) {
  auto log = std::make_shared<std::vector<std::string>>();
  interceptor::Pipeline p(std::vector<std::shared_ptr<interceptor::Interceptor>>{std::make_shared<Recorder>(log, "A"),
                                                                                 std::make_shared<Recorder>(log, "B")});
  run(
      [](World& w) -> Task<void> {
        auto r = co_await call(w, "hold", text("q"), 100ms);
        EXPECT_FALSE(r.has_value());
      },
      std::move(p));
  EXPECT_EQ(*log, (std::vector<std::string>{"B+clock:rpc error [4]: deadline exceeded after 100ms",
                                            "A+clock:rpc error [4]: deadline exceeded after 100ms"}));
}

}  // namespace
}  // namespace velid::rpc::client
