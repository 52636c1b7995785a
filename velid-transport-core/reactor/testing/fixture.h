// The reactor on endpoint B of a loopback pair, serving through the echo
// stub; endpoint A plays the calling peer with raw frames.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/connection/log_watch.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/reactor/dispatch.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/reactor/testing/echo_stub.h"
#include "velid-transport-core/streams/stream_io.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace velid_transport_core::reactor::testing {

using platform::runtime::Task;
using namespace std::chrono_literals;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes header_frame(const std::string& method, std::uint8_t extra = 0) {
  envelope::StreamHeader h{.service = "svc", .method = method, .version = 1};
  return framing::encode_frame(envelope::encode_stream_header(h).value(), framing::FLAG_HEADER | extra).value();
}
inline Bytes request_frame(std::string_view payload, std::uint8_t flags = framing::FLAG_END_STREAM) {
  return framing::encode_payload_frame(text(payload), flags).value();
}
// Bytes built outside coroutines (GCC rejects braced lists in their frames).
inline Bytes raw(std::string_view b) { return Bytes(b.begin(), b.end()); }
inline std::vector<std::string> one(const std::string& s) { return std::vector<std::string>(1, s); }

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The stream code of a reset the reader met, or none.
inline std::optional<std::uint64_t> reset_code(const Error& e) {
  auto f = stream_io::StreamFailure::of(e);
  if (f && f->kind == stream_io::StreamFailure::Kind::Reset) return f->code;
  return std::nullopt;
}

struct Client {
  CoreSendStream send;
  CoreRecvStream recv;
  static Task<Client> open(const platform::p2p::Connection& c) {
    auto bi = (co_await c.open_bi()).value();
    co_return Client{CoreSendStream(bi.send), CoreRecvStream(bi.recv)};
  }
  Task<Result<Frame>> frame() const { return recv.read_one_frame_capped(framing::kMaxLengthField); }
  // One echo answer: the payload, then an OK trailer.
  Task<std::optional<Bytes>> answer() const {
    auto data = co_await frame();
    if (!data || data->flags != 0) co_return std::nullopt;
    auto trailer = co_await frame();
    if (!trailer || trailer->flags != framing::FLAG_TRAILER) co_return std::nullopt;
    auto status = envelope::decode_rpc_status(trailer->payload);
    if (!status || status->code != 0) co_return std::nullopt;
    co_return framing::payload_of(data->payload, data->flags).value();
  }
  // Reads until the stream fails; the reset code, if it was a reset.
  Task<std::optional<std::uint64_t>> until_reset() const {
    for (;;) {
      auto f = co_await frame();
      if (!f) co_return reset_code(f.error());
    }
  }
};

class ReactorTest : public ::testing::Test {
 public:
  void SetUp() override {
    log_ = std::make_shared<velid_transport_core::testing::LogWatch>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("velid_transport_core=debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  struct Server {
    std::shared_ptr<ReactorNode> node;
    std::shared_ptr<ReactorControl> control;
    std::shared_ptr<EchoStats> stats;
    platform::runtime::mpsc::Receiver<OtherPair> others;
    Server(std::shared_ptr<ReactorNode> n, std::shared_ptr<ReactorControl> c, std::shared_ptr<EchoStats> s,
           platform::runtime::mpsc::Receiver<OtherPair> o)
        : node(std::move(n)), control(std::move(c)), stats(std::move(s)), others(std::move(o)) {}
    Server(Server&&) = default;
    // Ends the accept loop with the test.
    ~Server() {
      if (control) control->stop_reverse();
    }
  };

  // Closes `conn` and waits until the reactor reported `n` closed connections.
  static Task<void> close_and_wait(const platform::p2p::Connection& conn, std::shared_ptr<EchoStats> stats,
                                   std::size_t n) {
    (void)conn.close(0, "done");
    co_await stats->until([&] {
      std::lock_guard lk(stats->mu);
      return stats->closed.size() >= n;
    });
  }

  // Waits as a draining server does until no call runs on the control's
  // connections: a call's end wakes `changed` while the control drains.
  static Task<void> drained(const std::shared_ptr<ReactorControl>& control) {
    control->begin_drain();
    for (;;) {
      auto n = control->changed();
      n.enable();
      if (control->active_calls() == 0) co_return;
      co_await n;
    }
  }

  // Starts the reactor on `node` with the echo stub consuming its events.
  static Server serve(std::shared_ptr<ReactorNode> node) {
    auto control = ReactorControl::create();
    auto stats = std::make_shared<EchoStats>();
    auto handle = start_reactor_with_control(node, 256, nullptr, control);
    auto [events, others] = std::move(handle).into_parts();
    platform::runtime::spawn(run_echo(std::move(events), stats, control)).detach();
    return Server(std::move(node), control, stats, std::move(others));
  }

  // Waits for a log line, failing with what was logged after 20 s.
  Task<void> logged(std::string part) {
    auto r = co_await platform::runtime::timeout(20s, log_->wait_for(part));
    if (!r) {
      std::string all;
      for (const auto& l : log_->lines()) all += l + "\n";
      ADD_FAILURE() << "never logged: " << part << "\nlogged:\n" << all;
    }
  }

  template <typename F>
  void run(F body) {
    rt_.block_on([](F body) -> Task<void> {
      auto pair = co_await velid_transport_core::testing::EndpointPair::start();
      co_await body(pair);
      co_await platform::runtime::sleep(50ms);  // lets the ended loops unwind before the runtime goes
    }(std::move(body)));
  }

  std::shared_ptr<velid_transport_core::testing::LogWatch> log_;
  // Under TSan the loops, the control and the refusals race on eight workers.
#if defined(__SANITIZE_THREAD__)
  static constexpr unsigned kWorkers = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  static constexpr unsigned kWorkers = 8;
#else
  static constexpr unsigned kWorkers = 2;
#endif
#else
  static constexpr unsigned kWorkers = 2;
#endif
  platform::runtime::Runtime rt_ = platform::runtime::Runtime::multi_thread(kWorkers);
};

}  // namespace velid_transport_core::reactor::testing
