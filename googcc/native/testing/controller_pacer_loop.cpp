/*
 * Runs the controller, pacer and simulated link against one virtual clock. RunUntil drives
 * everything: it ticks the controller, delivers due feedback, refills the queue and lets the pacer
 * release packets, which come back through SendPacket and cross the link. Controller updates pass
 * through Apply, which holds them back while the pacer is inside a pass. With recording on, the
 * released bytes and the pacing rate are also gathered into consecutive 100 ms windows.
 */
#include "googcc/native/testing/controller_pacer_loop.h"

#include <algorithm>
#include <utility>

#include "googcc/native/src/api/environment/environment_factory.h"

namespace tavric_googcc::testing {

using webrtc::DataSize;
using webrtc::PacingController;
using webrtc::TimeDelta;
using webrtc::Timestamp;

namespace {
constexpr uint32_t kVideoSsrc = 1111;
constexpr uint32_t kPaddingSsrc = 2222;
// The largest value the uint8_t padding size in GeneratePadding can hold.
constexpr size_t kMaxPaddingPerPacket = 255;
constexpr size_t kMaxPaddingPackets = 64;
}  // namespace

ControllerPacerLoop::ControllerPacerLoop(LoopConfig config)
    : config_(config),
      clock_(Timestamp::Seconds(10'000)),
      field_trials_(*webrtc::FieldTrials::Create(config.field_trials)),
      env_(webrtc::CreateEnvironment(field_trials_->CreateCopy(), &clock_)),
      link_(config.link),
      batcher_(config.feedback_interval, config.feedback_delay, clock_.CurrentTime() + config.feedback_interval),
      next_process_(clock_.CurrentTime()),
      next_feedback_(clock_.CurrentTime() + config.feedback_interval + config.feedback_delay) {
  webrtc::NetworkControllerConfig controller_config(env_);
  controller_config.constraints = {.at_time = clock_.CurrentTime(),
                                   .min_data_rate = config.min_rate,
                                   .max_data_rate = config.max_rate,
                                   .starting_rate = config.start_rate};
  controller_ = std::make_unique<webrtc::GoogCcNetworkController>(controller_config, webrtc::GoogCcConfig());
  pacer_ = std::make_unique<PacingController>(&clock_, this, *field_trials_, PacingController::Configuration());
  pacer_->SetAccountForAudioPackets(true);
  pacer_->SetIncludeOverhead();
  pacer_->SetTransportOverhead(config.transport_overhead);
  // As the session does: the first tick applies the constraints, then the
  // network is reported up.
  Apply(controller_->OnProcessInterval({.at_time = clock_.CurrentTime()}));
  Apply(controller_->OnNetworkAvailability({.at_time = clock_.CurrentTime(), .network_available = true}));
  // The first tick has already run above, so the next is due one interval later.
  next_process_ = clock_.CurrentTime() + config.process_interval;
}

ControllerPacerLoop::~ControllerPacerLoop() = default;

void ControllerPacerLoop::Apply(const webrtc::NetworkControlUpdate& update) {
  if (in_pacer_) {
    // The pacer is mid-pass: its configuration changes after the pass.
    deferred_.push_back(update);
    return;
  }
  if (update.pacer_config) {
    // Charges the time up to now at the old rate, before the new configuration replaces it.
    CloseWindowsUpTo(clock_.CurrentTime());
    pacer_->SetPacerConfig(*update.pacer_config);
    if (config_.small_burst) {
      pacer_->SetSendBurstInterval(TimeDelta::Millis(5));
      pacer_->limit_catch_up = true;
    }
  }
  if (!update.probe_cluster_configs.empty()) pacer_->CreateProbeClusters(update.probe_cluster_configs);
  if (update.target_rate) target_rate_ = update.target_rate->target_rate;
}

void ControllerPacerLoop::TopUp() {
  while (static_cast<int>(pacer_->QueueSizePackets()) < config_.backlog_packets) {
    auto packet = std::make_unique<webrtc::RtpPacketToSend>(nullptr, config_.payload.bytes() + 100);
    packet->set_packet_type(webrtc::RtpPacketMediaType::kVideo);
    packet->SetSsrc(kVideoSsrc);
    // The counter is 16 bits wide and wraps from 65535 to 0.
    packet->SetSequenceNumber(next_rtp_sequence_++);
    packet->SetPayloadSize(static_cast<size_t>(config_.payload.bytes()));
    pacer_->EnqueuePacket(std::move(packet));
  }
}

void ControllerPacerLoop::SendPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet,
                                     const webrtc::PacedPacketInfo& info) {
  const Timestamp now = clock_.CurrentTime();
  const DataSize size =
      DataSize::Bytes(static_cast<int64_t>(packet->headers_size() + packet->payload_size() + packet->padding_size())) +
      config_.transport_overhead;
  const LinkDelivery delivery = link_.Send(now, size);
  // Added before the record is built, so data_in_flight includes this packet.
  in_flight_ += size;
  webrtc::SentPacket sent{.send_time = now,
                          .size = size,
                          .pacing_info = info,
                          .sequence_number = delivery.sequence_number,
                          .data_in_flight = in_flight_};
  sent_[delivery.sequence_number] = sent;
  batcher_.Add(delivery);
  ++packets_sent_;
  // SendPacket runs inside ProcessPackets, so this update is queued and takes effect after the
  // pass.
  Apply(controller_->OnSentPacket(sent));
  if (config_.record) AccountWindow(now, size.bytes(), info.probe_cluster_id != webrtc::PacedPacketInfo::kNotAProbe);
}

std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> ControllerPacerLoop::GeneratePadding(
    DataSize size, PacingController::PaddingPurpose purpose) {
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  // Only probes are padded here; the backlog leaves no room for other padding.
  if (purpose != PacingController::PaddingPurpose::kProbe) return packets;
  // A request for 600 bytes gives packets of 255, 255 and 90; the packet limit stops larger
  // requests at 64 * 255 = 16,320 bytes.
  int64_t left = size.bytes();
  while (left > 0 && packets.size() < kMaxPaddingPackets) {
    const auto bytes = static_cast<uint8_t>(std::min<int64_t>(left, kMaxPaddingPerPacket));
    auto packet = std::make_unique<webrtc::RtpPacketToSend>(nullptr, 300);
    packet->set_packet_type(webrtc::RtpPacketMediaType::kPadding);
    packet->SetSsrc(kPaddingSsrc);
    packet->SetPadding(bytes);
    packets.push_back(std::move(packet));
    left -= bytes;
  }
  return packets;
}

// Matches each reported packet with its record in sent_, by sequence number. Received and lost
// packets both leave the in-flight total, and erasing the record keeps a repeated result from
// being subtracted twice.
void ControllerPacerLoop::DeliverFeedback() {
  for (webrtc::TransportPacketsFeedback& report : batcher_.Collect(clock_.CurrentTime())) {
    TimeDelta min_rtt = TimeDelta::PlusInfinity();
    for (webrtc::PacketResult& result : report.packet_feedbacks) {
      const auto it = sent_.find(result.sent_packet.sequence_number);
      if (it == sent_.end()) continue;
      result.sent_packet = it->second;
      in_flight_ -= it->second.size;
      sent_.erase(it);
      // The smallest value comes from the received packet that was sent last; it stays infinite
      // when none arrived, and then no round-trip update is sent.
      if (result.IsReceived()) min_rtt = std::min(min_rtt, report.feedback_time - result.sent_packet.send_time);
    }
    report.data_in_flight = in_flight_;
    ++feedback_reports_;
    Apply(controller_->OnTransportPacketsFeedback(report));
    if (min_rtt.IsFinite()) {
      Apply(controller_->OnRoundTripTimeUpdate({.receive_time = report.feedback_time, .round_trip_time = min_rtt}));
    }
  }
}

void ControllerPacerLoop::RunUntil(Timestamp end) {
  while (clock_.CurrentTime() < end) {
    const Timestamp now = clock_.CurrentTime();
    if (now >= next_process_) {
      Apply(controller_->OnProcessInterval({.at_time = now, .pacer_queue = pacer_->QueueSizeData()}));
      next_process_ = now + config_.process_interval;
    }
    if (now >= next_feedback_) {
      DeliverFeedback();
      // Advances from the due time, not from now, so feedback keeps its grid: with the defaults,
      // 90 ms, 140 ms and 190 ms after the start.
      next_feedback_ += config_.feedback_interval;
    }
    TopUp();
    if (pacer_->NextSendTime() <= now) {
      if (config_.record && current_ && pacer_->QueueSizePackets() == 0) current_->backlogged = false;
      in_pacer_ = true;
      pacer_->ProcessPackets();
      in_pacer_ = false;
      // in_pacer_ is already false, so Apply acts on these updates now, in the order they arrived.
      std::vector<webrtc::NetworkControlUpdate> deferred = std::move(deferred_);
      deferred_.clear();
      for (const auto& update : deferred) Apply(update);
      TopUp();
    }
    // Jumps to the earliest event, no further than end. When something is already due the clock
    // stands still and the loop goes round again at the same time.
    const Timestamp next = std::min({pacer_->NextSendTime(), next_process_, next_feedback_, end});
    if (next > now) clock_.AdvanceTime(next - now);
  }
  if (config_.record) CloseWindowsUpTo(clock_.CurrentTime());
}

// Adds rate times elapsed time to the open window, and stores each window that ends by `at`. In
// one window, 1 Mbit/s for 40 ms and then 2 Mbit/s for 60 ms give 0.4 + 1.2 = 1.6 Mbit/s. After a
// long gap several windows close in turn, and those without packets are kept with zero bytes.
void ControllerPacerLoop::CloseWindowsUpTo(Timestamp at) {
  if (!config_.record) return;
  // Integrates the pacing rate that held since the last change.
  while (true) {
    if (!current_) {
      current_ = Window{.start = at};
      rate_since_ = at;
      return;
    }
    const Timestamp window_end = current_->start + kWindow;
    const Timestamp until = std::min(at, window_end);
    current_->pacing_rate_bps +=
        pacer_->adjusted_media_rate().bps<double>() * (until - rate_since_).us<double>() / kWindow.us<double>();
    rate_since_ = until;
    if (at < window_end) return;
    windows_.push_back(*current_);
    current_ = Window{.start = window_end};
  }
}

void ControllerPacerLoop::AccountWindow(Timestamp at, int64_t bytes, bool probe) {
  // Must come first: it opens current_ if needed, and puts a packet sent exactly on a boundary
  // into the new window.
  CloseWindowsUpTo(at);
  current_->bytes += bytes;
  if (probe) current_->probing = true;
}

}  // namespace tavric_googcc::testing
