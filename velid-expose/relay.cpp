#include "velid-expose/relay.h"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "velid-expose/body.h"
#include "velid-expose/codec.h"
#include "velid-transport-core/streams/stream_io.h"

namespace velid_expose::relay {

namespace rt = platform::runtime;
namespace core = velid_transport_core;
namespace http = platform::http;
using core::stream_io::VelidRead;

namespace {

constexpr const char* kRelayTarget = "velid_expose::relay";
constexpr std::size_t kPumpRead = 65'536;

using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

// Fills `dst` from the stream; an end before it is full is an I/O failure.
rt::Task<Outcome> read_exact(VelidRead& reader, std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    auto reading = reader.read(dst.subspan(got));
    auto n = co_await std::move(reading);
    if (!n) co_return failed(n.error().message);
    if (*n == 0) co_return failed("unexpected end of file");
    got += *n;
  }
  co_return Outcome{};
}

// The request head's bytes, after its little-endian length.
rt::Task<std::expected<std::vector<std::uint8_t>, std::string>> read_length_prefixed(VelidRead& reader) {
  std::uint8_t len[4] = {};
  auto reading_len = read_exact(reader, len);
  if (auto ok = co_await std::move(reading_len); !ok) co_return std::unexpected(ok.error());
  const std::uint32_t n = static_cast<std::uint32_t>(len[0]) | (static_cast<std::uint32_t>(len[1]) << 8) |
                          (static_cast<std::uint32_t>(len[2]) << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
  if (n > kMaxRequestHead)
    co_return std::unexpected(
        HeadTooLarge{fmt::format("{} too large: {} > {}", kHeadLabel, n, kMaxRequestHead)}.message);
  std::vector<std::uint8_t> head(n);
  auto reading = read_exact(reader, head);
  if (auto ok = co_await std::move(reading); !ok) co_return std::unexpected(ok.error());
  co_return head;
}

http::Request build_request(codec::RequestHead head, std::unique_ptr<VelidRead> reader, std::string peer) {
  http::Request req;
  req.set_method(std::move(head.method));
  req.set_target(head.uri);
  req.set_version(codec::to_http(head.version));
  for (auto& h : head.headers) {
    if (h.name == "host") req.set_authority(h.value);
    req.add_header(std::move(h.name), std::move(h.value));
  }
  req.set_body(std::make_unique<body::RelayBody>(std::move(reader)));
  req.extensions().insert(gate::AuthenticatedPeer{std::move(peer)});
  return req;
}

// Completes when the peer stops reading or the connection closes.
rt::Task<void> peer_gone(core::CoreSendStream send, platform::p2p::Connection conn) {
  auto stopped = send.stopped();
  auto closed = conn.closed();
  co_await rt::select_random(std::move(stopped), std::move(closed));
}

// The handler raced fairly against the peer going away; the loser is dropped.
rt::Task<gate::HandlerResult> serve_request_until(const gate::ServiceHandler& handler, http::Request req,
                                                  const core::CoreSendStream& send, const core::CoreConnection& conn) {
  auto serving = handler(std::move(req));
  auto watching = peer_gone(send, conn.p2p());
  auto first = co_await rt::select_random(std::move(serving), std::move(watching));
  if (first.index() == 1) co_return std::unexpected(std::string("peer went away before the response head"));
  co_return std::move(std::get<0>(first));
}

core::Bytes head_frame(const std::vector<std::uint8_t>& head) {
  core::Bytes out;
  out.reserve(4 + head.size());
  const auto n = static_cast<std::uint32_t>(head.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), head.begin(), head.end());
  return out;
}

rt::Task<Outcome> pump_body(gate::RelayResponse& response, const core::CoreSendStream& send) {
  if (!response.body) {
    const std::string& whole = response.head.body();
    if (whole.empty()) co_return Outcome{};
    auto writing = send.write_all(core::Bytes(whole.begin(), whole.end()));
    if (auto w = co_await std::move(writing); !w) co_return failed(w.error().message());
    co_return Outcome{};
  }
  for (;;) {
    auto pulling = response.body->next_chunk(kPumpRead);
    auto chunk = co_await std::move(pulling);
    if (!chunk) co_return failed(chunk.error().message);
    if (!*chunk) co_return Outcome{};
    if ((*chunk)->empty()) continue;
    auto writing = send.write_all(core::Bytes((*chunk)->begin(), (*chunk)->end()));
    if (auto w = co_await std::move(writing); !w) co_return failed(w.error().message());
  }
}

rt::Task<Outcome> exchange(const core::CoreConnection& conn, core::CoreSendStream send, core::CoreRecvStream recv,
                           const gate::ServiceHandler& handler) {
  auto reader = std::make_unique<VelidRead>(std::make_shared<core::CoreRecvStream>(std::move(recv)));
  auto reading = read_length_prefixed(*reader);
  auto head_bytes = co_await std::move(reading);
  if (!head_bytes) co_return failed(head_bytes.error());
  auto head = codec::decode_request_head(*head_bytes);
  if (!head) co_return failed(head.error().message);
  http::Request req = build_request(std::move(*head), std::move(reader), conn.remote_id());
  auto serving = serve_request_until(handler, std::move(req), send, conn);
  auto response = co_await std::move(serving);
  if (!response) co_return failed(response.error());
  codec::ResponseHead out{static_cast<std::uint16_t>(response->head.status()), response->version,
                          response->head.headers()};
  auto encoded = codec::encode_response_head(out);
  if (!encoded) co_return failed(encoded.error().message);
  auto writing = send.write_all(head_frame(*encoded));
  if (auto w = co_await std::move(writing); !w) co_return failed(w.error().message());
  auto pumping = pump_body(*response, send);
  if (auto p = co_await std::move(pumping); !p) co_return p;
  auto finishing = send.finish();
  if (auto f = co_await std::move(finishing); !f) co_return failed(f.error().message());
  co_return Outcome{};
}

}  // namespace

rt::Task<core::Result<void>> ServiceAcceptor::authorize(core::tunnel::PeerContext peer) {
  auto approver = approver_;
  auto asking = (*approver)(std::move(peer));
  auto verdict = co_await std::move(asking);
  if (!verdict) co_return std::unexpected(core::Error(verdict.error()));
  co_return core::Result<void>{};
}

rt::Task<void> ServiceAcceptor::accept(const core::CoreConnection& conn, core::CoreSendStream send,
                                       core::CoreRecvStream recv) {
  auto handler = handler_;
  const core::CoreSendStream resetter = send;
  auto running = exchange(conn, std::move(send), std::move(recv), *handler);
  auto outcome = co_await std::move(running);
  if (outcome) co_return;
  TAVRIC_DEBUG(kRelayTarget, fmt::format("http-relay serve error: {}", outcome.error()));
  auto resetting = reset_failed_detached(resetter);
  co_await std::move(resetting);
}

rt::Task<void> reset_failed(core::CoreSendStream send) {
  // What was written before the failure reaches the peer first: a reset
  // lets the receiver discard data it has not yet read.
  auto delivering = send.delivered();
  (void)co_await rt::timeout(std::chrono::seconds(5), std::move(delivering));
  auto resetting = send.reset(kResetCode);
  auto r = co_await rt::timeout(std::chrono::seconds(5), std::move(resetting));
  if (!r) TAVRIC_WARN(kRelayTarget, "http-relay: send half still locked; stream not reset");
}

rt::Task<void> reset_failed_detached(core::CoreSendStream send) {
  auto task = rt::spawn(reset_failed(std::move(send)));
  (void)co_await std::move(task);
}

}  // namespace velid_expose::relay
