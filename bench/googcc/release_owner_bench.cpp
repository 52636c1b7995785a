// The release owner's path per packet, beside the same command sequence sent
// straight through the typed bridge. Per packet the owner queues a wire
// packet, sends "E", and runs one tick: "T" releases it, the write goes
// through the session's bracketed writer chain ("S" before, "W" after) to a
// recording wire, and the writer is answered. The bridge side submits the
// same E, T, S and W lines and writes the packet to the same kind of
// recording wire. Both talk to one stand-in engine that answers at once, so
// the figure is the owner's own cost. Goal: owner ≤ 1.2× bridge; the ratio is
// printed from interleaved medians. The owner runs twice a round: with
// TAVRIC_NATIVE_GOOGCC_TIMING unset (no probe or steady telemetry, no service
// trace) and with it "1" (all three kept and their rows written); the second
// is printed against the first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "googcc/src/session.h"
#include "host/policy/native_googcc_release/owner.h"
#include "host/policy/native_googcc_wire/active.h"
#include "host/policy/native_rtp_feedback/physical_writer.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/webrtc/media/media_engine.h"
#include "platform/webrtc/media/stages.h"

namespace {

namespace rt = platform::runtime;
namespace gs = tavric_googcc::session;
namespace cmd = tavric_googcc::command;
namespace media = platform::webrtc::media;
namespace rtp = platform::webrtc::rtp;
namespace release = tavric_host::native_googcc_release;
using tavric_googcc::Response;

constexpr int kPackets = 2'000;
constexpr int kRounds = 11;
constexpr std::uint8_t kTwcc = 3;

// Releases the last enqueued packet on "T" and accepts every write start.
class Instant final : public gs::Engine {
 public:
  tavric_googcc::ffi::Result<Response> execute(const tavric_googcc::PreparedCommand& prepared) override {
    const std::string& line = prepared.line();
    Response r;
    r.event = line.substr(0, line.find(' '));
    r.time_us = prepared.time().value();
    r.next_send_time_us = 0;
    if (r.event == "E") {
      // "E t count packet ..."
      std::size_t at = 0;
      for (int i = 0; i < 3; ++i) at = line.find(' ', at) + 1;
      last_ = std::stoll(line.substr(at, line.find(' ', at) - at));
    } else if (r.event == "T" && last_ >= 0) {
      tavric_googcc::Emission e;
      e.emission_id = ++emissions_;
      e.packet_id = last_;
      e.size_ip_bytes = 1'100;
      r.emissions.push_back(e);
      last_ = -1;
    } else if (r.event == "S") {
      r.write_start_accepted = true;
    }
    return r;
  }

 private:
  std::int64_t last_ = -1;
  std::uint64_t emissions_ = 0;
};

struct Wire final : media::RtpWriter {
  std::size_t count = 0;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    ++count;
    co_return packet.marshal_size();
  }
};

rtp::Packet packet_of(std::uint16_t seq) {
  rtp::Packet p;
  p.header = {.payload_type = 96, .sequence_number = seq, .timestamp = 3'000, .ssrc = 0xA};
  (void)p.header.set_extension(kTwcc, std::vector<std::uint8_t>{0, 0});
  p.payload = rtp::share(rtp::Bytes(1'000, 0x11));
  return p;
}

rt::Task<gs::Session> make_session() {
  gs::EngineFactory factory = []() -> tavric_googcc::ffi::Result<std::unique_ptr<gs::Engine>> {
    return std::make_unique<Instant>();
  };
  auto s = co_await gs::Session::create(std::move(factory));
  if (!s) std::abort();
  co_return *s;
}

cmd::Enqueue enqueue_of(std::int64_t id) {
  cmd::Enqueue e;
  e.packets.push_back(
      cmd::EnqueuedPacket{.packet_id = static_cast<std::uint64_t>(id), .frame_id = 1, .ip_size = 1'100, .ssrc = 0xA});
  return e;
}

// Nanoseconds per packet through the release owner, its telemetry and
// trace on or off.
rt::Task<double> owner_round(std::int64_t first_id, bool timing) {
  std::optional<platform::env::ScopedVar> timing_var;
  if (timing) timing_var.emplace("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  gs::Session session = co_await make_session();
  auto writes = std::make_shared<tavric_host::native_googcc_wire::ActiveWrites>();
  auto book = std::make_shared<tavric_host::native_rtp_feedback::SendBookCell>();
  auto wire = std::make_shared<Wire>();
  media::StageRegistry registry;
  registry.add(std::make_shared<tavric_host::native_rtp_feedback::Observer>(book, writes));
  registry.add(std::make_shared<media::TransportWideSequenceStage>());
  const std::vector<media::NegotiatedExtension> twcc = {{kTwcc, std::string(media::kTransportWideCcUri)}};
  auto video = registry.bind_local_stream({"video/H264", 0xA, 96, 90'000, twcc}, wire);
  Response first;
  first.next_send_time_us = 0;
  release::ReleaseOwner owner(session, first, nullptr);
  owner.set_active_writes(writes);
  std::vector<rt::oneshot::Receiver<release::Answer>> answers;
  answers.reserve(kPackets);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    const std::int64_t id = first_id + i;
    auto [tx, rx] = rt::oneshot::channel<release::Answer>();
    owner.queue(id, release::Queued{
                        release::WirePacket{.packet = packet_of(static_cast<std::uint16_t>(i)), .downstream = video},
                        std::move(tx), true});
    answers.push_back(std::move(rx));
    release::ReleaseOwner::Responses replies;
    const tavric_googcc::Command e = enqueue_of(id);
    if (!(co_await owner.command(e, replies))) std::abort();
    if (!(co_await owner.tick())) std::abort();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (wire->count != kPackets || !answers.back().try_recv()) std::abort();
  co_return std::chrono::duration<double, std::nano>(elapsed).count() / kPackets;
}

// Nanoseconds per packet for the same lines sent straight through the bridge.
rt::Task<double> bridge_round(std::int64_t first_id) {
  gs::Session session = co_await make_session();
  auto wire = std::make_shared<Wire>();
  auto submit = [&session](const tavric_googcc::Command& c) -> rt::Task<tavric_googcc::ffi::Result<Response>> {
    auto prepared = tavric_googcc::prepare(c, *tavric_googcc::TimeUs::create(session.now()));
    if (!prepared) std::abort();
    co_return co_await session.submit(std::move(*prepared));
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    const tavric_googcc::Command e = enqueue_of(first_id + i);
    if (!(co_await submit(e))) std::abort();
    const tavric_googcc::Command t = cmd::PacerTick{};
    auto released = co_await submit(t);
    if (!released || released->emissions.empty()) std::abort();
    const tavric_googcc::Command s =
        cmd::WriteStart{.emission = released->emissions[0].emission_id, .wire_sequence = static_cast<std::uint16_t>(i)};
    if (!(co_await submit(s))) std::abort();
    rtp::Packet p = packet_of(static_cast<std::uint16_t>(i));
    auto n = co_await wire->write(p);
    const tavric_googcc::Command w =
        cmd::Completion{.emission = released->emissions[0].emission_id,
                        .written = cmd::Written{.transport_sequence = static_cast<std::uint16_t>(i),
                                                .network_bytes = static_cast<std::uint32_t>(*n + 28),
                                                .send_time = *tavric_googcc::TimeUs::create(session.now()),
                                                .stamped_rtp_bytes = static_cast<std::uint32_t>(*n),
                                                .rtp_sequence = p.header.sequence_number,
                                                .ssrc = 0xA}};
    if (!(co_await submit(w))) std::abort();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  co_return std::chrono::duration<double, std::nano>(elapsed).count() / kPackets;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> owner, timed, bridge;
  for (int round = 0; round < kRounds; ++round) {
    rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::Flavor::current_thread});
    owner.push_back(runtime.block_on(owner_round(std::int64_t{round} * 3 * kPackets, false)));
    timed.push_back(runtime.block_on(owner_round((std::int64_t{round} * 3 + 1) * kPackets, true)));
    bridge.push_back(runtime.block_on(bridge_round((std::int64_t{round} * 3 + 2) * kPackets)));
  }
  const double o = median(owner), t = median(timed), b = median(bridge);
  std::printf("release owner per packet (E, T, S, W, tick, recording writer): %.0f ns\n", o);
  std::printf("the same with telemetry and service trace on:                  %.0f ns\n", t);
  std::printf("same lines through the typed bridge:                           %.0f ns\n", b);
  std::printf("ratio owner / bridge: %.2fx (goal <= 1.2x)\n", o / b);
  std::printf("ratio telemetry on / off: %.2fx (goal <= 1.1x)\n", t / o);
  return 0;
}
