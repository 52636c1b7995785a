/*
 * Binds one peer connection to the lanes of a host session. build registers the handlers,
 * Rules::on_channel sorts each channel the viewer opens, and oneshot senders carry the accepted
 * ones to accept_bi, accept_control and unreliable_rx. Messages wait in bounded queues between the
 * connection's callbacks and the session's readers. A broken rule first fires ClosedSignal, which
 * keeps one reason, and then starts closing the connection. Admission and feedback are tied
 * together afterwards by the bind methods. Callbacks hold weak pointers or small shared flags
 * rather than the carrier, so the handlers do not keep it alive.
 */
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "host/carriers/carrier_web_dc/dc_lane_channel.h"
#include "host/carriers/carrier_web_dc/physical_cost.h"
#include "host/policy/native_feedback_diag/native_feedback_diag.h"
#include "host/viewer_feedback/dc_capacity/source_geometry.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::carrier_web_dc {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace dc = platform::webrtc::datachannel;
namespace pcn = platform::webrtc::peer_connection;
using carrier::LaneIoError;
using carrier::LanePriority;

namespace {

constexpr std::string_view kTarget = "webrtc";

// The one viewer channel whose messages the feedback timing trace follows.
constexpr std::string_view kFeedbackLabel = "feedback";

// On a runtime this is the runtime's clock, which under virtual time differs from the steady
// clock; a callback running outside any runtime falls back to the steady clock.
platform::runtime::Instant trace_now() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

// One stage of a traced message; nothing for one the trace does not follow.
void trace_stage(std::string_view stage, const std::optional<native_feedback_diag::Message>& traced,
                 std::uint64_t owner) {
  // The clock is read only for a traced message, so the others cost a single test here.
  if (traced) native_feedback_diag::record(stage, *traced, owner, trace_now());
}

// Only the exact text "0" turns it off: an unset variable leaves it on, and so does a value such
// as "false" or "00".
bool partial_enabled() {
  auto v = platform::env::read("TAVRIC_RTC_PARTIAL");
  return !(v.text() && *v.text() == "0");
}

// The admission's view of the association: its snapshot through the
// connection's SCTP transport, its accounting into the carrier's slot.
class LinkPort final : public AssociationPort {
 public:
  LinkPort(std::weak_ptr<PeerLink> pc, std::shared_ptr<custody::AccountingSlot> slot)
      : pc_(std::move(pc)), slot_(std::move(slot)) {}
  std::optional<OutboundSnapshot> outbound_queue_snapshot() const override {
    // The strong pointer lasts for this call only. Once the connection is gone the answer is
    // empty, which a caller must tell apart from a snapshot of an empty queue.
    auto pc = pc_.lock();
    if (!pc) return std::nullopt;
    return pc->outbound_queue_snapshot();
  }
  void set_physical_accounting(custody::PhysicalAccounting accounting) override { slot_->set(std::move(accounting)); }

 private:
  std::weak_ptr<PeerLink> pc_;
  std::shared_ptr<custody::AccountingSlot> slot_;
};

// The admission's way to the session's feedback hub. The hub is held weakly and locked afresh in
// each call, so a port that outlives its hub answers neutrally: no rates, session value 0, an
// empty probe id, and notes dropped.
class SessionFeedbackPort final : public AdmissionFeedback {
 public:
  explicit SessionFeedbackPort(std::weak_ptr<feedback::SessionFeedback> hub) : hub_(std::move(hub)) {}
  bool alive() override { return !hub_.expired(); }
  std::vector<LaneRate> live_lane_rates() override {
    std::vector<LaneRate> out;
    auto hub = hub_.lock();
    if (!hub) return out;
    for (const auto& lane : hub->live_lane_inputs()) {
      if (!lane.ledger) continue;
      // Each ledger is locked for its own turn of the loop only; `fb` refers into that ledger, so
      // its values are copied out before the lock goes.
      auto l = lane.ledger->lock();
      const auto& fb = l.ledger.feedback();
      // The last field says whether the rate is usable: a lane whose delivery rate is still 0.0 is
      // listed, but marked false.
      out.push_back(LaneRate{fb.last_link_fb_us, fb.delivery_rate, fb.delivery_rate > 0.0});
    }
    return out;
  }
  void wake_policy() override {
    if (auto hub = hub_.lock()) hub->quality_requests().policy_changed().notify_one();
  }
  std::uint64_t session_value() override {
    auto hub = hub_.lock();
    return hub ? hub->context().reporter_id : 0;
  }
  void retire_route_evidence() override {
    if (auto hub = hub_.lock()) hub->probe_topology().retire_dc_route_evidence();
  }
  std::optional<std::array<std::uint32_t, 3>> explicit_capacity_id(std::uint32_t sid, std::uint32_t epoch) override {
    auto hub = hub_.lock();
    if (!hub) return std::nullopt;
    // The lookup is given the steady clock's time, not the runtime's, so a virtual-time runtime
    // does not move it.
    const auto key = hub->explicit_probes().explicit_capacity_id(sid, epoch, std::chrono::steady_clock::now());
    if (!key) return std::nullopt;
    return std::array<std::uint32_t, 3>{key->sid, key->epoch, key->probe_id};
  }
  void normalize_dc_capacity_unit(CapacityUnitNote&& note) override {
    auto hub = hub_.lock();
    if (!hub) return;
    // A note without a profile is still passed on, with this left empty.
    std::optional<dc_capacity::DcCodecProfile> profile;
    if (note.profile) profile = capacity_book_profile(*note.profile);
    (void)hub->capacity_units().normalize_dc_capacity_unit(
        dc_capacity::ProbeKey{note.probe[0], note.probe[1], note.probe[2]}, note.unit_class, note.probe_seq,
        note.unit_word, route_of(note.physical), note.total_wire, note.last_unit_wire, note.payload, std::move(profile),
        std::move(note.plan_live), std::move(note.still_valid));
  }
  void note_dc_source_geometry(SourceGeometryNote&& note) override {
    auto hub = hub_.lock();
    if (!hub) return;
    // The geometry's two sizes: the key's media payload, and what the whole
    // write (the INIT in front of it included) cost on the wire.
    auto geometry = std::make_shared<dc_capacity::DcSourceGeometry>();
    geometry->present = true;
    geometry->size_a = note.payload;
    geometry->size_b = note.total_wire;
    geometry->route_a = note.physical.session_value;
    geometry->route_b = note.physical.association;
    geometry->route_c = note.physical.route;
    geometry->sid = note.sid;
    geometry->epoch = note.epoch;
    // Moved out of the note, so the note's own callable must not be used after this.
    geometry->current = std::move(note.init_current);
    (void)hub->capacity_units().note_dc_source_geometry(std::move(geometry));
  }

 private:
  // Same three fields in the same order as the route bind_capacity_feedback publishes to the hub;
  // if the two drifted apart, one route would look like two.
  static feedback::DcRouteIdentity route_of(const PhysicalIdentity& id) {
    return feedback::DcRouteIdentity{id.session_value, id.association, id.route};
  }

  std::weak_ptr<feedback::SessionFeedback> hub_;
};

}  // namespace

// The three flags become 0 or 1. For repair_version only whether it tests true survives; the
// version itself does not reach the capacity book.
dc_capacity::DcCodecProfile capacity_book_profile(const AnnotatedProfile& profile) {
  return dc_capacity::DcCodecProfile{.owner = profile.owner,
                                     .codec = profile.codec,
                                     .width = profile.width,
                                     .height = profile.height,
                                     .flag = static_cast<std::uint8_t>(profile.enhancement ? 1 : 0),
                                     .repair_version = static_cast<std::uint8_t>(profile.repair_version ? 1 : 0),
                                     .enveloped = static_cast<std::uint8_t>(profile.enveloped ? 1 : 0)};
}

std::shared_ptr<AdmissionFeedback> session_feedback_port(const std::shared_ptr<feedback::SessionFeedback>& hub) {
  return std::make_shared<SessionFeedbackPort>(hub);
}

// Starts the close and returns without waiting for it. A null link is accepted, so callers can
// pass the result of a weak pointer's lock() unchecked.
void close_pc_now(const std::shared_ptr<PeerLink>& pc) {
  if (!pc) return;
  // The link is a parameter, not a capture: parameters live in the coroutine's frame until the
  // close ends, while captures would die with this lambda when the function returns.
  auto run = [](std::shared_ptr<PeerLink> link) -> rt::Task<void> { co_await link->close(); };
  (void)rt::spawn(run(pc));
}

// --- ClosedSignal ---

void ClosedSignal::fire(std::string_view reason) {
  // The first reason wins. After an overflow, for instance, the connection's own change to closed
  // fires again with kReasonPcClosed and is ignored here.
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  {
    // The reason is stored before the token is cancelled, so whoever the cancellation wakes finds
    // it in reason(). Cancelling first could wake a waiter that reads nothing.
    std::lock_guard lk(mu_);
    reason_ = std::string(reason);
  }
  TAVRIC_INFO(kTarget, "webrtc: transport closed — signalling session teardown", {"reason", reason});
  token_.cancel();
}

std::optional<std::string> ClosedSignal::reason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

rt::Task<void> ClosedSignal::wait() const {
  // With its own copy of the token, the running task no longer reads this object while it waits.
  auto token = token_;
  co_await token.cancelled();
}

// --- channel rules ---

struct WebRtcCarrier::Rules : std::enable_shared_from_this<Rules> {
  std::shared_ptr<AssociationAdmission> admission;
  // Weak because the connection's on_data_channel handler owns these rules; a strong pointer would
  // make a cycle that keeps both alive.
  std::weak_ptr<PeerLink> pc;
  std::shared_ptr<ClosedSignal> closed;
  // Shared with the carrier. It starts true when no claim is required, and its change to true
  // widens a quarantined queue and switches on_channel to the post-claim rules.
  std::shared_ptr<std::atomic<bool>> claimed;
  std::shared_ptr<std::atomic<std::uint64_t>> diag_owner;
  bool claim_required = false;

  // Guards the senders and `parked` below, which handlers of different channels may touch; the
  // flags are atomics and need no lock.
  std::mutex mu;
  // Each sender is good for one channel. An empty one means the lane was already handed over.
  std::optional<rt::oneshot::Sender<ControlChannel>> control_tx, bulk_tx, feedback_tx;
  std::optional<rt::oneshot::Sender<Opened>> opened_tx;
  // The quarantined control channel's two ends, kept from its arrival until it opens or closes,
  // whichever comes first.
  std::optional<std::pair<DcWriter, DcReader>> parked;
  // Consulted only when a claim is required; without one, the emptied senders do the same job in
  // deliver.
  std::atomic<bool> control_seen{false}, bulk_seen{false}, feedback_seen{false};
  // A viewer message over the cap has closed the connection (on any channel).
  std::shared_ptr<std::atomic<bool>> oversized = std::make_shared<std::atomic<bool>>(false);
  // A full inbound queue has been logged (on any channel): the messages the
  // viewer sends on while the connection goes are DEBUG lines.
  std::shared_ptr<std::atomic<bool>> overflowed = std::make_shared<std::atomic<bool>>(false);
  // A channel the rules refuse has been logged: any more the viewer opens
  // while the connection goes are DEBUG lines.
  std::atomic<bool> refused{false};

  // A viewer message over the cap closes the connection, whether it reached
  // the channel or the association dropped it on the way for passing the
  // a=max-message-size we advertised (`bytes` then is what had come of it):
  // one rule for every size. Logged once, however many follow while the
  // connection goes.
  static void close_oversized(std::atomic<bool>& seen, const std::shared_ptr<ClosedSignal>& signal,
                              const std::weak_ptr<PeerLink>& pc, const std::string& label, std::size_t bytes,
                              bool dropped_by_association) {
    if (seen.exchange(true, std::memory_order_acq_rel)) return;
    TAVRIC_WARN(kTarget, "inbound datachannel message exceeds cap — closing PC", {"lane", label}, {"bytes", bytes},
                {"cap", kInboundMessageCap}, {"dropped_by_association", dropped_by_association});
    // Fired before the close starts, so that the session ends with this reason and not with the
    // one the closing connection would report.
    signal->fire(kReasonOversized);
    close_pc_now(pc.lock());
  }

  // Same order as in close_oversized: the reason first, then the close.
  void close_pc(std::string_view reason) const {
    closed->fire(reason);
    close_pc_now(pc.lock());
  }

  void wire_control_close(const std::shared_ptr<dc::DataChannel>& ch) {
    // The channel stores this handler and the rules may park a writer for that same channel, so a
    // strong pointer here could keep them all alive.
    std::weak_ptr<Rules> weak = weak_from_this();
    // Losing "control" ends the session whatever state the other lanes are in. This only fires the
    // signal; it does not itself close the connection.
    ch->on_close([signal = closed, weak] {
      signal->fire(kReasonControlClosed);
      // A quarantine control channel that never opened holds its own writer.
      if (auto r = weak.lock()) {
        std::lock_guard lk(r->mu);
        r->parked.reset();
      }
    });
  }

  // Gives a channel a queue that its message callback fills without ever waiting. A null
  // claim_flag allows the full capacity from the start; otherwise the smaller quarantine limit
  // holds until the flag turns true. A full queue ends the session instead of losing a message
  // silently, but once the returned receiver is dropped, messages are discarded and the session
  // goes on.
  InboundRx wire_bounded_inbound(const std::shared_ptr<dc::DataChannel>& ch,
                                 std::shared_ptr<std::atomic<bool>> claim_flag) {
    struct Queue {
      Queue(rt::mpsc::Sender<std::vector<std::uint8_t>> sender, std::shared_ptr<std::atomic<bool>> flag,
            std::string name)
          : tx(std::move(sender)), claimed(std::move(flag)), label(std::move(name)) {}
      // Makes the count of queued messages and the send that follows one step.
      std::mutex mu;
      rt::mpsc::Sender<std::vector<std::uint8_t>> tx;
      std::shared_ptr<std::atomic<bool>> claimed;
      std::string label;
      // The feedback timing trace's owner; set only on the "feedback" queue.
      std::shared_ptr<std::atomic<std::uint64_t>> diag_owner;
    };
    // Created at full size even in quarantine: the lower limit is applied by counting, so a claim
    // takes effect without replacing the queue or losing what it holds.
    auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(kInboundCapacity);
    auto q = std::make_shared<Queue>(std::move(tx), std::move(claim_flag), ch->label());
    // Left null for the other labels, which switches tracing off in their callbacks.
    if (q->label == kFeedbackLabel) q->diag_owner = diag_owner;
    ch->on_oversized([label = q->label, seen = oversized, signal = closed, weak_pc = pc](std::size_t bytes) {
      close_oversized(*seen, signal, weak_pc, label, bytes, true);
    });
    ch->on_message([q, seen = oversized, full = overflowed, signal = closed, weak_pc = pc](dc::DataChannelMessage m) {
      // Loaded once, so that the stages of one message carry the same owner even if it changes
      // meanwhile.
      const std::uint64_t owner = q->diag_owner ? q->diag_owner->load(std::memory_order_acquire) : 0;
      std::optional<native_feedback_diag::Message> traced;
      if (q->diag_owner) traced = native_feedback_diag::observe("channel-callback", m.bytes, owner);
      // A message of exactly kInboundMessageCap bytes passes. The test comes before the look at
      // the reader, so an oversized message closes the connection even on a lane nobody reads.
      if (m.bytes.size() > kInboundMessageCap) {
        close_oversized(*seen, signal, weak_pc, q->label, m.bytes.size(), false);
        return;
      }
      {
        std::lock_guard lk(q->mu);
        trace_stage("callback-polled", traced, owner);
        // The reader has gone: the message is freed on return, so a viewer that keeps writing adds
        // nothing to what the host holds, and the session lives on.
        if (q->tx.is_closed()) return;
        const bool admitted = !q->claimed || q->claimed->load(std::memory_order_acquire);
        const std::size_t limit = admitted ? kInboundCapacity : kQuarantineInbound;
        // capacity() counts the free slots. Were the queue 8 long with 5 free, 3 would be queued,
        // and a limit of 3 would already refuse the next message.
        const std::size_t queued = q->tx.max_capacity() - q->tx.capacity();
        if (queued < limit) {
          auto sent = q->tx.try_send(std::move(m.bytes));
          if (sent) {
            trace_stage("inbound-enqueued", traced, owner);
            return;
          }
          // The reader can go away between the check above and the send; that is a dropped
          // message, not an overflow.
          if (sent.error().is_closed()) return;
        }
        trace_stage("inbound-full", traced, owner);
        // The flag is shared by the channels of this connection, so whichever queue fills first
        // does the closing and later ones return here.
        if (full->exchange(true, std::memory_order_acq_rel)) {
          // The first full queue has closed the connection already; what the viewer sends on while it goes only
          // gets a line.
          TAVRIC_DEBUG(kTarget, "inbound datachannel queue full", {"lane", q->label}, {"capacity", kInboundCapacity});
          return;
        }
        // Only a queue that began in quarantine has a claim state to log; for the others the
        // pointer is null.
        if (q->claimed) {
          TAVRIC_WARN(kTarget, "inbound datachannel queue full", {"lane", q->label}, {"capacity", kInboundCapacity},
                      {"admitted", q->claimed->load(std::memory_order_acquire)});
        } else {
          TAVRIC_WARN(kTarget, "inbound datachannel queue full", {"lane", q->label}, {"capacity", kInboundCapacity});
        }
      }
      // The queue's lock is released by now, so nothing the signal sets off runs under it.
      signal->fire(kReasonOverflow);
      close_pc_now(weak_pc.lock());
    });
    // A structured binding is not moved implicitly on return, so the move must be written out.
    return std::move(rx);
  }

  void deliver(std::optional<rt::oneshot::Sender<ControlChannel>>& slot, const std::shared_ptr<dc::DataChannel>& ch,
               InboundRx rx) {
    std::optional<rt::oneshot::Sender<ControlChannel>> tx;
    {
      std::lock_guard lk(mu);
      // Taken under the lock and used outside it. A later channel with the label finds the slot
      // empty; its receiver then dies with this call, the queue counts as closed, and the message
      // callback discards what arrives.
      tx = std::exchange(slot, std::nullopt);
    }
    // A second channel of the same label stays open; its messages go nowhere.
    if (!tx) return;
    (void)tx->send(ControlChannel{ch, std::move(rx)});
    TAVRIC_INFO(kTarget, "webrtc: bidi channel attached", {"label", ch->label()});
  }

  // Before the claim the control channel is parked until it is open and only then sent to
  // accept_control, along with the time it opened. Its queue keeps the quarantine limit until
  // `claimed` turns true.
  void accept_quarantine(const std::shared_ptr<dc::DataChannel>& ch) {
    wire_control_close(ch);
    auto rx = wire_bounded_inbound(ch, claimed);
    {
      std::lock_guard lk(mu);
      // Must come before the open handler is set: `opened` does nothing when it finds no parked
      // pair, and the channel would never be handed over.
      parked.emplace(viewer_channel_writer(ch, pc, admission, LanePriority::Control), DcReader(std::move(rx)));
    }
    std::weak_ptr<Rules> weak = weak_from_this();
    auto opened = [weak] {
      auto r = weak.lock();
      if (!r) return;
      std::optional<std::pair<DcWriter, DcReader>> pair;
      std::optional<rt::oneshot::Sender<Opened>> tx;
      {
        std::lock_guard lk(r->mu);
        pair = std::exchange(r->parked, std::nullopt);
        // The sender is taken only along with a pair, so a call that finds nothing parked does not
        // use it up.
        if (pair) tx = std::exchange(r->opened_tx, std::nullopt);
      }
      // No pair means the channel closed first or an earlier call already delivered it.
      if (!pair || !tx) return;
      (void)tx->send(Opened{std::move(pair->first), std::move(pair->second), rt::now()});
      TAVRIC_INFO(kTarget, "webrtc quarantine: control channel open");
    };
    ch->on_open(opened);
    // The channel may have opened before the handler was set. If both calls happen, the second
    // finds `parked` empty and returns.
    if (ch->ready_state() == dc::ReadyState::open) opened();
  }

  // Three sets of rules. Without a claim, known labels get their lane and unknown ones are
  // ignored. Before a required claim only one "control" may come. After it, one "feedback" and one
  // "bulk" are taken, and anything else closes the connection: a second "bulk" finds bulk_seen set
  // and falls through to kReasonUnexpected.
  void on_channel(const std::shared_ptr<dc::DataChannel>& ch) {
    const std::string& label = ch->label();
    if (!claim_required) {
      if (label == "control") {
        wire_control_close(ch);
        deliver(control_tx, ch, wire_bounded_inbound(ch, nullptr));
      } else if (label == "bulk") {
        deliver(bulk_tx, ch, wire_bounded_inbound(ch, nullptr));
      } else if (label == "feedback") {
        deliver(feedback_tx, ch, wire_bounded_inbound(ch, nullptr));
      } else {
        // No handler is attached, so what the viewer sends there stays with the channel registry
        // and its own bound on unread bytes.
        TAVRIC_DEBUG(kTarget, "webrtc: ignoring non-bidi channel", {"label", label});
      }
      return;
    }
    if (!claimed->load(std::memory_order_acquire)) {
      // A further "control" that arrives once the flag is set skips this branch and is refused as
      // not permitted; the duplicate reason below is for two that both got past this load.
      if (label == "control" && !control_seen.load(std::memory_order_acquire)) {
        bool expected = false;
        if (control_seen.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
          accept_quarantine(ch);
        } else {
          close_pc(kReasonDuplicateControl);
        }
        return;
      }
      if (refused.exchange(true, std::memory_order_acq_rel)) {
        TAVRIC_DEBUG(kTarget, "webrtc quarantine: channel not permitted before claim — closing PC", {"label", label});
      } else {
        TAVRIC_WARN(kTarget, "webrtc quarantine: channel not permitted before claim — closing PC", {"label", label});
      }
      close_pc(kReasonNotPermitted);
      return;
    }
    auto first = [](std::atomic<bool>& seen) {
      bool expected = false;
      return seen.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    };
    // The label is tested first on purpose: the other way round, a "bulk" channel would use up
    // feedback's one chance.
    if (label == "feedback" && first(feedback_seen)) {
      deliver(feedback_tx, ch, wire_bounded_inbound(ch, nullptr));
      TAVRIC_INFO(kTarget, "webrtc: post-claim lane attached", {"label", label});
      return;
    }
    if (label == "bulk" && first(bulk_seen)) {
      deliver(bulk_tx, ch, wire_bounded_inbound(ch, nullptr));
      TAVRIC_INFO(kTarget, "webrtc: post-claim lane attached", {"label", label});
      return;
    }
    if (refused.exchange(true, std::memory_order_acq_rel)) {
      TAVRIC_DEBUG(kTarget, "webrtc quarantine: unexpected/duplicate channel after claim — closing PC",
                   {"label", label});
    } else {
      TAVRIC_WARN(kTarget, "webrtc quarantine: unexpected/duplicate channel after claim — closing PC",
                  {"label", label});
    }
    close_pc(kReasonUnexpected);
  }
};

// --- build ---

std::shared_ptr<WebRtcCarrier> WebRtcCarrier::build(std::shared_ptr<PeerLink> pc, std::optional<AudioSender> audio,
                                                    bool claim_required,
                                                    std::shared_ptr<const chain_api::ChainHints> hints,
                                                    std::shared_ptr<PacerGauges> gauges) {
  auto c = std::shared_ptr<WebRtcCarrier>(new WebRtcCarrier());
  c->pc_ = std::move(pc);
  c->audio_ = std::move(audio);
  // One slot joins two sides: the admission writes its accounting here through the port, and
  // install_custody gives the same slot to the connection.
  c->slot_ = std::make_shared<custody::AccountingSlot>();
  c->port_ = std::make_shared<LinkPort>(c->pc_, c->slot_);
  c->admission_ = AssociationAdmission::create(c->port_);
  c->pc_->install_custody(c->slot_);

  // The transport is looked up at each call, so the hooks hold no connection and yield null once
  // it has gone.
  c->recovery_hooks_ = std::make_shared<SctpRecoveryHooks>([weak = std::weak_ptr<PeerLink>(c->pc_)] {
    auto pc = weak.lock();
    return pc ? pc->sctp() : nullptr;
  });

  const PacerSettings pace = read_pacer_settings();
  // Absent hints become an empty set, so the pacer gets a non-null pointer either way.
  c->hints_ = hints ? std::move(hints) : std::make_shared<const chain_api::ChainHints>();
  c->pacer_ = DcPacer::create(c->admission_, pace.armed, pace.gain, pace.burst_ms, c->hints_, std::move(gauges));
  if (pace.armed) {
    TAVRIC_INFO(kTarget, "DC send pacer armed", {"gain", pace.gain}, {"burst_ms", pace.burst_ms});
  } else {
    TAVRIC_INFO(kTarget, "DC send pacer disabled (TAVRIC_DC_PACE=0)");
  }

  c->closed_ = std::make_shared<ClosedSignal>();
  c->claimed_ = std::make_shared<std::atomic<bool>>(!claim_required);
  c->diag_owner_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [control_tx, control_rx] = rt::oneshot::channel<ControlChannel>();
  auto [bulk_tx, bulk_rx] = rt::oneshot::channel<ControlChannel>();
  auto [feedback_tx, feedback_rx] = rt::oneshot::channel<ControlChannel>();
  // Only accept_quarantine uses this slot's sender, so without a required claim nothing is
  // delivered through accept_control.
  auto [slot, opened_tx] = carrier::ControlSlot<DcWriter, DcReader>::claim_gated(c->closed_->token());
  c->opened_control_ = std::make_unique<carrier::ControlSlot<DcWriter, DcReader>>(std::move(slot));
  {
    // The carrier has not been returned yet, so nobody can hold this lock and the result is used
    // unchecked.
    auto g = c->control_slot_.try_lock();
    **g = std::move(control_rx);
  }
  {
    auto g = c->bulk_slot_.try_lock();
    **g = std::move(bulk_rx);
  }
  c->feedback_slot_ = std::move(feedback_rx);

  // Filled in completely before on_data_channel is set below, since the handler reads these fields
  // as soon as a channel arrives.
  auto rules = std::make_shared<Rules>();
  rules->admission = c->admission_;
  rules->pc = c->pc_;
  rules->closed = c->closed_;
  rules->claimed = c->claimed_;
  rules->diag_owner = c->diag_owner_;
  rules->claim_required = claim_required;
  rules->control_tx = std::move(control_tx);
  rules->bulk_tx = std::move(bulk_tx);
  rules->feedback_tx = std::move(feedback_tx);
  rules->opened_tx = std::move(opened_tx);
  c->rules_ = rules;
  c->pc_->on_data_channel([rules](const std::shared_ptr<dc::DataChannel>& ch) { rules->on_channel(ch); });
  // Captures the signal alone; capturing the carrier would have the connection keep its own owner
  // alive. Other states, such as disconnected, do not end the session.
  c->pc_->on_connection_state_change([signal = c->closed_](pcn::PeerConnectionState s) {
    if (s == pcn::PeerConnectionState::failed || s == pcn::PeerConnectionState::closed) signal->fire(kReasonPcClosed);
  });
  c->wire_ = std::make_shared<carrier::WireNegotiation>();
  return c;
}

WebRtcCarrier::~WebRtcCarrier() = default;

rt::Task<std::expected<WebRtcCarrier::Opened, std::string>> WebRtcCarrier::accept_control() const {
  co_return co_await opened_control_->accept_control();
}

// Puts a control pair where accept_bi looks first. With a claim required, control_tx is never
// used, so this is how accept_bi gets its control lane. A second call before that replaces the
// pair.
void WebRtcCarrier::install_positioned_control(DcWriter writer, DcReader reader) const {
  std::lock_guard lk(positioned_mu_);
  positioned_.emplace(std::move(writer), std::move(reader));
}

// open_uni: lane_open.cpp.

rt::Task<std::expected<carrier::BiPair<WebRtcCarrier>, LaneIoError>> WebRtcCarrier::accept_bi(LanePriority lane) const {
  if (lane != LanePriority::Bulk) {
    std::lock_guard lk(positioned_mu_);
    if (positioned_) {
      // Handed out once; a further call falls through to the control slot. Nothing is awaited
      // while this lock is held.
      auto pair = std::move(*positioned_);
      positioned_.reset();
      co_return std::move(pair);
    }
  }
  auto& slot = lane == LanePriority::Bulk ? bulk_slot_ : control_slot_;
  std::optional<ChannelRx> rx;
  {
    // The receiver is taken out and the lock released before the long wait for the channel, so a
    // second caller gets its error at once instead of blocking behind the first.
    auto g = co_await slot.lock();
    rx = std::exchange(*g, std::nullopt);
  }
  const std::string name(carrier::lane_priority_name(lane));
  if (!rx)
    co_return std::unexpected(
        LaneIoError{"accept_bi(" + name + ") called more than once", false, carrier::IoErrorKind::other});
  // Comes back empty when the sender was destroyed unsent, as when the rules go away before the
  // viewer opens the channel.
  auto got = co_await std::move(*rx);
  if (!got) co_return std::unexpected(LaneIoError{name + " channel never opened", false, carrier::IoErrorKind::other});
  // The queue has been filling since the channel arrived, so the reader starts with whatever came
  // before this call; a lane taken too late may already have overflowed.
  co_return std::make_pair(viewer_channel_writer(got->channel, pc_, admission_, lane),
                           DcReader(std::move(got->inbound)));
}

// Works once; later calls return nothing. A spawned bridge moves messages from the channel's
// queue, where a full queue ends the session, into one where a full queue merely loses the new
// message.
std::optional<carrier::UnreliableRx> WebRtcCarrier::unreliable_rx() const {
  std::optional<ChannelRx> rx;
  {
    std::lock_guard lk(feedback_mu_);
    rx = std::exchange(feedback_slot_, std::nullopt);
  }
  if (!rx) return std::nullopt;
  auto [tx, out] = rt::mpsc::channel<std::vector<std::uint8_t>>(carrier::kUnreliableQueue);
  // The bridge holds the channel's inbound queue only: the channel (and
  // through its message handler the queue's sending end) stays with the
  // association, whose end closes the queue and ends the bridge. Holding the
  // channel here would keep the sender this bridge waits on for ever.
  auto bridge = [](ChannelRx rx, rt::mpsc::Sender<std::vector<std::uint8_t>> tx,
                   std::shared_ptr<std::atomic<std::uint64_t>> diag_owner) -> rt::Task<void> {
    std::optional<InboundRx> inbound;
    {
      // The inner block ends the life of `got`, and with it the channel reference, before the loop
      // starts.
      auto got = co_await rx;
      if (!got) co_return;
      inbound.emplace(std::move(got->inbound));
    }
    for (;;) {
      auto m = co_await inbound->recv();
      if (!m) co_return;
      // Read again for each message, because the owner may be set after the bridge has started.
      const std::uint64_t owner = diag_owner->load(std::memory_order_acquire);
      const auto traced = native_feedback_diag::observe("bridge-dequeued", *m, owner);
      auto sent = tx.try_send(std::move(*m));
      if (sent) {
        trace_stage("bridge-enqueued", traced, owner);
        continue;
      }
      if (sent.error().is_closed()) {
        trace_stage("bridge-closed", traced, owner);
        // The consumer has gone. Ending the bridge drops the inbound receiver too, and the
        // channel's callback then discards further messages.
        co_return;
      }
      // Full: this message is dropped; the session carries on.
      trace_stage("bridge-full", traced, owner);
    }
  };
  (void)rt::spawn(bridge(std::move(*rx), std::move(tx), diag_owner_));
  return std::move(out);
}

void WebRtcCarrier::set_feedback_diag_owner(std::uint64_t owner) const {
  // Pairs with the acquire loads in the channel callback and the bridge; messages seen before this
  // keep the old owner.
  diag_owner_->store(owner, std::memory_order_release);
}

void WebRtcCarrier::close() const { close_pc_now(pc_); }

rt::Task<void> WebRtcCarrier::close_joined() const {
  // The task's own reference keeps the connection alive until the close ends, even if the carrier
  // is destroyed meanwhile. Unlike close, this one waits.
  auto pc = pc_;
  co_await pc->close();
}

rt::Task<void> WebRtcCarrier::closed() const {
  auto signal = closed_;
  co_await signal->wait();
}

void WebRtcCarrier::bind_admission_feedback(const std::shared_ptr<AdmissionFeedback>& port) const {
  std::lock_guard lk(feedback_bind_mu_);
  // The first port bound stays; a refused one leaves admission_feedback_ as it was.
  if (!admission_->bind_feedback(port)) return;
  admission_feedback_ = port;
  // Route and feedback may be bound in either order: a route already there is tied here, a later
  // one in bind_selected_route.
  if (auto route = admission_->route()) route->bind_feedback(port);
  admission_->refresh_physical_accounting();
}

std::shared_ptr<feedback::SessionFeedback> WebRtcCarrier::capacity_feedback() const {
  std::lock_guard lk(feedback_bind_mu_);
  return capacity_feedback_.lock();
}

std::uint64_t WebRtcCarrier::audio_writer_started() const {
  // The hub is read under the writer's lock: a hub bound meanwhile either is
  // seen here or sees this writer running when it binds.
  std::lock_guard lk(audio_writer_mu_);
  auto hub = capacity_feedback();
  // Wraps from the largest value to 1, so 0 is never handed out as a generation.
  audio_writer_generation_ =
      audio_writer_generation_ == std::numeric_limits<std::uint64_t>::max() ? 1 : audio_writer_generation_ + 1;
  audio_writer_active_ = true;
  if (hub) {
    hub->audio_writer().note_audio_writer_starting(audio_writer_generation_);
    hub->audio_writer().note_audio_writer_ready(audio_writer_generation_, std::chrono::steady_clock::now());
  }
  return audio_writer_generation_;
}

void WebRtcCarrier::audio_writer_stopped(std::uint64_t generation) const {
  std::lock_guard lk(audio_writer_mu_);
  auto hub = capacity_feedback();
  // A late stop must not end a newer writer: if writer 1 reports its stop after writer 2 has
  // started, 1 differs from 2 and the call is ignored.
  if (generation != audio_writer_generation_ || !audio_writer_active_) return;
  audio_writer_active_ = false;
  if (hub) hub->audio_writer().note_audio_writer_stopped(generation);
}

bool WebRtcCarrier::audio_writer_active() const {
  std::lock_guard lk(audio_writer_mu_);
  return audio_writer_active_;
}

void WebRtcCarrier::bind_capacity_feedback(const std::shared_ptr<feedback::SessionFeedback>& hub) const {
  if (!hub) return;
  hub->dc_session.store(true, std::memory_order_release);
  {
    // Released before the audio writer's lock is taken below. The audio methods take that lock
    // first and then this one, so holding both here in the opposite order could deadlock.
    std::lock_guard lk(feedback_bind_mu_);
    // A hub that is still alive is not replaced, nor is one accepted once the admission has a
    // feedback port from elsewhere.
    if (!capacity_feedback_.expired() || admission_feedback_) return;
    capacity_feedback_ = hub;
  }
  bind_admission_feedback(session_feedback_port(hub));
  // The hub compares the association's physical identity to tell routes apart.
  std::weak_ptr<AssociationAdmission> weak = admission_;
  // The hub keeps this callable and may outlive the carrier, so it holds the admission weakly and
  // reports no route once that is gone.
  hub->carriers().bind_dc_route([weak]() -> std::optional<feedback::DcRouteIdentity> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    auto id = a->physical_identity();
    if (!id) return std::nullopt;
    return feedback::DcRouteIdentity{id->session_value, id->association, id->route};
  });
  // The link tick logs what the association's writes cost on the wire.
  hub->carriers().bind_dc_physical_cost([weak]() -> std::optional<feedback::DcPhysicalCostSnapshot> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    return physical_cost_snapshot(a->physical_counters());
  });
  // A hub bound after the audio writer started still learns of it.
  std::lock_guard lk(audio_writer_mu_);
  if (audio_writer_active_) {
    hub->audio_writer().note_audio_writer_starting(audio_writer_generation_);
    hub->audio_writer().note_audio_writer_ready(audio_writer_generation_, std::chrono::steady_clock::now());
  }
}

void WebRtcCarrier::bind_selected_route(const std::shared_ptr<SelectedRoute>& route) const {
  {
    std::lock_guard lk(feedback_bind_mu_);
    if (admission_feedback_) route->bind_feedback(admission_feedback_);
  }
  admission_->bind_route(route);
  // Comes after bind_route, so that the accounting is worked out with the new route in place.
  admission_->refresh_physical_accounting();
  std::weak_ptr<AssociationAdmission> weak = admission_;
  pc_->on_selected_pair([route, weak](const std::string& text) {
    auto change = route->note_pair(text);
    // The same pair reported again changes nothing, so neither the accounting nor the evidence is
    // touched.
    if (!change.changed) return;
    if (auto a = weak.lock()) a->refresh_physical_accounting();
    // Evidence is retired only when one route replaces another; the first pair of a connection has
    // none before it.
    if (change.had_previous) {
      if (auto fb = route->feedback(); fb && fb->alive()) fb->retire_route_evidence();
    }
  });
}

bool WebRtcCarrier::dc_partial_probe_lane() const {
  if (!partial_enabled()) return false;
  // Until the negotiation has latched an answer this counts as no.
  return wire_->latched().value_or(false);
}

bool WebRtcCarrier::video_lane_lossy() const { return partial_enabled(); }

void WebRtcCarrier::negotiate_multistream(bool advertised) const {
  if (advertised && !partial_enabled()) {
    TAVRIC_WARN(kTarget,
                "viewer advertised the multistream wire but TAVRIC_RTC_PARTIAL=0 — the reliable-ordered datachannel "
                "shape is a headerless byte pipe with no unit boundaries to carry per-unit identity; clamping to "
                "legacy");
    // The refusal is still passed to advertise below, so the negotiation gets an answer in this
    // case too.
    advertised = false;
  }
  wire_->advertise(advertised);
}

}  // namespace tavric_host::carrier_web_dc
