// The send ledger of one native session: every physical RTP write that
// carries a transport-wide sequence number is recorded under that number, and
// the viewer's transport-wide feedback is matched against the records. The
// matches confirm repairs (events the pump drains), tally a bandwidth probe
// until it is fully acknowledged, sample the repair round trip, fill the
// session's DeliveryWindow and count losses and deliveries.
//
// The book also keeps the session's repair credit (absent until frame
// protection funds it) and the shared handle that a codec reservation hands
// to the native policy. SendBookCell keeps it behind one mutex; every
// operation runs with that lock held, and takes the caller's clock reading.
//
//   auto locked = cell->lock();
//   auto ordinal = locked.book.sent(now, twcc_seq, PhysicalClass::Original, false, rtp_bytes);
//   locked.book.observe(feedback, arrived_at, window);
//   for (auto& e : locked.book.drain_repair_events(now)) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/policy/native_fec/repair_rtt.h"
#include "host/policy/native_fec/session_credit.h"
#include "host/policy/native_rtp_feedback/delivery_window.h"
#include "host/policy/native_rtp_feedback/replay_log.h"
#include "platform/runtime/notify.h"

namespace platform::webrtc::rtcp {
struct TransportFeedback;
}

namespace tavric_host::native_rtp_feedback {

enum class PhysicalClass : std::uint8_t { Original = 0, Rtx = 1, Fec = 2, Filler = 3, Audio = 4 };
std::string_view name_of(PhysicalClass c) noexcept;

// The repair a physical packet carries, as the pump's repair obligations
// assign it.
struct RepairIdentity {
  std::uint64_t obligation = 0;
  std::uint64_t source = 0;
  std::uint32_t attempt = 0;
  std::uint16_t osn = 0;  // RTP sequence number of the original repaired
  PhysicalClass klass = PhysicalClass::Original;
  friend bool operator==(const RepairIdentity&, const RepairIdentity&) = default;
};

struct Sent {
  Instant sent_at{};
  struct Repair {
    RepairIdentity identity;
    std::uint16_t physical_seq = 0;
  };
  std::optional<Repair> repair;
  std::uint64_t ordinal = 0;
  std::uint64_t network_bytes = 0;
  std::uint64_t payload_bytes = 0;  // 0 until the write has completed
  std::uint32_t cost_probe = 0;
  std::uint32_t cost_booked_to = 0;
  std::uint32_t probe = 0;
  std::uint32_t probe_rate_bps = 0;
  bool filler = false;
  PhysicalClass klass = PhysicalClass::Original;
};

struct RepairPacketRegistration {
  bool has_timestamp = false;
  std::uint32_t timestamp = 0;
  Instant registered_at{};
  RepairIdentity identity;
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  PhysicalClass klass = PhysicalClass::Original;
};

struct RepairFeedbackEvent {
  Instant observed_at{};
  std::uint64_t obligation = 0;
  std::uint64_t source = 0;
  std::uint32_t attempt = 0;
  std::uint16_t osn = 0;
  PhysicalClass klass = PhysicalClass::Original;
  std::uint16_t transport_seq = 0;
  std::uint16_t physical_seq = 0;
  bool received = false;
  friend bool operator==(const RepairFeedbackEvent&, const RepairFeedbackEvent&) = default;
};

// A repair packet that feedback reported as not received.
struct NegativeRepairFeedback {
  Instant sent_at{};
  RepairIdentity identity;
  std::uint16_t transport_seq = 0;
  std::uint16_t physical_seq = 0;
};

// A copy of one original RTP packet with the stream's negotiated header
// extensions (id, URI).
struct CanonicalOriginal {
  std::vector<std::uint8_t> packet;
  std::vector<std::pair<std::uint8_t, std::string>> extensions;
};

// The probe whose packets are being written.
struct ProbeTally {
  std::optional<Instant> last_sent_at;
  std::optional<Instant> last_covered_sent_at;
  std::optional<Instant> last_covered_at;
  std::uint64_t sent_packets = 0, sent_bytes = 0;
  std::uint64_t booked_bytes = 0;
  std::uint64_t covered_packets = 0;
  std::uint64_t max_packet_bytes = 0;
  std::uint32_t probe_id = 0;  // 0 = no tally
  std::uint32_t rate_bps = 0;

  // How long after its last packet a probe's final filler may still follow:
  // 20 ms at rate 0, else max(bytes × 8 / rate + 2 ms, 20 ms).
  static Duration tail_interval(std::uint64_t bytes, std::uint32_t rate_bps);
};

// The capture of one original packet of a protected frame: armed by
// `begin_capture`, holding a copy after the first matching original.
struct OriginalCapture {
  std::optional<CanonicalOriginal> original;
};

struct SendCounters {
  std::uint64_t feedback_accepted = 0, feedback_duplicate = 0, feedback_stale = 0, feedback_malformed = 0;
  std::uint64_t reports_unmatched = 0, reports_late = 0;
  std::uint64_t repair_events_dropped = 0, registrations_refused = 0;
  std::uint64_t lost_filler = 0;
  friend bool operator==(const SendCounters&, const SendCounters&) = default;
};

struct FillerTally {
  std::uint64_t packets = 0, bytes = 0;
  friend bool operator==(const FillerTally&, const FillerTally&) = default;
};

// What the pump's repair and padding paths set under the book's lock around
// one write.
struct WriteContext {
  PhysicalClass klass = PhysicalClass::Original;
  bool filler = false;
  bool retransmission = false;
  std::uint32_t filler_cost_probe = 0;
};

// What one physical write did, as its writer saw it.
struct WriteOutcome {
  PhysicalClass klass = PhysicalClass::Original;
  std::uint64_t rtp_bytes = 0;      // the marshalled RTP packet
  std::uint64_t payload_bytes = 0;  // its RTP payload
  std::uint64_t written = 0;        // bytes the transport took (after SRTP), above 0
};

// What a codec reservation passes on to the policy.
struct SendBookShared {};

class SendBook {
 public:
  static constexpr std::size_t kSendOrderLimit = 8192;
  static constexpr Duration kRecordLife = std::chrono::seconds(3);
  static constexpr Duration kLateReport = std::chrono::seconds(2);
  static constexpr std::size_t kRegistrationLimit = 16;
  static constexpr std::size_t kEventLimit = 1024;
  static constexpr std::size_t kNegativeLimit = 1024;
  static constexpr std::uint32_t kInitialEfficiencyPpm = 949'367;  // 1200 payload bytes in 1264

  // An empty book; with TAVRIC_NATIVE_REPLAY_DIAG set it opens a replay log.
  SendBook();
  explicit SendBook(Instant now);
  ~SendBook();
  SendBook(const SendBook&) = delete;
  SendBook& operator=(const SendBook&) = delete;

  // Absent until the frame protection funds it.
  std::optional<native_fec::SessionCredit> credit;
  std::shared_ptr<SendBookShared> shared = std::make_shared<SendBookShared>();
  native_fec::RepairRtt repair_rtt;
  WriteContext write;
  std::uint64_t header_bytes = 20;
  std::uint64_t header_floor = 0;
  std::uint64_t srtp_bytes = 16;
  std::uint64_t transport_bytes = 28;
  // The transport part of what the congestion controller prices every
  // packet of this session with, fixed by its first paced packet: the
  // controller holds one overhead per session, so a later change of the
  // selected pair is measured here but never reaches its prices. (The SRTP
  // part follows its measurement, which the root settles before the first
  // packet.)
  std::optional<std::uint64_t> priced_transport;
  std::uint64_t session_overhead() { return srtp_bytes + priced_transport_bytes(); }
  // The transport part of those prices, fixed here if it is not yet: what a
  // paced write's completion adds to the bytes the transport took, whatever
  // route the packet went out on.
  std::uint64_t priced_transport_bytes() {
    if (!priced_transport) priced_transport = transport_bytes;
    return *priced_transport;
  }
  // The transport overhead of a newly selected pair; logs "native route
  // overhead changed" once per change while the priced transport is fixed.
  void set_transport_bytes(std::uint64_t bytes);
  std::shared_ptr<platform::runtime::Notify> repair_wakeup = std::make_shared<platform::runtime::Notify>();

  // Records one write; its send ordinal.
  std::uint64_t sent(Instant now, std::uint16_t twcc_seq, PhysicalClass klass, bool filler, std::uint64_t rtp_bytes);
  // Undoes the record of a write that did not reach the transport.
  void failed_write(std::uint16_t twcc_seq);
  // Completes the record of a write the transport took: the SRTP overhead it
  // shows, its payload, the header and efficiency figures, the class bytes
  // and, for a retransmission, the repair credit.
  void completed_write(Instant now, std::uint16_t twcc_seq, const WriteOutcome& outcome);
  // The key of the armed (or holding) capture, if any.
  std::optional<std::uint64_t> capture_key() const noexcept {
    return capture_ ? std::optional<std::uint64_t>(capture_key_) : std::nullopt;
  }
  // An original written while the capture armed under `key` was: the first
  // one of the armed SSRC and timestamp is kept (`copy` makes it), a second
  // one empties the capture.
  void offer_original(std::uint64_t key, std::uint32_t ssrc, std::uint32_t timestamp,
                      const std::function<CanonicalOriginal()>& copy);

  bool register_repair_packet(Instant now, PhysicalClass klass, std::uint16_t seq, std::uint32_t ssrc,
                              std::optional<std::uint32_t> timestamp, const RepairIdentity& identity);
  void cancel_repair_packet(PhysicalClass klass, std::uint16_t seq, std::uint32_t ssrc,
                            std::optional<std::uint32_t> timestamp, const RepairIdentity& identity);
  void bind_repair_packet(Instant now, std::uint16_t twcc_seq, PhysicalClass klass, std::uint32_t ssrc,
                          std::uint16_t seq, std::uint32_t timestamp);

  void push_repair_event(const RepairFeedbackEvent& event);
  std::vector<RepairFeedbackEvent> drain_repair_events(Instant now);
  bool has_due_repair_event(const RepairIdentity& identity, Instant now) const;

  // Arms the capture of one original packet of a protected frame.
  void begin_capture(std::uint64_t key, std::uint32_t ssrc, std::uint32_t rtp_timestamp);

  // Applies one transport-wide feedback packet that arrived at `arrived_at`.
  void observe(const platform::webrtc::rtcp::TransportFeedback& feedback, Instant arrived_at, DeliveryWindow& window);

  // Whether every write at least `min_age` old has been covered by feedback.
  bool caught_up(Instant now, Duration min_age) const;

  // The probe window the RTP controller publishes.
  struct ProbeWindow {
    Instant start{}, end{};
    std::uint32_t id = 0, rate_bps = 0;
  };
  void set_probe_window(Instant start, Instant end, std::uint32_t probe_id, std::uint32_t rate_bps);
  void clear_probe_window();
  // Clears the window only while it is still window `probe_id`: a newer
  // record published meanwhile stays.
  void clear_probe_window_if(std::uint32_t probe_id);
  const std::optional<ProbeWindow>& probe_window() const noexcept { return probe_window_; }
  // The published probe window's id; none without one.
  std::optional<std::uint32_t> probe_window_id() const noexcept {
    return probe_window_ ? std::optional<std::uint32_t>(probe_window_->id) : std::nullopt;
  }

  const Sent* record(std::uint16_t twcc_seq) const;
  Sent* record(std::uint16_t twcc_seq);
  std::size_t records() const noexcept { return records_.size(); }
  const ProbeTally& tally() const noexcept { return tally_; }
  const SendCounters& counters() const noexcept { return counters_; }
  const FillerTally& filler_written() const noexcept { return filler_written_; }
  const FillerTally& filler_delivered() const noexcept { return filler_delivered_; }
  std::uint64_t delivered_original_payload() const noexcept { return delivered_original_payload_; }
  std::size_t registrations() const noexcept { return registrations_.size(); }
  std::size_t negatives() const noexcept { return negatives_.size(); }
  std::uint64_t class_bytes(PhysicalClass c) const noexcept;
  void add_class_bytes(PhysicalClass c, std::uint64_t bytes) noexcept;
  const std::shared_ptr<std::atomic<std::uint32_t>>& efficiency_ppm() const noexcept { return efficiency_ppm_; }
  const std::optional<OriginalCapture>& capture() const noexcept { return capture_; }
  std::optional<OriginalCapture>& capture() noexcept { return capture_; }
  NativeReplayLog* replay() noexcept { return replay_ ? &*replay_ : nullptr; }

 private:
  struct FeedbackOrder {
    bool has_last = false;
    std::uint8_t last_count = 0;
    std::int32_t last_reference = 0;  // 24 bits
    std::int64_t last_base_us = 0;
    std::uint64_t seen = 0;  // bit 0 = the newest count; only these 64 decide
    Instant newest_at{};
  };
  struct Accepted {
    bool newest = false;
    std::int64_t base_us = 0;
  };

  void charge_probe(Instant now, bool filler, std::uint64_t bytes, Sent& record);
  void evict(Instant now);
  void drop_old_registrations(Instant now);
  std::optional<Accepted> order_check(const platform::webrtc::rtcp::TransportFeedback& feedback, Instant arrived_at);
  void match_report(std::uint16_t seq, bool received, std::int64_t arrival_us, bool newest, Instant arrived_at,
                    DeliveryWindow& window);
  void record_feedback(const platform::webrtc::rtcp::TransportFeedback& feedback, Instant arrived_at);
  bool tail_filler_excused(Duration tail, std::size_t& outstanding) const;

  std::unordered_map<std::uint16_t, Sent> records_;
  std::deque<std::pair<std::uint16_t, Instant>> send_order_;
  std::deque<RepairPacketRegistration> registrations_;
  std::deque<RepairFeedbackEvent> events_;
  std::deque<NegativeRepairFeedback> negatives_;
  std::optional<ProbeWindow> probe_window_;
  ProbeTally tally_;
  FeedbackOrder order_;
  SendCounters counters_;
  FillerTally filler_written_, filler_delivered_;
  std::uint64_t delivered_original_payload_ = 0;
  std::uint64_t class_bytes_[4] = {0, 0, 0, 0};
  double efficiency_payload_ = 0, efficiency_network_ = 0;  // decaying sums
  std::uint64_t ordinal_ = 0;
  std::shared_ptr<std::atomic<std::uint32_t>> efficiency_ppm_ =
      std::make_shared<std::atomic<std::uint32_t>>(kInitialEfficiencyPpm);
  std::uint64_t capture_key_ = 0;
  std::uint32_t capture_ssrc_ = 0, capture_timestamp_ = 0;
  std::optional<OriginalCapture> capture_;
  std::optional<NativeReplayLog> replay_;
};

// The book behind its own mutex, shared by the pacer, the pump and the
// session's statistics.
class SendBookCell {
 public:
  struct Locked {
    std::unique_lock<std::mutex> guard;
    SendBook& book;
  };
  Locked lock() { return Locked{std::unique_lock(mutex_), book_}; }

 private:
  std::mutex mutex_;
  SendBook book_;
};

}  // namespace tavric_host::native_rtp_feedback
