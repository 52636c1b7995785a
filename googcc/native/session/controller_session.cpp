/*
 * Drives one GoogCC controller and one pacer on a clock the session moves itself, and turns what
 * the pacer releases into emissions for the host to write. A packet carries a PacketMeta from its
 * creation through the pacer queue to SendPacket, which discards it or parks it in pending_. Until
 * its write has started, an emission can be taken back. Merge gathers controller updates and Apply
 * puts them into effect. ConfigureComponents must come before packet and pacing work, since it
 * registers the header extensions and creates the pacer and controller.
 */
#include "googcc/native/session/controller_session.h"
#include "googcc/native/session/session_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "googcc/native/src/api/environment/environment_factory.h"
#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/rtc_base/experiments/alr_experiment.h"

namespace tavric_googcc {

using session_internal::Fail;
using session_internal::Int128;
using session_internal::MetaOf;

using webrtc::DataSize;
using webrtc::PacingController;
using webrtc::RtpPacketMediaType;
using webrtc::RtpPacketToSend;
using webrtc::TimeDelta;
using webrtc::Timestamp;

namespace {

// Names and values alternate, each closed by a slash. The adjacent literals join into one string,
// so the last value runs across two lines and a lost slash or comma would change its meaning.
constexpr char kScreenTrials[] =
    "WebRTC-Bwe-LossBasedBweV2/HoldDurationFactor:1,BwRampupUpperBoundInHoldFactor:1.5/"
    "WebRTC-Bwe-ScreenProbeResetsLossEstimate/Enabled/"
    "WebRTC-Bwe-ProbingConfiguration/initial_probe_duration:15,initial_min_probe_delta:2,"
    "probe_outside_alr_below_fraction_of_max:0.8/";
// A 20-byte RTP header with the TWCC extension plus 255 bytes, the most padding MakePacket
// accepts.
constexpr int64_t kPlainPaddingCap = 275;
constexpr size_t kMaxTemplatePackets = 64;
constexpr size_t kMaxRememberedClusters = 5;
constexpr size_t kMaxClosedClusters = 128;
constexpr size_t kMaxRememberedReturns = 128;

// Just the exact text "1" switches a feature on; an unset variable, "true" or "01" leaves it off.
bool SwitchIsOne(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at construction
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

// Catches packets that die inside the pacer without passing through session code. Code that
// disposes of a packet on purpose must set consumed first, or the host hears of the drop twice.
PacketMeta::~PacketMeta() {
  if (!consumed && session != nullptr && session->record_discards_) session->OnQueuedMetaDropped(*this);
}

// Keeps the latest values of each kind of event, stamped with the session clock rather than the
// event's own time. A reader can compare revision to learn whether anything changed.
void ControllerEventSnapshot::Log(std::unique_ptr<webrtc::RtcEvent> event) {
  if (!event) return;
  const int64_t now = clock_->CurrentTime().us();
  switch (event->GetType()) {
    case webrtc::RtcEvent::Type::BweUpdateDelayBased: {
      const auto& e = static_cast<const webrtc::RtcEventBweUpdateDelayBased&>(*event);
      delay_at_us = now;
      delay_bps = e.bitrate_bps();
      delay_state = static_cast<int64_t>(e.detector_state());
      break;
    }
    case webrtc::RtcEvent::Type::BweUpdateLossBased: {
      const auto& e = static_cast<const webrtc::RtcEventBweUpdateLossBased&>(*event);
      loss_at_us = now;
      loss_bps = e.bitrate_bps();
      loss_fraction256 = e.fraction_loss();
      loss_expected_packets = e.total_packets();
      break;
    }
    case webrtc::RtcEvent::Type::ProbeResultSuccess: {
      const auto& e = static_cast<const webrtc::RtcEventProbeResultSuccess&>(*event);
      probe_at_us = now;
      probe_id = e.id();
      probe_bps = e.bitrate_bps();
      // Success clears the failure code and failure clears the rate, so the two never describe
      // different probes.
      probe_failure = -1;
      break;
    }
    case webrtc::RtcEvent::Type::ProbeResultFailure: {
      const auto& e = static_cast<const webrtc::RtcEventProbeResultFailure&>(*event);
      probe_at_us = now;
      probe_id = e.id();
      probe_bps = -1;
      probe_failure = static_cast<int64_t>(e.failure_reason());
      break;
    }
    // Returns instead of breaking, so an event that is not stored does not advance revision.
    default: return;
  }
  ++revision;
}

// The switches are read here once; changing the environment later has no effect on this session.
Session::Session()
    : timing_(SwitchIsOne("TAVRIC_NATIVE_GOOGCC_TIMING")),
      small_burst_(SwitchIsOne("TAVRIC_NATIVE_PACER_SMALL_BURST")) {}

Session::~Session() {
  // Packets released from here on are not drops the host must hear about.
  record_discards_ = false;
  // Queued and pending packets hold metadata that points back to this session, and its destructor
  // reads record_discards_. They must be released while the session's members still exist.
  pacer_.reset();
  pending_.clear();
  controller_.reset();
}

// Called from the PacketMeta destructor. For a packet that is no repair, meta.repair is null and
// RetireRepair returns at once.
void Session::OnQueuedMetaDropped(const PacketMeta& meta) {
  discards_.push_back({.packet_id = meta.packet_id, .ip_size = meta.ip_size, .kind = meta.kind});
  RetireRepair(meta.repair, "upstream-queue-discard", meta.ip_size, meta.probe_cluster_id);
}

void Session::ConfigureComponents(int64_t time_us) {
  // The clock moves by a difference, not to a time: from 400 to 1000 us it advances by 600.
  clock_.AdvanceTimeMicroseconds(time_us - clock_.CurrentTime().us());
  // Extensions must be registered before the first packet is built, because MakePacket fails when
  // it cannot reserve the TWCC bytes.
  extensions_.Register(1, webrtc::kRtpExtensionTransportSequenceNumber,
                       "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  if (playout_ == 1) {
    extensions_.Register(2, webrtc::kRtpExtensionPlayoutDelay,
                         "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay");
  }

  auto trials = webrtc::FieldTrials::Create(stream_policy_ == 1 ? kScreenTrials : "");
  if (!trials) Fail("invalid sender configuration");
  field_trials_ = std::move(*trials);
  // The environment gets its own copy, since field_trials_ is read again below for the screen
  // policy and the pacer.
  env_ = webrtc::CreateEnvironment(field_trials_->CreateCopy(), &clock_, &events_);

  if ((stream_policy_ != 0 && stream_policy_ != 1) || transport_overhead_ < 0 || ip_mtu_ < 100 || ip_mtu_ > 65535) {
    Fail("invalid sender configuration");
  }
  TimeDelta queue_limit = TimeDelta::Micros(2'000'000);
  std::optional<double> pacing_factor;
  if (stream_policy_ == 1) {
    const auto screen = webrtc::AlrExperimentSettings::CreateFromFieldTrial(
        *field_trials_, webrtc::AlrExperimentSettings::kScreenshareProbingBweExperimentName);
    if (!screen) Fail("missing pinned screen policy");
    // The trial gives milliseconds: 300 becomes 300000 us in place of the 2 s default.
    queue_limit = TimeDelta::Micros(screen->max_pacer_queue_length * 1000);
    pacing_factor = screen->pacing_factor;
  }
  PacingController::Configuration pacer_config;
  pacer_config.drain_large_queues = true;
  pacer_config.queue_time_limit = queue_limit;
  pacer_config.prioritize_audio_retransmission = false;
  pacer_config.send_burst_interval = TimeDelta::Micros(40'000);
  // The session is the pacer's packet sender, so the pacer calls back into CanSendPacket,
  // SendPacket and GeneratePadding.
  pacer_ = std::make_unique<PacingController>(&clock_, this, *field_trials_, pacer_config);
  pacer_->SetAccountForAudioPackets(true);
  // Makes the pacer charge header and transport bytes too, the same basis as the IP sizes kept in
  // the metadata.
  pacer_->SetIncludeOverhead();
  pacer_->SetTransportOverhead(DataSize::Bytes(transport_overhead_));

  webrtc::NetworkControllerConfig config(*env_);
  const Timestamp at = Timestamp::Micros(time_us);
  config.constraints = {.at_time = at,
                        .min_data_rate = webrtc::DataRate::BitsPerSec(min_bps_),
                        .max_data_rate = webrtc::DataRate::BitsPerSec(max_bps_),
                        .starting_rate = webrtc::DataRate::BitsPerSec(start_bps_)};
  config.stream_based_config.at_time = at;
  if (stream_policy_ == 1) {
    config.stream_based_config.requests_alr_probing = true;
    config.stream_based_config.enable_repeated_initial_probing = true;
    config.stream_based_config.pacing_factor = pacing_factor;
  }
  controller_ = std::make_unique<webrtc::GoogCcNetworkController>(config, webrtc::GoogCcConfig());
  // These first updates are merely gathered in update_; this method does not put them into effect.
  Merge(controller_->OnProcessInterval({.at_time = at}));
  Merge(controller_->OnNetworkAvailability({.at_time = at, .network_available = true}));
  config_time_us_ = time_us;
  last_loss_report_us_ = time_us;
}

// --- packets -----------------------------------------------------------------

std::unique_ptr<RtpPacketToSend> Session::MakePacket(int64_t packet_id, int64_t frame_id, int64_t original_id,
                                                     int64_t ip_size, int kind, int64_t ssrc, std::array<bool, 3> flags,
                                                     int64_t original_ssrc, int64_t original_sequence,
                                                     int64_t original_expiry) {
  if (ip_size < transport_overhead_ + 21 || ip_size > ip_mtu_) Fail("packet size outside configured IP MTU");
  auto packet = std::make_unique<RtpPacketToSend>(&extensions_, static_cast<size_t>(ip_mtu_));
  // The zeroed bytes hold the place of the sequence number, so headers_size() below already counts
  // them. Extensions have to be reserved before payload or padding is set.
  const std::span<uint8_t> twcc = packet->AllocateExtension(webrtc::kRtpExtensionTransportSequenceNumber, 2);
  if (twcc.size() != 2) Fail("placeholder TWCC reservation failed");
  std::fill(twcc.begin(), twcc.end(), uint8_t{0});
  if (kind == 0 && playout_ == 1) {
    const std::span<uint8_t> playout = packet->AllocateExtension(webrtc::kRtpExtensionPlayoutDelay, 3);
    if (playout.size() != 3) Fail("playout reservation failed");
    std::fill(playout.begin(), playout.end(), uint8_t{0});
  }
  packet->SetSsrc(static_cast<uint32_t>(ssrc));
  // Keeps the low 16 bits, so packet 65537 goes out with sequence number 1.
  packet->SetSequenceNumber(static_cast<uint16_t>(packet_id));
  packet->SetTimestamp(static_cast<uint32_t>(frame_id * 1500));
  packet->set_capture_time(clock_.CurrentTime());
  packet->set_packet_type(RtpPacketMediaType::kVideo);
  const int64_t header = static_cast<int64_t>(packet->headers_size());
  // What is left for payload or padding: 1200 IP bytes less a 20-byte header and 28 bytes of
  // overhead give 1152.
  const int64_t body = ip_size - header - transport_overhead_;

  auto meta = std::make_shared<PacketMeta>();
  std::shared_ptr<RepairAttempt> attempt;
  if (kind == 1) {
    // The range checks come before the cast in the ownership lookup; otherwise an SSRC of
    // 0x100000001 would be cut to 1 and could match an owned one.
    if (original_sequence >= 65536 || original_ssrc > 0xFFFFFFFFLL || original_id < 0 || original_ssrc < 0 ||
        original_sequence < 0 || !owned_ssrcs_.contains(static_cast<uint32_t>(original_ssrc))) {
      Fail("missing/unowned original wire identity");
    }
    const auto it = retained_.find(original_id);
    // The id alone is not enough: SSRC and sequence number must also match what was recorded for
    // the original.
    if (it == retained_.end() || it->second.ssrc != original_ssrc || it->second.sequence != original_sequence) {
      Fail("original packet/wire identity mismatch");
    }
    // A deadline at or before the moment the original was physically sent is refused.
    if (original_expiry <= it->second.physical_send_us) Fail("missing/invalid original expiry");
    if (active_repairs_.size() >= kMaxActiveRepairs) Fail("active repair attempt limit (4096)");
    // Two bytes carry the original sequence number. A media original needs at least one data byte
    // more, while a padding original may be resent with none.
    if (body < (it->second.padding_kind ? 2 : 3)) Fail("RTX payload requires OSN and retained media data");
    packet->set_packet_type(RtpPacketMediaType::kRetransmission);
    packet->set_original_ssrc(static_cast<uint32_t>(original_ssrc));
    // Replaces the current time set above, so the resend keeps its original's capture time.
    packet->set_capture_time(Timestamp::Micros(it->second.capture_time_us));
    packet->SetPayloadSize(static_cast<size_t>(body));
    attempt = std::make_shared<RepairAttempt>(RepairAttempt{.packet_id = packet_id,
                                                            .frame_id = frame_id,
                                                            .original_id = original_id,
                                                            .original_ssrc = original_ssrc,
                                                            .original_sequence = original_sequence,
                                                            .original_expiry_us = original_expiry,
                                                            .ip_size = ip_size});
  } else if (kind == 3) {
    packet->set_packet_type(RtpPacketMediaType::kForwardErrorCorrection);
    packet->SetPayloadSize(static_cast<size_t>(body));
  } else if (kind == 5) {
    if (!owned_ssrcs_.contains(static_cast<uint32_t>(ssrc))) Fail("unowned audio SSRC");
    packet->set_packet_type(RtpPacketMediaType::kAudio);
    packet->SetPayloadSize(static_cast<size_t>(body));
  } else if (kind == 2 || kind == 4) {
    // RTP counts padding in one byte. Without the limit a body of 300 would be cast to 44.
    if (body > 255 || !packet->SetPadding(static_cast<uint8_t>(body))) Fail("padding too large");
    // Kind 4 consists of padding too but keeps the video type, which is why SendPacket takes that
    // kind from the metadata.
    if (kind == 2) packet->set_packet_type(RtpPacketMediaType::kPadding);
  } else {
    packet->SetPayloadSize(static_cast<size_t>(body));
  }
  packet->set_is_key_frame(flags[0]);
  packet->set_first_packet_of_frame(flags[1]);
  packet->set_transmit(!flags[2]);
  // Padding is exempt because its ids come from next_synthetic_id_, which counts down, while
  // application ids must rise.
  if (kind != 2) {
    if (packet_id < 0 || packet_id <= last_application_id_) Fail("application packet identity must increase");
    if ((kind == 0 || kind == 4) && retained_.size() >= kMaxRetainedOriginals) {
      Fail("retained original history limit (4096)");
    }
    last_application_id_ = packet_id;
  }
  meta->session = this;
  meta->packet_id = packet_id;
  meta->frame_id = frame_id;
  meta->original_id = original_id;
  meta->ip_size = ip_size;
  meta->kind = kind;
  meta->original_ssrc = original_ssrc;
  meta->original_sequence = original_sequence;
  // Remembers the cluster this padding was made for, so that in probe mode SendPacket can discard
  // it if it is released under another one.
  if (kind == 2 && pacer_ && pacer_->prober().is_probing()) {
    meta->probe_cluster_id = pacer_->prober().first_cluster_id().value_or(-1);
  }
  // Kind 3 has no original, so that argument carries the packet's own expiry; RetireQueued takes a
  // negative value as none.
  if (kind == 3) meta->fec_expiry_us = original_expiry;
  if (kind == 1) {
    meta->repair = attempt;
    // The map and the packet's metadata share one attempt, so a cancel marked on it is seen when
    // the packet is released or the queue is swept.
    active_repairs_[packet_id] = attempt;
  }
  packet->set_additional_data(std::move(meta));
  return packet;
}

// Builds padding as payload bytes on the template's RTX SSRC. The caller still has to set the
// probe cluster or the permit id, by which unsent copies are found and withdrawn later.
std::unique_ptr<RtpPacketToSend> Session::MakeTemplatePacket(const PaddingTemplate& padding_template) {
  auto packet = std::make_unique<RtpPacketToSend>(&extensions_, static_cast<size_t>(ip_mtu_));
  const std::span<uint8_t> twcc = packet->AllocateExtension(webrtc::kRtpExtensionTransportSequenceNumber, 2);
  if (twcc.size() != 2) Fail("template TWCC reservation failed");
  std::fill(twcc.begin(), twcc.end(), uint8_t{0});
  packet->SetSsrc(static_cast<uint32_t>(padding_template.rtx_ssrc));
  packet->set_packet_type(RtpPacketMediaType::kPadding);
  packet->SetPayloadSize(static_cast<size_t>(padding_template.payload_bytes));
  // The template was made for an exact header length, so a different one is an error, not
  // something to adjust for.
  if (static_cast<int64_t>(packet->headers_size()) != padding_template.stamped_header_bytes) {
    Fail("template RTP header differs from native geometry");
  }
  packet->set_capture_time(clock_.CurrentTime());
  auto meta = std::make_shared<PacketMeta>();
  meta->session = this;
  meta->packet_id = next_synthetic_id_--;
  meta->kind = 2;
  meta->template_id = padding_template.template_id;
  meta->original_id = padding_template.original_id;
  meta->original_ssrc = padding_template.media_ssrc;
  meta->original_sequence = padding_template.original_sequence;
  meta->ip_size = static_cast<int64_t>(packet->headers_size() + packet->payload_size() + packet->padding_size()) +
                  transport_overhead_;
  packet->set_additional_data(std::move(meta));
  return packet;
}

// --- pacer packet sender ----------------------------------------------------------

bool Session::CanSendPacket() {
  if (pending_.size() >= kMaxPendingWrites) return false;
  // The next packet's size is not known here, so room for a full MTU is required: with 1000 bytes
  // left and an MTU of 1200 even a small packet waits.
  if (probe_ && probe_->state() == ProbeTransaction::State::kOpen && probe_->remaining_budget() < ip_mtu_) {
    return false;
  }
  return true;
}

bool Session::OwnsUnsentPacket(const RtpPacketToSend* packet) {
  // Compares addresses, because pending_ keeps the packet objects themselves. Once its write has
  // started a packet no longer counts as unsent.
  for (const auto& [id, write] : pending_) {
    if (write.packet.get() == packet) return !write.write_started;
  }
  return false;
}

void Session::SendPacket(std::unique_ptr<RtpPacketToSend> packet, const webrtc::PacedPacketInfo& info) {
  PacketMeta* meta = MetaOf(*packet);
  if (meta == nullptr) throw InternalFault("pacer released a packet without session metadata");
  // Set before the early returns below, which destroy the packet; its metadata would otherwise
  // report a second drop.
  meta->consumed = true;
  const int64_t now = now_us();
  // A deadline equal to now has already passed.
  if (meta->repair && (meta->repair->cancel_requested || meta->repair->original_expiry_us <= now)) {
    meta->writable = false;
    RetireRepair(meta->repair, meta->repair->original_expiry_us > now ? "cancel-requested" : "deadline-expired",
                 meta->ip_size, info.probe_cluster_id);
  }
  if (!meta->writable) {
    discards_.push_back({.packet_id = meta->packet_id, .ip_size = meta->ip_size, .kind = meta->kind});
    return;
  }
  // Padding made for one probe must not count towards another, or go out as ordinary traffic after
  // its probe has ended.
  if (probe_mode_ && meta->kind == 2 && meta->probe_cluster_id >= 0 &&
      meta->probe_cluster_id != info.probe_cluster_id) {
    discards_.push_back({.packet_id = meta->packet_id, .ip_size = meta->ip_size, .kind = 2});
    return;
  }
  if (pending_.size() >= kMaxPendingWrites) Fail("pending physical write limit (64)");
  if (last_emission_id_ == std::numeric_limits<int64_t>::max() - 1) Fail("emission identity exhausted");
  int kind = meta->kind;
  // Kinds 4 and 5 are kept as they are, since the packet type cannot tell them apart from the
  // others here; the rest follow the type the packet has on release.
  if (kind != 4 && kind != 5) {
    switch (packet->packet_type().value_or(RtpPacketMediaType::kVideo)) {
      case RtpPacketMediaType::kRetransmission: kind = 1; break;
      case RtpPacketMediaType::kPadding: kind = 2; break;
      case RtpPacketMediaType::kForwardErrorCorrection: kind = 3; break;
      default: kind = 0;
    }
  }
  const int64_t emission_id = last_emission_id_ + 1;
  if (probe_mode_ && info.probe_cluster_id >= 0) {
    // The reservation is made before last_emission_id_ moves, so a refused one uses up no emission
    // id.
    if (!probe_ || probe_->cluster_id() != info.probe_cluster_id ||
        !probe_->Reserve(emission_id, meta->ip_size, now, now)) {
      Fail("probe emitted outside finite reservation");
    }
  }
  last_emission_id_ = emission_id;
  // From here RetireRepair ignores the attempt, until ReturnEmission clears the flag.
  if (meta->repair) meta->repair->emitted = true;
  Emission emission{.packet_id = meta->packet_id,
                    .frame_id = meta->frame_id,
                    .original_id = meta->original_id,
                    .emission_id = emission_id,
                    .ip_size = meta->ip_size,
                    .kind = kind,
                    .info = info,
                    .original_ssrc = meta->original_ssrc,
                    .original_sequence = meta->original_sequence,
                    .repair_deadline_us = meta->repair ? meta->repair->original_expiry_us : -1,
                    .template_id = meta->template_id,
                    .permit_id = meta->permit_id,
                    .header_bytes = static_cast<int64_t>(packet->headers_size()),
                    .padding_bytes = static_cast<int64_t>(packet->padding_size()),
                    .payload_bytes = static_cast<int64_t>(packet->payload_size())};
  // The emission is stored twice: emissions_ holds the record and pending_ owns the packet. The
  // shared id lets DropStaleEmissionRecords remove records whose packet was taken back.
  emissions_.push_back(emission);
  pending_.emplace(emission_id, PendingWrite{.packet = std::move(packet), .emission = emission, .emitted_at_us = now});
}

// Outside probe mode padding is made on demand. In probe mode it needs an open probe with a live
// template, or an unused permit, and an empty result means that none is allowed now.
std::vector<std::unique_ptr<RtpPacketToSend>> Session::GeneratePadding(DataSize size,
                                                                       PacingController::PaddingPurpose purpose) {
  std::vector<std::unique_ptr<RtpPacketToSend>> packets;
  const int64_t now = now_us();
  if (probe_mode_) {
    if (purpose == PacingController::PaddingPurpose::kProbe) {
      if (!probe_ || probe_->state() != ProbeTransaction::State::kOpen || !probe_template_ ||
          now >= probe_template_->expires_us) {
        return packets;
      }
      int64_t covered = 0;
      // Counts bytes without transport overhead: for 500 wanted and 220 a packet the sums are 220,
      // 440 and 660, so three packets are made.
      while (covered < size.bytes() && packets.size() < kMaxTemplatePackets) {
        auto packet = MakeTemplatePacket(*probe_template_);
        PacketMeta* meta = MetaOf(*packet);
        meta->probe_cluster_id = probe_->cluster_id();
        covered += meta->ip_size - transport_overhead_;
        packets.push_back(std::move(packet));
      }
      return packets;
    }
    const bool requested = purpose == PacingController::PaddingPurpose::kRequestedKeepAlive;
    // A permit serves either keep-alive requests or other padding, not both. The recovery block
    // stops the latter alone, and real packets in the queue go before permitted padding.
    if (probe_ || !permit_ || permit_->retired || permit_->used || permit_->purpose3 != requested ||
        (recovery_padding_blocked_ && !requested) || pacer_->QueueSizePackets() != 0 || now >= permit_->expiry_us) {
      return packets;
    }
    auto packet = MakeTemplatePacket(permit_->padding_template);
    MetaOf(*packet)->permit_id = permit_->id;
    // Marked as used on creation, not on sending, so one permit yields at most one packet.
    permit_->used = true;
    packets.push_back(std::move(packet));
    return packets;
  }
  const int64_t room = ip_mtu_ - transport_overhead_;
  if (room < 21) Fail("MTU leaves no padding room");
  const int64_t per_packet = std::min(room, kPlainPaddingCap);
  int64_t left = size.bytes();
  // Runs at least once, so a size of 0 still yields one packet. With 275-byte packets each covers
  // 255 bytes: 600 leaves 345, then 90, then -165, which makes three.
  do {
    packets.push_back(MakePacket(next_synthetic_id_--, -1, -1, per_packet + transport_overhead_, 2, 2,
                                 {false, false, false}, -1, -1, -1));
    left -= per_packet - 20;
  } while (left > 0);
  return packets;
}

// --- updates ---------------------------------------------------------------------

void Session::Merge(const webrtc::NetworkControlUpdate& update) {
  // For single values the newest wins and an absent one keeps what was gathered before.
  if (update.congestion_window) update_.congestion_window = update.congestion_window;
  if (update.pacer_config) update_.pacer_config = update.pacer_config;
  if (update.target_rate) update_.target_rate = update.target_rate;
  // Clusters are appended, since a later request does not replace an earlier one.
  update_.probe_cluster_configs.insert(update_.probe_cluster_configs.end(), update.probe_cluster_configs.begin(),
                                       update.probe_cluster_configs.end());
}

void Session::SetPacerRates() {
  if (!pacer_config_ || !pacer_) return;
  // Works on a copy, so the controller's own padding window is still there when the block is
  // lifted.
  webrtc::PacerConfig config = *pacer_config_;
  if (recovery_padding_blocked_) config.pad_window = DataSize::Zero();
  pacer_->SetPacerConfig(config);
  // Replaces the 40 ms burst set at configuration with 5 ms.
  if (small_burst_) {
    pacer_->SetSendBurstInterval(TimeDelta::Micros(5'000));
    pacer_->limit_catch_up = true;
  }
}

void Session::Apply(const webrtc::NetworkControlUpdate& update) {
  if (update.target_rate) {
    last_target_ = update.target_rate;
    handler_.SetTargetRate(*update.target_rate);
    updated_target_ = true;
  }
  if (update.congestion_window) {
    congestion_window_ = update.congestion_window;
    // A window that is exactly full already counts as congested.
    if (pacer_) pacer_->SetCongested(outstanding_bytes_ >= update.congestion_window->bytes());
  }
  if (update.pacer_config) {
    pacer_config_ = update.pacer_config;
    updated_pacer_ = true;
    SetPacerRates();
  }
  if (!update.probe_cluster_configs.empty()) {
    // In probe mode the pacer gets no cluster here; the request is just remembered and queued in
    // probe_requests_.
    if (!probe_mode_ && pacer_) pacer_->CreateProbeClusters(update.probe_cluster_configs);
    for (const webrtc::ProbeClusterConfig& config : update.probe_cluster_configs) {
      pending_clusters_[config.id] = config;
      while (pending_clusters_.size() > kMaxRememberedClusters) pending_clusters_.erase(pending_clusters_.begin());
      probe_requests_.push_back(config);
    }
  }
  // Without a new value the earlier encoder target stays.
  if (const std::optional<webrtc::TargetTransferRate> combined = handler_.GetUpdate()) {
    encoder_target_bps_ = combined->target_rate.bps();
  }
}

// --- probe transactions, padding permits, repair retirement ----------------------

void Session::ServiceProbeDeadline() {
  const int64_t now = now_us();
  if (probe_) {
    probe_->ServiceDeadline(now);
    // Unsent emissions are withdrawn before the report, because ReportProbeState does not close a
    // probe that still has pending writes.
    if (probe_->state() == ProbeTransaction::State::kAborted) AbortProbeEmissions(probe_->cluster_id());
    ReportProbeState();
  }
  // Checked even when there is no probe; a permit whose expiry equals now is over.
  if (permit_ && !permit_->retired && now >= permit_->expiry_us) RetirePadding(permit_->id, "expired");
}

void Session::AbortActiveProbe(int32_t cluster_id) {
  if (!probe_ || probe_->cluster_id() != cluster_id) return;
  probe_->Abort();
  AbortProbeEmissions(cluster_id);
  ReportProbeState();
}

void Session::ReportProbeState() {
  if (!probe_ || probe_->state() == ProbeTransaction::State::kOpen) return;
  // The number indexes kTexts and is compared with 2 and 3 below, so the order of the enumerators
  // must match.
  const auto state = static_cast<int>(probe_->state());
  const std::pair<int, int64_t> pair{state, probe_->completed_bytes()};
  // Repeated calls add an event when the state or the completed bytes have changed, and not
  // otherwise.
  if (last_probe_report_ != pair) {
    static constexpr const char* kTexts[] = {"open", "awaiting-physical", "complete", "aborted"};
    probe_events_.push_back(
        {.id = probe_->cluster_id(), .state = kTexts[state], .bytes = probe_->completed_bytes(), .at_us = now_us()});
    last_probe_report_ = pair;
  }
  if (state != 2 && state != 3) return;
  const int32_t cluster = probe_->cluster_id();
  // A write still pending may yet report back for this cluster, so closing waits and this method
  // must be called again once it is gone.
  for (const auto& [id, write] : pending_) {
    if (write.emission.info.probe_cluster_id == cluster) return;
  }
  controller_->OnProbeClusterClosed(cluster, state == 2);
  closed_clusters_[cluster] = state == 2;
  while (closed_clusters_.size() > kMaxClosedClusters) closed_clusters_.erase(closed_clusters_.begin());
  // Clearing the probe comes last and keeps the controller from being told twice that the cluster
  // closed.
  probe_.reset();
  probe_template_.reset();
  last_probe_report_.reset();
}

void Session::RememberReturned(int64_t emission_id) {
  returned_ids_.push_back(emission_id);
  remembered_returned_.insert(emission_id);
  while (remembered_returned_.size() > kMaxRememberedReturns) remembered_returned_.erase(remembered_returned_.begin());
}

void Session::ReturnEmission(std::map<int64_t, PendingWrite>::iterator it) {
  PendingWrite& write = it->second;
  RememberReturned(it->first);
  // Matched by cluster, so an emission of another cluster does not give bytes back to this probe.
  if (probe_ && probe_->cluster_id() == write.emission.info.probe_cluster_id) probe_->ReturnUnannounced(it->first);
  std::unique_ptr<RtpPacketToSend> packet = std::move(write.packet);
  PacketMeta* meta = MetaOf(*packet);
  // Padding is not queued again: its cost is refunded and the packet is destroyed here, with
  // consumed still set so that no drop is reported.
  if (write.emission.kind == 2) {
    pacer_->RefundPacketDebt(packet.get());
  } else {
    // The packet is waiting again, so a later drop must be reported and its repair must be open to
    // retirement once more.
    meta->consumed = false;
    if (meta->repair) meta->repair->emitted = false;
    pacer_->ReturnUnsentPacket(std::move(packet));
  }
  // This invalidates the iterator, so a caller looping over pending_ must step to the next entry
  // beforehand.
  pending_.erase(it);
}

void Session::DropStaleEmissionRecords() {
  std::erase_if(emissions_, [this](const Emission& e) { return !pending_.contains(e.emission_id); });
}

void Session::AbortProbeEmissions(int32_t cluster_id) {
  pacer_->prober().RemoveProbeCluster(cluster_id);
  PurgeOrphanPadding(cluster_id);
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    // A started write cannot be recalled; it stays and keeps the probe from closing.
    if (it->second.emission.info.probe_cluster_id == cluster_id && !it->second.write_started) ReturnEmission(it);
    it = next;
  }
  DropStaleEmissionRecords();
}

void Session::PurgeOrphanPadding(int32_t cluster_id) {
  // Takes just the cluster's padding; media queued during the probe stays and is sent normally.
  auto removed = pacer_->RemovePacketsIf([cluster_id](const RtpPacketToSend& packet) {
    const PacketMeta* meta = MetaOf(packet);
    return meta != nullptr && meta->kind == 2 && meta->probe_cluster_id == cluster_id;
  });
  // Withdrawn on purpose, so the metadata must not report these as queue drops.
  for (auto& packet : removed) MetaOf(*packet)->consumed = true;
}

void Session::RetirePadding(int64_t permit_id, const char* reason) {
  if (!permit_ || permit_->id != permit_id) return;
  if (permit_->purpose3 && pacer_) pacer_->keepalive_requested = false;
  // A second call for the same permit adds no event but still sweeps the queue and the pending
  // writes.
  if (!permit_->retired) {
    padding_events_.push_back({.id = permit_id, .state = reason, .at_us = now_us()});
    permit_->retired = true;
  }
  auto removed = pacer_->RemovePacketsIf([permit_id](const RtpPacketToSend& packet) {
    const PacketMeta* meta = MetaOf(packet);
    return meta != nullptr && meta->permit_id == permit_id;
  });
  for (auto& packet : removed) MetaOf(*packet)->consumed = true;
  bool started_remains = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    if (it->second.emission.permit_id == permit_id) {
      // The permit outlives its retirement while a started write refers to it, so that
      // FinishPadding can still find it by id.
      if (it->second.write_started) {
        started_remains = true;
      } else {
        RememberReturned(it->first);
        pacer_->RefundPacketDebt(it->second.packet.get());
        pending_.erase(it);
      }
    }
    it = next;
  }
  DropStaleEmissionRecords();
  if (!started_remains) permit_.reset();
}

void Session::FinishPadding(int64_t permit_id, bool success) {
  if (!permit_ || permit_->id != permit_id) return;
  if (permit_->purpose3 && pacer_) pacer_->keepalive_requested = false;
  // A retired permit has already reported why it ended, so its late completion is not announced.
  if (!permit_->retired)
    padding_events_.push_back({.id = permit_id, .state = success ? "complete" : "failed", .at_us = now_us()});
  permit_.reset();
}

void Session::SetRecoveryPaddingBlocked(bool blocked) {
  if (blocked == recovery_padding_blocked_) return;
  recovery_padding_blocked_ = blocked;
  // Applied at once rather than with the next controller update, which might come much later.
  SetPacerRates();
}

void Session::RetireRepair(const std::shared_ptr<RepairAttempt>& attempt, const char* reason, int64_t ip_bytes,
                           int32_t cluster_id) {
  // An attempt that was emitted is not an unsent loss, and one already retired must not be listed
  // twice.
  if (!attempt || attempt->emitted || attempt->retired) return;
  attempt->retired = true;
  retired_repairs_.push_back(
      {.attempt = *attempt, .at_us = now_us(), .ip_bytes = ip_bytes, .reason = reason, .cluster = cluster_id});
  active_repairs_.erase(attempt->packet_id);
}

void Session::RetireQueued() {
  const int64_t now = now_us();
  auto removed = pacer_->RemovePacketsIf([now](const RtpPacketToSend& packet) {
    const PacketMeta* meta = MetaOf(packet);
    if (meta == nullptr) return false;
    // The same test as in SendPacket, made early so that dead repairs do not take up queue space
    // until their turn.
    if (meta->repair && (meta->repair->cancel_requested || meta->repair->original_expiry_us <= now)) return true;
    return meta->kind == 3 && meta->fec_expiry_us >= 0 && meta->fec_expiry_us <= now;
  });
  for (auto& packet : removed) {
    PacketMeta* meta = MetaOf(*packet);
    meta->consumed = true;
    discards_.push_back({.packet_id = meta->packet_id, .ip_size = meta->ip_size, .kind = meta->kind});
    if (meta->repair) {
      // When a repair is both cancelled and expired, the deadline is the reason given. The byte
      // count is 0 and the cluster -1 because the pacer had not released the packet.
      RetireRepair(meta->repair, meta->repair->original_expiry_us > now ? "cancel-requested" : "deadline-expired", 0,
                   -1);
    }
  }
}

bool Session::TemplateOriginalRetained(const PaddingTemplate& padding_template) const {
  const auto it = retained_.find(padding_template.original_id);
  // An id that is gone, or that now belongs to another SSRC or sequence number, makes the template
  // unusable.
  return it != retained_.end() && it->second.ssrc == padding_template.media_ssrc &&
         it->second.sequence == padding_template.original_sequence;
}

}  // namespace tavric_googcc
