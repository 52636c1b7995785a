// Scripted frame sequences on one call stream, served by the reactor on
// loopback against the echo stand-in of the RPC runtime. The input is a list
// of records (flags byte, length byte, payload); a header record with an
// empty payload stands for a well-formed "echo" call header. Whatever the
// script, the stream ends (answered, reset or finished) and the connection
// closes cleanly; the sanitizers watch everything in between.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/reactor/testing/echo_stub.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace {

using namespace velid_transport_core;
using platform::runtime::Task;
using namespace std::chrono_literals;

Bytes script_bytes(const std::uint8_t* data, std::size_t size) {
  const envelope::StreamHeader header{.service = "svc", .method = "echo", .version = 1};
  const Bytes echo_header = envelope::encode_stream_header(header).value();
  Bytes out;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::uint8_t flags = data[i];
    std::size_t len = data[i + 1];
    i += 2;
    len = std::min(len, size - i);
    Bytes payload(data + i, data + i + len);
    i += len;
    if ((flags & framing::FLAG_HEADER) != 0 && payload.empty()) payload = echo_header;
    const auto field = static_cast<std::uint32_t>(payload.size() + 1);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(field >> (8 * b)));
    out.push_back(flags);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

Task<void> drive(Bytes script) {
  auto pair = co_await velid_transport_core::testing::EndpointPair::start();
  auto node = reactor::ReactorNode::create(false);
  auto control = reactor::ReactorControl::create();
  auto stats = std::make_shared<reactor::testing::EchoStats>();
  auto [events, others] = reactor::start_reactor_with_control(node, 256, nullptr, control).into_parts();
  platform::runtime::spawn(reactor::testing::run_echo(std::move(events), stats, control)).detach();
  reactor::AcceptedPair accepted{std::string(reactor::kRpcAlpn), pair.b_conn};
  (void)co_await node->queue_sender().send(std::move(accepted));

  auto bi = co_await pair.a_conn.open_bi();
  if (bi) {
    (void)co_await bi->send.write_all(std::span<const std::uint8_t>(script));
    (void)bi->send.finish();
    for (;;) {
      auto chunk = co_await platform::runtime::timeout(2s, bi->recv.read_chunk(65536));
      if (!chunk || !*chunk || !**chunk) break;
    }
  }
  (void)pair.a_conn.close(0, "done");
  (void)co_await platform::runtime::timeout(2s, stats->until([&] {
    std::lock_guard lk(stats->mu);
    return !stats->closed.empty();
  }));
  control->stop_reverse();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* rt = new platform::runtime::Runtime(platform::runtime::Runtime::multi_thread(2));
  if (size > 4096) return 0;
  rt->block_on(drive(script_bytes(data, size)));
  return 0;
}
