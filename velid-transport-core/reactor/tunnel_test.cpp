// TCP tunnels opened through a served connection's loop, spliced to a socat
// target: half-close in both directions, and the opener's reset.
#include "platform/runtime/process.h"
#include "velid-transport-core/reactor/testing/fixture.h"
#include "velid-transport-core/tunnel/tcp_tunnel.h"

namespace velid_transport_core::reactor {
namespace {

using namespace testing;
using velid_transport_core::testing::EndpointPair;

struct Socat {
  platform::runtime::Child child;
  platform::runtime::LineReader log;
  std::uint16_t port;
};

// After one side's end socat waits up to 5 s for the other's.
Task<std::optional<Socat>> start_socat(std::string exec) {
  platform::runtime::Command cmd{
      .program = "socat",
      .args = {"-d", "-d", "-t", "5", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr", std::move(exec)},
      .kill_on_drop = true,
      .pipe_stderr = true,
      .search_path = true};
  auto child = platform::runtime::Child::spawn(cmd);
  if (!child) co_return std::nullopt;
  platform::runtime::LineReader log(*child->take_stderr());
  const std::string_view marker = "listening on AF=2 127.0.0.1:";
  for (;;) {
    auto line = co_await log.next_line();
    if (!line || !*line) co_return std::nullopt;
    const auto at = (*line)->find(marker);
    if (at == std::string::npos) continue;
    const int port = std::stoi((*line)->substr(at + marker.size()));
    co_return Socat{std::move(*child), std::move(log), static_cast<std::uint16_t>(port)};
  }
}

tunnel::TunnelTicket ticket_of(std::uint8_t seed) {
  tunnel::TunnelTicket t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

Bytes tunnel_open(const tunnel::TunnelTicket& t) {
  Bytes payload(1, 0);
  payload.insert(payload.end(), t.begin(), t.end());
  return framing::encode_frame(payload, framing::FLAG_TUNNEL).value();
}

Task<Bytes> read_to_end(CoreRecvStream recv) {
  Bytes all;
  for (;;) {
    auto chunk = co_await recv.read_chunk(65536);
    if (!chunk || !*chunk) co_return all;
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

TEST_F(ReactorTest, TunnelsThroughTheConnectionLoopHalfCloseAndReset) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto replying = co_await start_socat("SYSTEM:cat; printf bye");
    auto echoing = co_await start_socat("EXEC:cat");
    CO_ASSERT(replying && echoing);
    // A fed connection: the loop serves this very handle, tickets included.
    auto [handle, feeder] = create_reactor(platform::runtime::Handle::current(), 256);
    auto stats = std::make_shared<EchoStats>();
    platform::runtime::spawn(run_echo(std::move(handle.events), stats, nullptr)).detach();
    CoreConnection b(pair.b_conn);
    b.tunnels()->insert(ticket_of(1), {{"127.0.0.1", replying->port}}, platform::runtime::now() + 120s);
    b.tunnels()->insert(ticket_of(2), {{"127.0.0.1", echoing->port}}, platform::runtime::now() + 120s);
    feeder.feed(b);

    // The opener's finish reaches socat as end of data; its reply still arrives, then the end.
    auto half = co_await Client::open(pair.a_conn);
    Bytes open1 = cat(tunnel_open(ticket_of(1)), text("ping"));
    CO_ASSERT(co_await half.send.write_all(std::move(open1)));
    Bytes echo(4);
    CO_ASSERT(co_await half.recv.read_exact_into(echo));
    EXPECT_EQ(echo, text("ping"));
    CO_ASSERT(co_await half.send.finish());
    EXPECT_EQ(co_await read_to_end(half.recv), text("bye"));

    // The opener's reset: a TCP reset to the target and 0x56450003 back.
    auto reset = co_await Client::open(pair.a_conn);
    Bytes open2 = cat(tunnel_open(ticket_of(2)), text("x"));
    CO_ASSERT(co_await reset.send.write_all(std::move(open2)));
    Bytes one(1);
    CO_ASSERT(co_await reset.recv.read_exact_into(one));
    CO_ASSERT(co_await reset.send.reset(99));
    auto after = co_await reset.recv.read_chunk(100);
    CO_ASSERT(!after);
    EXPECT_EQ(reset_code(after.error()), 0x56450003U);
    bool reset_seen = false;
    for (;;) {
      auto line = co_await echoing->log.next_line();
      if (!line || !*line) break;
      if ((*line)->find("Connection reset by peer") != std::string::npos) {
        reset_seen = true;
        break;
      }
    }
    EXPECT_TRUE(reset_seen);

    // A call on the same connection is still served.
    auto c = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("echo"), request_frame("after tunnels"))));
    EXPECT_EQ(co_await c.answer(), text("after tunnels"));
    co_await close_and_wait(pair.a_conn, stats, 1);
  });
}

}  // namespace
}  // namespace velid_transport_core::reactor
