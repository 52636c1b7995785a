#include "platform/webrtc/media/stages.h"

#include <algorithm>
#include <limits>

#include "platform/runtime/time.h"

namespace platform::webrtc::media {
namespace {

class StampingWriter final : public RtpWriter {
 public:
  StampingWriter(std::uint8_t id, std::atomic<std::uint16_t>* counter, std::shared_ptr<const void> keep,
                 std::shared_ptr<RtpWriter> next)
      : id_(id), counter_(counter), keep_(std::move(keep)), next_(std::move(next)) {}
  runtime::Task<Result<std::size_t>> write(rtp::Packet packet) override {
    std::uint16_t seq = counter_->fetch_add(1, std::memory_order_relaxed);
    std::uint8_t be[2] = {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    if (auto r = packet.header.set_extension(id_, be); !r) co_return std::unexpected(r.error());
    co_return co_await next_->write(std::move(packet));
  }

 private:
  std::uint8_t id_;
  std::atomic<std::uint16_t>* counter_;  // the stage's, kept alive by keep_
  std::shared_ptr<const void> keep_;
  std::shared_ptr<RtpWriter> next_;
};

class SendTimeWriter final : public RtpWriter {
 public:
  SendTimeWriter(std::uint8_t id, std::shared_ptr<const void> keep, std::shared_ptr<RtpWriter> next)
      : id_(id), keep_(std::move(keep)), next_(std::move(next)) {}
  runtime::Task<Result<std::size_t>> write(rtp::Packet packet) override {
    std::uint32_t t = AbsSendTimeStage::stamp(runtime::now());
    std::uint8_t be[3] = {static_cast<std::uint8_t>(t >> 16), static_cast<std::uint8_t>(t >> 8),
                          static_cast<std::uint8_t>(t)};
    if (auto r = packet.header.set_extension(id_, be); !r) co_return std::unexpected(r.error());
    co_return co_await next_->write(std::move(packet));
  }

 private:
  std::uint8_t id_;
  std::shared_ptr<const void> keep_;
  std::shared_ptr<RtpWriter> next_;
};

class CountingWriter final : public RtpWriter {
 public:
  CountingWriter(SenderReportStage* stage, std::shared_ptr<const void> keep, std::uint32_t ssrc,
                 std::shared_ptr<RtpWriter> next)
      : stage_(stage), keep_(std::move(keep)), ssrc_(ssrc), next_(std::move(next)) {}
  runtime::Task<Result<std::size_t>> write(rtp::Packet packet) override {
    rtp::Packet copy_for_count;
    copy_for_count.header.timestamp = packet.header.timestamp;
    copy_for_count.payload = packet.payload;
    auto r = co_await next_->write(std::move(packet));
    if (r) stage_->count(ssrc_, copy_for_count);
    co_return r;
  }

 private:
  SenderReportStage* stage_;  // kept alive by keep_
  std::shared_ptr<const void> keep_;
  std::uint32_t ssrc_;
  std::shared_ptr<RtpWriter> next_;
};

}  // namespace

std::optional<std::uint16_t> StreamInfo::extension_id(std::string_view uri) const {
  for (const auto& e : extensions)
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

std::shared_ptr<RtpWriter> StageRegistry::bind_local_stream(const StreamInfo& info,
                                                            std::shared_ptr<RtpWriter> physical) const {
  for (const auto& s : stages_) physical = s->bind_local_stream(info, std::move(physical));
  return physical;
}
void StageRegistry::unbind_local_stream(const StreamInfo& info) const {
  for (const auto& s : stages_) s->unbind_local_stream(info);
}
void StageRegistry::bind_remote_stream(const StreamInfo& info) const {
  for (const auto& s : stages_) s->bind_remote_stream(info);
}
void StageRegistry::unbind_remote_stream(const StreamInfo& info) const {
  for (const auto& s : stages_) s->unbind_remote_stream(info);
}
std::shared_ptr<RtcpWriter> StageRegistry::bind_rtcp_writer(std::shared_ptr<RtcpWriter> physical) const {
  for (const auto& s : stages_) physical = s->bind_rtcp_writer(std::move(physical));
  return physical;
}
void StageRegistry::on_remote_rtp(const rtp::Packet& packet, runtime::Instant arrival) const {
  for (const auto& s : stages_) s->on_remote_rtp(packet, arrival);
}
void StageRegistry::on_rtcp(const std::vector<rtcp::Packet>& compound, runtime::Instant arrival) const {
  for (const auto& s : stages_) s->on_rtcp(compound, arrival);
}
void StageRegistry::close() const {
  for (const auto& s : stages_) s->close();
}

std::shared_ptr<RtpWriter> TransportWideSequenceStage::bind_local_stream(const StreamInfo& info,
                                                                         std::shared_ptr<RtpWriter> next) {
  auto id = info.extension_id(kTransportWideCcUri);
  if (!id || *id == 0 || *id > 255) return next;
  // A stage not owned by a shared pointer must outlive its writers itself.
  return std::make_shared<StampingWriter>(static_cast<std::uint8_t>(*id), &next_, weak_from_this().lock(),
                                          std::move(next));
}

std::shared_ptr<RtpWriter> AbsSendTimeStage::bind_local_stream(const StreamInfo& info,
                                                               std::shared_ptr<RtpWriter> next) {
  auto id = info.extension_id(kAbsSendTimeUri);
  if (!id || *id == 0 || *id > 255) return next;
  return std::make_shared<SendTimeWriter>(static_cast<std::uint8_t>(*id), weak_from_this().lock(), std::move(next));
}

std::uint32_t AbsSendTimeStage::stamp(runtime::Instant at) {
  // ns * 2^18 / 10^9 without overflow: whole seconds (floored, so an
  // epoch after the instant still counts up) and the rest apart.
  const auto since = at.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto rest = static_cast<std::uint64_t>(std::chrono::nanoseconds(since - secs).count());
  return static_cast<std::uint32_t>(((static_cast<std::uint64_t>(secs.count()) << 18) + (rest << 18) / 1'000'000'000) &
                                    0xFFFFFF);
}

void TransportFeedbackStage::bind_remote_stream(const StreamInfo& info) {
  auto id = info.extension_id(kTransportWideCcUri);
  if (!id || *id == 0 || *id > 255) return;
  std::lock_guard lock(mu_);
  ids_[info.ssrc] = *id;
}

void TransportFeedbackStage::unbind_remote_stream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  ids_.erase(info.ssrc);
}

void TransportFeedbackStage::on_remote_rtp(const rtp::Packet& packet, runtime::Instant arrival) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(packet.header.ssrc);
  if (it == ids_.end()) return;
  auto v = packet.header.get_extension(static_cast<std::uint8_t>(it->second));
  if (!v || v->size() != 2) return;
  auto seq = static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]);
  std::int64_t unwrapped = seq;
  if (last_seq_) {
    auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*last_seq_)));
    unwrapped = *last_seq_ + diff;
  }
  if (!last_seq_ || unwrapped > *last_seq_) last_seq_ = unwrapped;
  // One that comes after its number was reported (as lost) stays lost.
  if (reported_up_to_ && unwrapped <= *reported_up_to_) return;
  if (media_ssrc_ == 0) media_ssrc_ = packet.header.ssrc;
  arrivals_.emplace(unwrapped, arrival);  // a duplicate keeps its first arrival
  if (!epoch_) epoch_ = arrival;
}

std::vector<rtcp::TransportFeedback> TransportFeedbackStage::take() {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  std::lock_guard lock(mu_);
  std::vector<rtcp::TransportFeedback> out;
  // Bounded messages; what does not fit goes in the next one.
  constexpr std::size_t kMaxStatuses = 4096;
  while (!arrivals_.empty()) {
    auto first = arrivals_.begin();
    rtcp::TransportFeedback fb{.sender_ssrc = sender_ssrc_, .media_ssrc = media_ssrc_};
    fb.base_sequence = static_cast<std::uint16_t>(first->first);
    auto since_epoch = duration_cast<microseconds>(first->second - *epoch_).count();
    std::int64_t ref = since_epoch / 64000;
    fb.reference_time = static_cast<std::int32_t>(ref & 0x7FFFFF);
    fb.feedback_count = feedback_count_++;
    std::int64_t prev_us = ref * 64000;  // the receiver's clock, in steps it can rebuild
    std::int64_t seq = first->first;
    auto it = first;
    while (it != arrivals_.end() && fb.statuses.size() < kMaxStatuses) {
      if (it->first != seq) {
        fb.statuses.push_back(rtcp::PacketStatus::not_received);
        ++seq;
        continue;
      }
      std::int64_t at_us = duration_cast<microseconds>(it->second - *epoch_).count();
      std::int64_t units = (at_us - prev_us) / 250;
      if (units < std::numeric_limits<std::int16_t>::min() || units > std::numeric_limits<std::int16_t>::max())
        break;  // too far from the one before: the next message starts here
      fb.statuses.push_back(units >= 0 && units <= 255 ? rtcp::PacketStatus::small_delta
                                                       : rtcp::PacketStatus::large_delta);
      fb.deltas.push_back(static_cast<std::int16_t>(units));
      prev_us += units * 250;
      ++seq;
      ++it;
    }
    // A message never ends in losses: the packets after them tell of them.
    while (!fb.statuses.empty() && fb.statuses.back() == rtcp::PacketStatus::not_received) fb.statuses.pop_back();
    reported_up_to_ = std::prev(it)->first;
    arrivals_.erase(arrivals_.begin(), it);
    out.push_back(std::move(fb));
  }
  return out;
}

runtime::Task<void> TransportFeedbackStage::run(std::shared_ptr<TransportFeedbackStage> stage,
                                                std::shared_ptr<RtcpWriter> writer) {
  auto iv = runtime::interval(stage->interval_, runtime::MissedTick::skip);
  co_await iv.tick();  // the first is at once
  for (;;) {
    co_await iv.tick();
    for (auto& fb : stage->take()) {
      std::vector<rtcp::Packet> compound;
      compound.emplace_back(std::move(fb));
      (void)co_await writer->write(std::move(compound));
    }
  }
}

std::shared_ptr<RtpWriter> SenderReportStage::bind_local_stream(const StreamInfo& info,
                                                                std::shared_ptr<RtpWriter> next) {
  {
    std::lock_guard lock(mu_);
    streams_[info.ssrc] = Counts{.clock_rate = info.clock_rate};
  }
  return std::make_shared<CountingWriter>(this, weak_from_this().lock(), info.ssrc, std::move(next));
}

void SenderReportStage::unbind_local_stream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

void SenderReportStage::count(std::uint32_t ssrc, const rtp::Packet& packet) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return;
  Counts& c = it->second;
  c.packets += 1;  // RFC 3550 §6.4.1: these wrap
  c.octets += static_cast<std::uint32_t>(packet.payload_view().size());
  c.last_rtp_time = packet.header.timestamp;
  c.last_sent = runtime::now();
}

std::vector<rtcp::SenderReport> SenderReportStage::reports(std::uint64_t ntp_time, runtime::Instant now) {
  std::lock_guard lock(mu_);
  std::vector<rtcp::SenderReport> out;
  for (const auto& [ssrc, c] : streams_) {
    if (!c.last_rtp_time) continue;
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - c.last_sent).count();
    auto ticks = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) * c.clock_rate / 1000000;
    out.push_back({.ssrc = ssrc,
                   .ntp_time = ntp_time,
                   .rtp_time = static_cast<std::uint32_t>(*c.last_rtp_time + ticks),
                   .packet_count = c.packets,
                   .octet_count = c.octets});
  }
  return out;
}

void ReceiverReportStage::bind_remote_stream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  sources_[info.ssrc] = Source{.clock_rate = info.clock_rate};
}

void ReceiverReportStage::unbind_remote_stream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  sources_.erase(info.ssrc);
}

void ReceiverReportStage::on_remote_rtp(const rtp::Packet& packet, runtime::Instant arrival) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(packet.header.ssrc);
  if (it == sources_.end()) return;
  Source& s = it->second;
  std::uint16_t seq = packet.header.sequence_number;
  if (!s.heard) {
    s.heard = true;
    s.base_seq = seq;
    s.max_seq = seq;
  } else {
    auto delta = static_cast<std::uint16_t>(seq - s.max_seq);
    if (delta != 0 && delta < 0x8000) {  // ahead (RFC 3550 A.1 without its probation)
      if (seq < s.max_seq) s.cycles += 1;
      s.max_seq = seq;
    }
  }
  s.received += 1;
  if (s.clock_rate != 0) {
    // Transit in timestamp units; D is its change (RFC 3550 A.8).
    auto at = std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
    std::int64_t arrival_ts = at * static_cast<std::int64_t>(s.clock_rate) / 1000000;
    std::int64_t transit = arrival_ts - static_cast<std::int64_t>(packet.header.timestamp);
    if (s.last_transit) {
      std::int64_t d = transit - *s.last_transit;
      // The timestamp is 32-bit: a wrap between the two makes d huge; skip it.
      if (d > -(std::int64_t{1} << 31) && d < (std::int64_t{1} << 31))
        s.jitter += (static_cast<double>(d < 0 ? -d : d) - s.jitter) / 16.0;
    }
    s.last_transit = transit;
  }
}

void ReceiverReportStage::on_rtcp(const std::vector<rtcp::Packet>& compound, runtime::Instant arrival) {
  std::lock_guard lock(mu_);
  for (const auto& p : compound) {
    const auto* sr = std::get_if<rtcp::SenderReport>(&p);
    if (sr == nullptr) continue;
    auto it = sources_.find(sr->ssrc);
    if (it == sources_.end()) continue;
    it->second.last_sr = static_cast<std::uint32_t>(sr->ntp_time >> 16);
    it->second.last_sr_at = arrival;
  }
}

std::vector<rtcp::ReportBlock> ReceiverReportStage::reports(runtime::Instant now) {
  std::lock_guard lock(mu_);
  std::vector<rtcp::ReportBlock> out;
  for (auto& [ssrc, s] : sources_) {
    if (!s.heard) continue;
    std::uint64_t extended_max = (static_cast<std::uint64_t>(s.cycles) << 16) | s.max_seq;
    std::uint64_t expected = extended_max - s.base_seq + 1;
    std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(s.received);
    // 24-bit signed, clamped (RFC 3550 A.3).
    std::int32_t cumulative = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
    std::uint64_t expected_interval = expected - s.expected_prior;
    std::uint64_t received_interval = s.received - s.received_prior;
    s.expected_prior = expected;
    s.received_prior = s.received;
    std::uint8_t fraction = 0;
    if (expected_interval != 0 && received_interval < expected_interval)
      fraction = static_cast<std::uint8_t>(((expected_interval - received_interval) << 8) / expected_interval);
    std::uint32_t dlsr = 0;
    if (s.last_sr_at) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *s.last_sr_at).count();
      dlsr = static_cast<std::uint32_t>(std::max<std::int64_t>(us, 0) * 65536 / 1000000);
    }
    out.push_back({.ssrc = ssrc,
                   .fraction_lost = fraction,
                   .cumulative_lost = cumulative,
                   .extended_highest_sequence = static_cast<std::uint32_t>(extended_max),
                   .jitter = static_cast<std::uint32_t>(s.jitter),
                   .last_sender_report = s.last_sr_at ? s.last_sr : 0,
                   .delay_since_last_sender_report = dlsr});
  }
  return out;
}

DefaultStages register_default_stages(StageRegistry& registry, std::uint32_t sender_ssrc) {
  DefaultStages d{std::make_shared<AbsSendTimeStage>(), std::make_shared<SenderReportStage>(),
                  std::make_shared<ReceiverReportStage>(), std::make_shared<TransportWideSequenceStage>(),
                  std::make_shared<TransportFeedbackStage>(sender_ssrc)};
  registry.add(d.abs_send_time);
  registry.add(d.sender_reports);
  registry.add(d.receiver_reports);
  registry.add(d.sequence);
  registry.add(d.feedback);
  return d;
}

}  // namespace platform::webrtc::media
