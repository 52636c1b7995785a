// The host side of the data-channel carrier for the interop tests: the
// peer connection of the WebRTC stack answers a viewer's offer (a browser
// page or aiortc) and the carrier is built on it, its slots read and its
// close reported, driven by one JSON object a line on stdin/stdout.
//
//   in 1:   {"ufrag", "pwd", "fingerprint": "sha-256 AB:..", "candidates": [...], "claim": bool,
//            "keylog": path (optional: the DTLS session's key log, for captures),
//            "ice_servers": [{"url": "turn:ip:port", "username", "credential"}] (optional),
//            "advertise": "ip:port" (optional: our host candidate is answered with this address,
//            a relay's, in its place; relayed candidates are answered as they are),
//            "route_watch": bool (optional: report the selected route, below)}
//   out 1:  {"ufrag", "pwd", "fingerprint", "candidates", "setup": "active"}
//   out:    {"state": "connected", "pair"} or {"state": "failed", "error"}
//           {"slot": "control" | "bulk" | "feedback" | "quarantine"} as each is taken
//           {"read": "control" | "bulk", "bytes": n} for each read (the buffer holds a whole message)
//           {"feedback": n} for each feedback message
//           {"closed": reason} once the carrier's closed signal fires
//           {"counters": {...}} on "counters": the admission's books
//   in:     {"cmd": "claim"}: the claim is proven; the quarantine control is read from now
//           {"cmd": "counters"}
//           {"cmd": "custody", "label", "count", "bytes", "max_retransmits" (optional)}: count binary
//           messages of that many bytes on the channel's stream, each written with custody charged
//           to one media unit of a committed work (the accounted path); answered
//           {"custody": {"written": n, "failed": n, "error"}} once all are queued
//           {"cmd": "write", "label", "count", "bytes"}: count frames of that many bytes written one
//           by one through the session's writer of that viewer channel ("control", "bulk"), as the
//           control loop and file transfer write; answered {"write": {"label", "written": n}}
//           {"cmd": "lanes", "units": n, "chunks_v2": bool, "target_bps": b, "gap_ms": g (both
//           optional)}: two video lanes opened, each given an INIT and n scripted units g ms apart
//           (16, a 60 Hz display, unless given; every tenth a KEY), then shut down; `b` is
//           published as the video target the pacer's rate follows:
//           {"lane": label, "protocol", "ordered", "plt"} as each opens, {"lanes": [{label, "frames":
//           [[kind, len], ...], "retired_bytes": what its keys retired of its queued backlog}],
//           "errors": [...], "pace_rate": bytes/s (0: not paced), "sctp": the association's loss
//           recovery} once all is written, then the books ({"counters"})
//           {"cmd": "repair", "units": n}: the stream forwarder's lane loop on "video-0"
//           (chunks v2, chunk repair wanted and bound, announced to the page on
//           "control" as "dc_repair_lane"), given a 40,000-byte KEY then n-1
//           deltas at 60 Hz; each "dc_repair" the page sends on "control" is
//           handed to the feedback hub: {"repair": {"reason", "sent_bytes"}} once
//           its receipt comes (or at once when refused); {"repair_lane": {"error"}}
//           when the lane has ended, 3 s after the last unit
//   in EOF: the carrier's joined close, exit
//   TAVRIC_LOG (a log filter): the host's events on stderr
// With "route_watch", each new identity of the carrier's selected route is
// reported once the carrier has taken it in (or a second on): {"route":
// {"identity", "pair", "quote": {"kind", "overhead"}, "retired" (route
// evidence retirements so far), "older" (what the accounting installed for
// the route before answers now: "not accountable", or its overhead),
// "current" (the same of the accounting installed now)}}.
//
// Claim required: the quarantine control channel is taken with
// accept_control and left unread until "claim", so its bound of four shows.
// We answer as the DTLS client (a=setup:active), ICE-controlled, on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/custody.h"
#include "host/carriers/carrier_web_dc/dc_lane_channel.h"
#include "host/carriers/carrier_web_dc/physical.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/lanes/forwarder/lane_loop_body.h"
#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"
#include "platform/webrtc/peer_connection/peer_connection.h"

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace pcn = platform::webrtc::peer_connection;
namespace cwd = tavric_host::carrier_web_dc;
using nlohmann::json;
using tavric_host::carrier::LanePriority;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 30s;

std::mutex emit_mu;
void emit(const json& j) {
  std::lock_guard lk(emit_mu);
  std::cout << j.dump() << std::endl;
}

rt::Task<void> read_all(std::string label, cwd::DcReader reader) {
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto n = co_await reader.read(buf);
    if (!n || *n == 0) co_return;
    emit({{"read", label}, {"bytes", *n}});
  }
}

// A frame for a viewer channel's writer; `done` hears whether it was written.
struct Write {
  std::vector<std::uint8_t> bytes;
  std::optional<rt::oneshot::Sender<bool>> done;
};

// The channels taken so far, by label, for the custody writes, and their
// writers' queues for the "write" command.
struct Channels {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<web::datachannel::DataChannel>> by_label;
  std::map<std::string, rt::mpsc::UnboundedSender<Write>> writers;
};
Channels channels;

using Hub = std::shared_ptr<tavric_host::feedback::SessionFeedback>;

class ControlQueue final : public tavric_host::feedback::ControlOutbox {
 public:
  explicit ControlQueue(rt::mpsc::UnboundedSender<Write> tx) : tx_(std::move(tx)) {}
  bool try_send(std::vector<std::uint8_t> frame) override {
    return tx_.send(Write{std::move(frame), std::nullopt}).has_value();
  }

 private:
  rt::mpsc::UnboundedSender<Write> tx_;
};

// The session's writer of a viewer channel: each frame one whole write.
rt::Task<void> write_channel(std::string label, cwd::DcWriter writer, rt::mpsc::Receiver<Write> rx) {
  for (;;) {
    auto w = co_await rx.recv();
    if (!w) co_return;
    auto written = co_await writer.write(w->bytes);
    const bool whole = written && *written == w->bytes.size();
    if (w->done) (void)w->done->send(whole);
    if (!whole) {
      emit({{"write_failed", label}, {"error", written ? "a part written" : written.error().text}});
      co_return;
    }
  }
}

rt::Task<void> await_repair(tavric_host::dc_repair::ReceiptReceiver receipt) {
  auto waiting = rt::timeout(std::chrono::seconds(5), std::move(receipt));
  auto got = co_await std::move(waiting);
  if (!got) {
    emit({{"repair", {{"reason", "no receipt in 5 s"}}}});
  } else if (!*got) {
    emit({{"repair", {{"reason", "receipt dropped"}}}});
  } else {
    const auto& r = **got;
    emit({{"repair",
           {{"reason", r.outcome ? std::string(tavric_host::dc_repair::refusal_name(*r.outcome)) : "sent"},
            {"sent_bytes", r.sent_bytes}}}});
  }
}

// A "dc_repair" from the page, as the control loop hands it to the hub.
void viewer_repair(const json& m, const Hub& hub) {
  const auto text = [&](const char* k) { return m.value(k, std::string()); };
  const std::string session = text("session"), clock = text("clock"), lane_inc = text("lane_inc"),
                    source_gen = text("source_gen"), wire_gen = text("wire_gen");
  std::vector<std::uint16_t> missing;
  for (const auto& i : m.value("missing", json::array())) missing.push_back(i.get<std::uint16_t>());
  std::optional<std::uint8_t> version;
  if (m.contains("chunk_version")) version = m.value("chunk_version", std::uint8_t{0});
  auto started = hub->repair_requests().dc_repair_request_versioned({.chunk_version = version,
                                                                     .session = session,
                                                                     .clock = clock,
                                                                     .lane_inc = lane_inc,
                                                                     .sid = m.value("sid", 0U),
                                                                     .epoch = m.value("epoch", 0U),
                                                                     .source_gen = source_gen,
                                                                     .wire_gen = wire_gen,
                                                                     .seq = m.value("seq", 0U),
                                                                     .count = m.value("count", std::uint16_t{0}),
                                                                     .missing = std::move(missing),
                                                                     .request = m.value("request", 0U)});
  if (const auto* refused = std::get_if<tavric_host::dc_repair::Refusal>(&started)) {
    emit({{"repair", {{"reason", std::string(tavric_host::dc_repair::refusal_name(*refused))}}}});
    return;
  }
  (void)rt::spawn(await_repair(std::get<tavric_host::dc_repair::ReceiptReceiver>(std::move(started))));
}

// "control" as the byte stream of [u32 length][JSON] frames it is.
rt::Task<void> read_control(cwd::DcReader reader, Hub hub) {
  std::vector<std::uint8_t> buf(70000);
  std::vector<std::uint8_t> pending;
  for (;;) {
    auto n = co_await reader.read(buf);
    if (!n || *n == 0) co_return;
    emit({{"read", "control"}, {"bytes", *n}});
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    while (pending.size() >= 4) {
      const std::size_t len =
          std::size_t{pending[0]} << 24U | std::size_t{pending[1]} << 16U | std::size_t{pending[2]} << 8U | pending[3];
      if (pending.size() < 4 + len) break;
      const json m =
          json::parse(pending.begin() + 4, pending.begin() + 4 + static_cast<std::ptrdiff_t>(len), nullptr, false);
      pending.erase(pending.begin(), pending.begin() + 4 + static_cast<std::ptrdiff_t>(len));
      if (m.is_object() && m.value("t", std::string()) == "dc_repair") viewer_repair(m, hub);
    }
  }
}

// The session's feedback hub takes "control" as its repair outbox.
rt::Task<void> take_bi(std::shared_ptr<cwd::WebRtcCarrier> c, LanePriority lane, std::string label, Hub hub) {
  auto got = co_await c->accept_bi(lane);
  if (!got) co_return;
  {
    std::lock_guard lk(channels.mu);
    channels.by_label[label] = std::dynamic_pointer_cast<cwd::DcLaneChannel>(got->first.channel())->channel();
  }
  auto [tx, rx] = rt::mpsc::unbounded_channel<Write>();
  {
    std::lock_guard lk(channels.mu);
    channels.writers.insert_or_assign(label, tx);
  }
  rt::AbortOnDrop<void> writing(rt::spawn(write_channel(label, std::move(got->first), std::move(rx))));
  emit({{"slot", label}});
  if (label != "control") {
    co_await read_all(label, std::move(got->second));
    co_return;
  }
  (void)hub->carriers().set_dc_repair_outbox(std::make_shared<ControlQueue>(std::move(tx)));
  co_await read_control(std::move(got->second), hub);
}

struct NoChroma {
  rt::Task<bool> operator()(tavric_host::stream_supervisor::ChromaPumpRun<cwd::DcWriter>) const { co_return true; }
};

// Unit u's bytes: (13i + 5 + u) mod 256 (the page computes the same).
tavric_host::video_au::BaseAu scripted_unit(std::uint8_t kind, std::uint32_t fid, std::size_t bytes) {
  tavric_host::video_au::BaseAu au;
  au.kind = kind;
  au.fid = fid;
  au.ts_us = 1'000'000 + std::uint64_t{fid} * 16'667;
  au.codec = "avc1.42e01f";
  au.width = 640;
  au.height = 360;
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>((13 * i + 5 + fid) & 0xFFU);
  au.data = media_core::frame::SharedBytes(std::move(data));
  return au;
}

rt::Task<void> run_repair_lane(std::shared_ptr<cwd::WebRtcCarrier> c, std::size_t units, Hub hub) {
  namespace fw = tavric_host::forwarder;
  namespace ss = tavric_host::stream_supervisor;
  c->bind_capacity_feedback(hub);
  c->negotiate_dc_chunk_repair(/*v2=*/true, /*whole=*/false, /*outage_holes=*/false);
  auto [tx, rx] = rt::broadcast::channel<tavric_host::video_au::BaseAu>(8);
  auto stop = ss::StopSignal::create();
  fw::SecondaryInputs<cwd::WebRtcCarrier> in{.carrier = c,
                                             .ident = tavric_host::wire::StreamIdent{0, 1, {}},
                                             .base = std::move(rx),
                                             .stop = stop,
                                             .ledger = hub->claim_lane(0, 1),
                                             .gate = std::make_shared<ss::ReferenceLaneGate>(),
                                             .chunk_repair = true,
                                             .repair_source_gen = 0,
                                             .feedback = hub};
  fw::LaneLoopBody<cwd::DcWriter> body;
  auto running =
      rt::spawn(fw::run_secondary_forwarder_with_gate<fw::CarrierKind::DataChannel>(std::move(in), body, NoChroma{}));
  co_await rt::sleep(50ms);
  for (std::uint32_t u = 0; u < units; ++u) {
    const bool key = u == 0;
    (void)tx.send(scripted_unit(key ? tavric_host::wire::KIND_KEY : tavric_host::wire::KIND_DELTA, u,
                                key ? 40'000 : 2'000 + u * 100));
    co_await rt::sleep(16ms);
  }
  co_await rt::sleep(3s);
  stop->trigger();
  auto joined = co_await std::move(running);
  std::string error;
  if (!joined)
    error = joined.error().text();
  else if (!*joined)
    error = joined->error().text;
  emit({{"repair_lane", {{"error", error}}}});
}

rt::Task<void> take_feedback(std::shared_ptr<cwd::WebRtcCarrier> c) {
  auto rx = c->unreliable_rx();
  if (!rx) co_return;
  bool first = true;
  for (;;) {
    auto m = co_await rx->recv();
    if (!m) co_return;
    if (first) emit({{"slot", "feedback"}});
    first = false;
    emit({{"feedback", m->size()}});
  }
}

json counters(const cwd::AssociationAdmission& a) {
  auto c = a.counters();
  json classes = json::array();
  for (const auto& s : c.stats)
    classes.push_back({{"written_bytes", s.written_bytes},
                       {"written", s.written},
                       {"failed", s.failed},
                       {"dropped", s.dropped},
                       {"abandoned", s.abandoned}});
  return {{"counters",
           {{"classes", classes},
            {"message_charge_bytes", c.message_charge_bytes},
            {"required_charge_bytes", c.required_charge_bytes},
            {"left_pending_bytes", c.left_pending_bytes},
            {"reserved_bytes", c.reserved_bytes},
            {"committed_work_bytes", c.committed_work_bytes}}}};
}

// A scripted lane frame: [kind][u32 length][payload], payload byte i of
// unit u on lane l is (7l + 13u + i) mod 256 (the page computes the same).
std::vector<std::uint8_t> scripted_frame(std::uint8_t kind, std::size_t lane, std::size_t unit, std::size_t payload) {
  std::vector<std::uint8_t> f{kind, static_cast<std::uint8_t>(payload >> 24U),
                              static_cast<std::uint8_t>(payload >> 16U), static_cast<std::uint8_t>(payload >> 8U),
                              static_cast<std::uint8_t>(payload)};
  for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<std::uint8_t>((7 * lane + 13 * unit + i) & 0xFFU));
  return f;
}

// The pacer's rate now (0: nothing is paced).
rt::Task<double> pacer_rate(const std::shared_ptr<cwd::DcPacer>& pacer) {
  if (!pacer || !pacer->enabled()) co_return 0.0;
  auto bucket = co_await pacer->lock_bucket();
  co_return pacer->rate_bytes_per_s(*bucket);
}

// The association's loss recovery so far, for runs through a lossy path.
json sctp_recovery(const std::shared_ptr<pcn::PeerConnection>& pc) {
  auto* sctp = pc ? pc->sctp() : nullptr;
  if (sctp == nullptr) return nullptr;
  const auto s = sctp->stats();
  return {{"t3_expiries", s.t3_expiries},
          {"fast_retransmits", s.fast_retransmits},
          {"abandoned_chunks", s.abandoned_chunks},
          {"retired_backlog_bytes", s.retired_backlog_bytes},
          {"rto_ms", s.rto_ms},
          {"srtt_ms", s.srtt_ms ? json(*s.srtt_ms) : json(nullptr)},
          {"cwnd", s.cwnd},
          {"ssthresh", s.ssthresh}};
}

rt::Task<void> run_lanes(std::shared_ptr<cwd::WebRtcCarrier> c, std::shared_ptr<pcn::PeerConnection> pc,
                         std::shared_ptr<tavric_host::chain_api::ChainHints> hints, std::size_t units, bool chunks_v2,
                         std::uint32_t target_bps, std::uint32_t gap_ms) {
  c->negotiate_dc_chunk_repair(chunks_v2, false, false);
  // The quality ladder's published target, which the pacer's rate follows.
  if (target_bps != 0) hints->target_bitrate.store(target_bps, std::memory_order_relaxed);
  std::vector<cwd::DcWriter> writers;
  json lanes = json::array();
  json errors = json::array();
  for (std::uint32_t l = 0; l < 2; ++l) {
    tavric_host::wire::StreamIdent ident;
    ident.sid = l + 1;
    ident.epoch = 1;
    auto opening = c->open_uni(ident, LanePriority::Video);
    auto w = co_await std::move(opening);
    if (!w) {
      errors.push_back(w.error().text);
      continue;
    }
    const auto lifetime = w->channel()->packet_lifetime_ms();
    emit({{"lane", w->channel()->label()}, {"chunked", w->is_chunked()}, {"plt", lifetime ? *lifetime : 0}});
    writers.push_back(std::move(*w));
  }
  // Every lane's frames are made before the first is written, so nothing
  // but the lanes' own sending lies between them.
  std::vector<std::vector<std::vector<std::uint8_t>>> scripts;
  for (std::size_t l = 0; l < writers.size(); ++l) {
    const auto init_json = std::string(R"({"codec":"avc1.64001f","codedWidth":1920,"codedHeight":1080})");
    // Sized at once and filled: g++ 12 at -O2 misreads an insert past a braced five-byte start.
    std::vector<std::uint8_t> init(5 + init_json.size());
    init[4] = static_cast<std::uint8_t>(init_json.size());
    std::copy(init_json.begin(), init_json.end(), init.begin() + 5);
    std::vector<std::vector<std::uint8_t>> script{init};
    for (std::size_t u = 0; u < units; ++u) {
      const std::uint8_t kind = u % 10 == 0 ? 1 : 2;
      const std::size_t payload = kind == 1 ? 60000 + (u * 7919) % 40000 : 500 + (u * 3001) % 20000;
      script.push_back(scripted_frame(kind, l, u, payload));
    }
    scripts.push_back(std::move(script));
  }
  // The lanes are written one after the other, so what the association
  // retired meanwhile is the lane's own.
  const auto retired_so_far = [&pc] {
    auto* sctp = pc ? pc->sctp() : nullptr;
    return sctp != nullptr ? sctp->stats().retired_backlog_bytes : 0;
  };
  for (std::size_t l = 0; l < writers.size(); ++l) {
    json frames = json::array();
    const std::uint64_t retired_before = retired_so_far();
    for (const auto& f : scripts[l]) {
      auto written = co_await writers[l].write(f);
      if (!written || *written != f.size()) {
        errors.push_back(written ? "short write" : written.error().text);
        break;
      }
      frames.push_back({f[0], f.size()});
      if (gap_ms != 0) co_await rt::sleep(std::chrono::milliseconds(gap_ms));  // 16: a 60 Hz display's pace
    }
    lanes.push_back({{"label", writers[l].channel()->label()},
                     {"frames", frames},
                     {"retired_bytes", retired_so_far() - retired_before}});
  }
  for (auto& w : writers) {
    auto flushed = co_await w.flush();
    if (!flushed) errors.push_back(flushed.error().text);
    auto shut = co_await w.shutdown();
    if (!shut) errors.push_back(shut.error().text);
  }
  writers.clear();
  const double pace_rate = co_await pacer_rate(c->pacer());
  emit({{"lanes", lanes}, {"errors", errors}, {"pace_rate", pace_rate}, {"sctp", sctp_recovery(pc)}});
  co_await rt::sleep(500ms);  // the last packets leave and settle their charges
  emit(counters(*c->admission()));
}

// `count` frames of `bytes` through the session's writer of a viewer
// channel, one after the other: {"write": {"label", "written"}}.
rt::Task<void> channel_writes(json cmd) {
  const std::string label = cmd.value("label", std::string());
  const std::size_t count = cmd.value("count", std::size_t{1});
  const std::size_t bytes = cmd.value("bytes", std::size_t{1});
  std::optional<rt::mpsc::UnboundedSender<Write>> tx;
  {
    std::lock_guard lk(channels.mu);
    if (auto it = channels.writers.find(label); it != channels.writers.end()) tx = it->second;
  }
  std::size_t written = 0;
  while (tx && written < count) {
    auto [done_tx, done_rx] = rt::oneshot::channel<bool>();
    if (!tx->send(Write{std::vector<std::uint8_t>(bytes, 0x33), std::move(done_tx)})) break;
    auto done = co_await std::move(done_rx);
    if (!done || !*done) break;
    ++written;
  }
  emit({{"write", {{"label", label}, {"written", written}}}});
}

// `count` messages of `bytes` with custody, one work and one unit for all:
// what a lane writer's media message costs, without its framing.
rt::Task<void> custody_writes(std::shared_ptr<cwd::WebRtcCarrier> carrier, std::shared_ptr<pcn::PeerConnection> pc,
                              json cmd) {
  const std::string label = cmd.value("label", std::string("control"));
  const std::size_t count = cmd.value("count", std::size_t{1});
  const std::size_t bytes = cmd.value("bytes", std::size_t{16384});
  web::sctp::ReliabilityLimit limit;
  if (cmd.contains("max_retransmits")) limit.max_retransmits = cmd.value("max_retransmits", 0U);
  std::shared_ptr<web::datachannel::DataChannel> channel;
  {
    std::lock_guard lk(channels.mu);
    if (auto it = channels.by_label.find(label); it != channels.by_label.end()) channel = it->second;
  }
  auto* sctp = pc->sctp();
  auto geometry = web::sctp::SctpTransport::message_geometry(bytes);
  if (!channel || !sctp || !geometry) {
    emit({{"custody", {{"written", 0}, {"failed", count}, {"error", "no channel, association or geometry"}}}});
    co_return;
  }
  std::uint64_t quote_bytes = 0;
  std::vector<std::uint64_t> quotes;
  for (const auto& f : *geometry) {
    quotes.push_back(f.chunk_bytes + 45);
    quote_bytes += quotes.back();
  }
  auto adm = carrier->admission();
  auto work = adm->commit(quote_bytes * count, std::nullopt);
  if (!work) {
    emit({{"custody", {{"written", 0}, {"failed", count}, {"error", work.error().text}}}});
    co_return;
  }
  auto unit = cwd::physical::physical_unit(
      *work, [] { return true; }, 0, std::nullopt, rt::now() + 60s, 150ms);
  if (!unit || !*unit) {
    emit({{"custody", {{"written", 0}, {"failed", count}, {"error", "no physical unit"}}}});
    co_return;
  }
  std::size_t written = 0;
  std::string error;
  for (std::size_t i = 0; i < count; ++i) {
    auto account = (**unit)->prepare(bytes, *geometry, quotes);
    if (!account) {
      error = account.error().text;
      continue;
    }
    auto r = co_await cwd::custody::write_with_custody(*sctp, channel->id(), 53, web::Bytes(bytes, 0x5a),
                                                       limit.max_retransmits.has_value(), limit, *account);
    if (r) {
      ++written;
    } else {
      error = r.error().message;
    }
  }
  emit({{"custody", {{"written", written}, {"failed", count - written}, {"error", error}}}});
}

// The hub side of the admission for a route watch: it only counts the
// route evidence the carrier retires.
class RouteWatchFeedback final : public cwd::AdmissionFeedback {
 public:
  std::vector<cwd::LaneRate> live_lane_rates() override { return {}; }
  void wake_policy() override {}
  std::uint64_t session_value() override { return 1; }
  void retire_route_evidence() override { retired.fetch_add(1); }
  std::atomic<int> retired{0};
};

// What an installed accounting's preparer answers for one 1,200-byte datagram.
json preparer_answer(const std::shared_ptr<const cwd::custody::PhysicalAccounting>& accounting) {
  if (!accounting) return "none";
  const std::size_t sizes[] = {1200};
  auto answer = accounting->preparer(sizes);
  if (!answer) return "error: " + answer.error().message;
  if (!*answer) return "not accountable";
  return **answer;
}

std::string_view kind_name(cwd::PathKind kind) {
  switch (kind) {
    case cwd::PathKind::Udp: return "Udp";
    case cwd::PathKind::Tcp: return "Tcp";
    case cwd::PathKind::Relay: return "Relay";
  }
  return "?";
}

rt::Task<void> watch_route(std::shared_ptr<cwd::WebRtcCarrier> c, std::shared_ptr<cwd::SelectedRoute> route,
                           std::shared_ptr<RouteWatchFeedback> watch) {
  std::uint64_t seen = 0;
  int retired_seen = 0;
  std::shared_ptr<const cwd::custody::PhysicalAccounting> older;
  for (;;) {
    if (const auto id = route->identity(); id != seen) {
      // The identity moves first; the carrier's pair handler then installs
      // the new route's accounting and retires the old route's evidence.
      // Report the route once those steps are done (the installed accounting
      // answers an overhead, and a move retired evidence), or after a second
      // as it stands, so a step that never comes shows.
      auto current = c->accounting_slot()->get();
      for (int waited = 0; waited < 50 && route->identity() == id; ++waited) {
        const bool installed = preparer_answer(current).is_number();
        const bool retired = seen == 0 || watch->retired.load() > retired_seen;
        if (installed && retired) break;
        co_await rt::sleep(20ms);
        current = c->accounting_slot()->get();
      }
      json r = {{"identity", id},
                {"pair", route->pair_text().value_or("")},
                {"retired", watch->retired.load()},
                {"older", preparer_answer(older)},
                {"current", preparer_answer(current)}};
      if (auto q = c->admission()->path_quote())
        r["quote"] = {{"kind", kind_name(q->kind)}, {"overhead", q->overhead}, {"route", q->route}};
      emit({{"route", r}});
      seen = id;
      retired_seen = watch->retired.load();
      older = std::move(current);
    }
    co_await rt::sleep(20ms);
  }
}

// Our host candidate's text with `where` ("ip:port") in place of its address.
std::optional<std::string> advertised(const std::string& candidate, const std::string& where) {
  const auto colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) return std::nullopt;
  std::istringstream in(candidate);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 8 || fields[6] != "typ") return std::nullopt;
  if (fields[7] != "host") return candidate;
  fields[4] = where.substr(0, colon);
  fields[5] = where.substr(colon + 1);
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : " ") + f;
  return out;
}

std::vector<web::IceServer> ice_servers(const json& offer) {
  std::vector<web::IceServer> out;
  if (!offer.contains("ice_servers") || !offer["ice_servers"].is_array()) return out;
  for (const auto& s : offer["ice_servers"]) {
    if (!s.is_object()) continue;
    auto parsed = web::IceServer::parse_url(s.value("url", std::string()), s.value("username", std::string()),
                                            s.value("credential", std::string()));
    if (parsed)
      out.push_back(std::move(*parsed));
    else
      emit({{"ice_server", parsed.error().message}});
  }
  return out;
}

// What the commands of stdin act on.
struct PeerSession {
  std::shared_ptr<cwd::WebRtcCarrier> carrier;
  std::shared_ptr<pcn::PeerConnection> pc;
  std::shared_ptr<tavric_host::chain_api::ChainHints> hints;
  Hub hub;
  std::shared_ptr<std::optional<cwd::DcReader>> quarantine;
};

// One command line; the tasks it starts join `tasks`.
void run_command(const json& cmd, const PeerSession& s, std::vector<rt::AbortOnDrop<void>>& tasks) {
  const std::string c = cmd.is_object() ? cmd.value("cmd", std::string()) : std::string();
  if (c == "claim") {
    s.carrier->set_claimed();
    if (*s.quarantine) tasks.emplace_back(rt::spawn(read_all("control", std::move(**s.quarantine))));
    s.quarantine->reset();
  } else if (c == "counters") {
    emit(counters(*s.carrier->admission()));
  } else if (c == "custody") {
    tasks.emplace_back(rt::spawn(custody_writes(s.carrier, s.pc, cmd)));
  } else if (c == "write") {
    tasks.emplace_back(rt::spawn(channel_writes(cmd)));
  } else if (c == "repair") {
    tasks.emplace_back(rt::spawn(run_repair_lane(s.carrier, cmd.value("units", std::size_t{10}), s.hub)));
  } else if (c == "lanes") {
    tasks.emplace_back(
        rt::spawn(run_lanes(s.carrier, s.pc, s.hints, cmd.value("units", std::size_t{30}), cmd.value("chunks_v2", true),
                            cmd.value("target_bps", std::uint32_t{0}), cmd.value("gap_ms", std::uint32_t{16}))));
  }
}

rt::Task<int> serve(json offer) {
  auto loop = web::IceLoop::start();
  auto peer_fp = web::Fingerprint::parse_sdp(offer.value("fingerprint", std::string()));
  if (!peer_fp) {
    emit({{"state", "failed"}, {"error", peer_fp.error().message}});
    co_return 1;
  }
  auto created = pcn::PeerConnection::create(loop, {.ice_servers = ice_servers(offer),
                                                    .local_addresses = {"127.0.0.1"},
                                                    .ice_controlling = false,
                                                    .dtls_role = web::DtlsRole::client,
                                                    .dtls_key_log_path = offer.value("keylog", std::string())});
  if (!created) {
    emit({{"state", "failed"}, {"error", created.error().message}});
    co_return 1;
  }
  std::shared_ptr<pcn::PeerConnection> pc = *created;
  auto [cand_tx, cand_rx] = rt::mpsc::unbounded_channel<std::optional<web::Candidate>>();
  pc->on_ice_candidate([tx = std::move(cand_tx)](std::optional<web::Candidate> c) { (void)tx.send(std::move(c)); });
  const bool claim = offer.value("claim", false);
  // The hints of the chain this peer stands in for: the lanes command
  // publishes its target there.
  auto hints = std::make_shared<tavric_host::chain_api::ChainHints>();
  auto carrier = cwd::WebRtcCarrier::build(std::make_shared<cwd::PeerConnectionLink>(pc), std::nullopt, claim, hints);
  auto route = std::make_shared<cwd::SelectedRoute>();
  auto watch = std::make_shared<RouteWatchFeedback>();
  const bool route_watch = offer.value("route_watch", false);
  if (route_watch) carrier->bind_admission_feedback(watch);
  carrier->bind_selected_route(route);
  // The session's feedback hub for the "repair" command.
  const Hub hub = tavric_host::feedback::SessionFeedback::create();
  std::vector<rt::AbortOnDrop<void>> tasks;
  tasks.emplace_back(rt::spawn([](std::shared_ptr<cwd::WebRtcCarrier> c) -> rt::Task<void> {
    co_await c->closed();
    emit({{"closed", c->closed_signal()->reason().value_or("")}});
  }(carrier)));
  auto quarantine = std::make_shared<std::optional<cwd::DcReader>>();
  if (claim) {
    tasks.emplace_back(rt::spawn([](std::shared_ptr<cwd::WebRtcCarrier> c,
                                    std::shared_ptr<std::optional<cwd::DcReader>> keep) -> rt::Task<void> {
      auto opened = co_await c->accept_control();
      if (!opened) {
        emit({{"accept_control", opened.error()}});
        co_return;
      }
      emit({{"slot", "quarantine"}});
      *keep = std::move(opened->reader);
    }(carrier, quarantine)));
  } else {
    tasks.emplace_back(rt::spawn(take_bi(carrier, LanePriority::Control, "control", hub)));
  }
  tasks.emplace_back(rt::spawn(take_bi(carrier, LanePriority::Bulk, "bulk", hub)));
  tasks.emplace_back(rt::spawn(take_feedback(carrier)));

  if (auto r = pc->gather(); !r) {
    emit({{"state", "failed"}, {"error", r.error().message}});
    co_return 1;
  }
  std::vector<std::string> candidates;
  for (;;) {
    auto c = co_await rt::timeout(kLimit, cand_rx.recv());
    if (!c || !*c) co_return 1;
    if (!**c) break;
    candidates.push_back((**c)->sdp);
  }
  if (offer.contains("advertise") && offer["advertise"].is_string()) {
    for (auto& c : candidates) {
      auto replaced = advertised(c, offer["advertise"].get<std::string>());
      if (!replaced) {
        emit({{"state", "failed"}, {"error", "\"advertise\" needs ip:port and candidates of the usual form"}});
        co_return 1;
      }
      c = std::move(*replaced);
    }
  }
  if (!pc->set_remote(
          {.ice = {offer.value("ufrag", std::string()), offer.value("pwd", std::string())}, .fingerprint = *peer_fp}))
    co_return 1;
  for (const auto& c : offer["candidates"])
    if (c.is_string()) (void)pc->add_remote_candidate(c.get<std::string>());
  const auto creds = pc->local_credentials();
  emit({{"ufrag", creds.ufrag},
        {"pwd", creds.pwd},
        {"fingerprint", pc->local_fingerprint().to_sdp()},
        {"candidates", candidates},
        {"setup", "active"}});

  if (route_watch) tasks.emplace_back(rt::spawn(watch_route(carrier, route, watch)));
  const PeerSession session{carrier, pc, hints, hub, quarantine};
  auto [lines_tx, lines_rx] = rt::mpsc::unbounded_channel<std::string>();
  auto reader = rt::spawn_blocking([tx = std::move(lines_tx)]() mutable {
    std::string l;
    while (std::getline(std::cin, l)) (void)tx.send(l);
  });
  for (;;) {
    auto line = co_await lines_rx.recv();
    if (!line) break;
    run_command(json::parse(*line, nullptr, false), session, tasks);
  }
  (void)co_await reader;
  co_await carrier->close_joined();
  emit(counters(*carrier->admission()));
  tasks.clear();
  co_return 0;
}

}  // namespace

int main() {
  // TAVRIC_LOG (a filter, e.g. "tavric_host::carrier_webrtc=info"): the host's events on stderr.
  const platform::env::Value log_filter = platform::env::read("TAVRIC_LOG");
  if (auto filter = log_filter.text(); filter && !filter->empty()) {
    if (auto f = platform::log::Filter::parse(*filter)) {
      platform::log::install_global(std::make_shared<platform::log::FormattedReceiver>(stderr, false, nullptr), *f);
    }
  }
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  json offer = json::parse(line, nullptr, false);
  if (!offer.is_object()) return 2;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on(serve(std::move(offer)));
}
