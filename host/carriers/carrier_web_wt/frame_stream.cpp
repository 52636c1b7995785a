#include "host/carriers/carrier_web_wt/frame_stream.h"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "host/carriers/carrier_web_wt/frame_stream_wire.h"
#include "host/carriers/carrier_web_wt/path_telemetry.h"
#include "host/carriers/carrier_web_wt/wt_session.h"
#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_wt {

namespace rt = platform::runtime;
using carrier::IoErrorKind;
using carrier::LaneIoError;
using framestream_sched::Notice;
using framestream_sched::OfferOutcome;
using framestream_sched::UnitClass;
using media_core::frame::SharedBytes;

namespace {

constexpr std::uint32_t kEarlyUnits = 8;
constexpr auto kSlowOpen = std::chrono::milliseconds(250);
constexpr std::int32_t kProbePriority = -20;
constexpr auto kProbeWatchEvery = std::chrono::milliseconds(10);
// A probe payload: sid, epoch, probe id, probe seq (u16) behind the 5-byte
// frame header.
constexpr std::size_t kProbeFrameMin = 19;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool aligned(std::span<const std::uint8_t> frame) {
  return frame.size() > 4 && frame.size() - 5 == be32(frame.data() + 1);
}

std::int64_t ms_since(rt::Instant start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - start).count();
}

// Ends only when the scheduler cancelled the unit; a notice closed unsent
// (the unit was let go, not cancelled) never ends it.
rt::Task<void> until_cancelled(Notice& notice) {
  auto got = co_await notice;
  if (got) co_return;
  co_await rt::pending();
}

// One unit's place in the running frame capacity measurement. It settles
// exactly once: completed, or abandoned — also when its task is destroyed
// unfinished, since the guard lives in the task's own frame. A probe settles
// only through an accepted completion, so a refused one is abandoned too.
class CapacityUnit {
 public:
  CapacityUnit() = default;
  CapacityUnit(std::weak_ptr<feedback::SessionFeedback> book, dc_capacity::ProbeKey ticket, dc_capacity::UnitId key)
      : book_(std::move(book)), ticket_(ticket), key_(key) {}
  CapacityUnit(CapacityUnit&& o) noexcept
      : book_(std::move(o.book_)), ticket_(std::exchange(o.ticket_, std::nullopt)), key_(o.key_) {}
  CapacityUnit& operator=(CapacityUnit&& o) noexcept {
    if (this != &o) {
      abandon();
      book_ = std::move(o.book_);
      ticket_ = std::exchange(o.ticket_, std::nullopt);
      key_ = o.key_;
    }
    return *this;
  }
  CapacityUnit(const CapacityUnit&) = delete;
  CapacityUnit& operator=(const CapacityUnit&) = delete;
  ~CapacityUnit() { abandon(); }

  void abandon() {
    if (!ticket_) return;
    if (auto book = book_.lock()) book->capacity_units().abandon_dc_capacity_unit(*ticket_, key_);
    ticket_.reset();
  }
  // Tells the book the unit's bytes begin now; a refusal spoils the
  // measurement (the unit still goes out).
  void start() const {
    if (!ticket_) return;
    auto book = book_.lock();
    if (book && !book->explicit_probes().start_wt_frame_capacity_unit(*ticket_, key_, rt::now())) {
      book->explicit_probes().invalidate_explicit_capacity(*ticket_);
    }
  }
  // Settles the unit by completion; with `only_if_accepted` a refused
  // completion leaves it to be abandoned.
  bool complete(bool only_if_accepted) {
    if (!ticket_) return false;
    auto book = book_.lock();
    const bool accepted = book && book->capacity_units().complete_dc_capacity_unit(*ticket_, key_, rt::now());
    if (accepted || !only_if_accepted) ticket_.reset();
    return accepted;
  }

 private:
  std::weak_ptr<feedback::SessionFeedback> book_;
  std::optional<dc_capacity::ProbeKey> ticket_;
  dc_capacity::UnitId key_;
};

// Everything one unit task owns; nothing of the lane itself.
// A unit's copy of its frame, counted in the lane's tally while held: the
// unit lets go of it once the transport has taken the bytes (the transport
// keeps its own copy until the peer acknowledges them), not at the ack.
class HeldFrame {
 public:
  HeldFrame() = default;
  HeldFrame(SharedBytes bytes, std::shared_ptr<std::atomic<std::size_t>> tally)
      : bytes_(std::move(bytes)), tally_(std::move(tally)) {
    if (tally_) tally_->fetch_add(bytes_.size(), std::memory_order_relaxed);
  }
  HeldFrame(HeldFrame&& o) noexcept : bytes_(std::exchange(o.bytes_, {})), tally_(std::move(o.tally_)) {}
  HeldFrame& operator=(HeldFrame&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = std::exchange(o.bytes_, {});
      tally_ = std::move(o.tally_);
    }
    return *this;
  }
  HeldFrame(const HeldFrame&) = delete;
  HeldFrame& operator=(const HeldFrame&) = delete;
  ~HeldFrame() { release(); }

  std::span<const std::uint8_t> span() const noexcept { return bytes_.span(); }
  void release() noexcept {
    if (tally_) tally_->fetch_sub(bytes_.size(), std::memory_order_relaxed);
    tally_.reset();
    bytes_ = {};
  }

 private:
  SharedBytes bytes_;
  std::shared_ptr<std::atomic<std::size_t>> tally_;
};

struct UnitTask {
  std::shared_ptr<WtSession> session;
  std::shared_ptr<OpenGate> gate;
  std::optional<rt::mpsc::UnboundedSender<FrameTaskEvent>> events;
  std::shared_ptr<std::atomic<bool>> failed;
  std::weak_ptr<feedback::SessionFeedback> feedback;
  std::optional<feedback::CountGuard> mixed_frame_guard;
  CapacityUnit capacity;
  std::vector<std::uint8_t> header;
  HeldFrame bytes;
  std::optional<std::uint32_t> frame_id;
  std::uint32_t seq = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::int32_t priority = 0;
  std::uint8_t lane = 0;
  std::uint8_t kind = 0;
};

void stage(const UnitTask& u, const char* what) {
  if (u.seq >= kEarlyUnits) return;
  TAVRIC_INFO(kTarget, "WT startup unit stage", {"sid", u.session->debug_id()}, {"lane", u.lane}, {"seq", u.seq},
              {"kind", u.kind}, {"stage", what});
}

// Logs the last stage and tells the lane the task ended, on every exit.
struct ReportOnExit {
  const UnitTask& u;
  ~ReportOnExit() {
    stage(u, "task_exit");
    (void)u.events->send(FrameTaskEvent{FrameTaskEvent::Kind::exited, u.seq});
  }
};

void note_reset(const UnitTask& u) {
  auto book = u.feedback.lock();
  if (book && u.frame_id) book->frame_streams().note_wt_frame_reset(u.sid, u.epoch, u.lane, *u.frame_id);
}

rt::Task<std::expected<std::shared_ptr<WtSendStream>, std::string>> open_unit_stream(const UnitTask& u) {
  auto held = co_await u.gate->lock();
  stage(u, "open_gate_acquired");
  auto opened = co_await u.session->open_uni();
  held.unlock();
  co_return opened;
}

rt::Task<std::expected<void, std::string>> write_unit(const UnitTask& u, WtSendStream& stream, rt::Instant start) {
  const std::int64_t open_ms = ms_since(start);
  if (rt::now() - start >= kSlowOpen) {
    TAVRIC_WARN(kTarget, "frame-stream open SLOW (credit-blocked?)", {"lane", u.lane}, {"seq", u.seq}, {"kind", u.kind},
                {"open_ms", open_ms});
  }
  if (auto r = co_await stream.write(u.header); !r) co_return r;
  stage(u, "header_write_complete");
  u.capacity.start();
  if (auto r = co_await stream.write(u.bytes.span()); !r) co_return r;
  stage(u, "body_write_complete");
  if (auto r = stream.finish(); !r) co_return r;
  stage(u, "fin_queued");
  co_return std::expected<void, std::string>{};
}

rt::Task<void> run_unit(UnitTask u, Notice notice) {
  ReportOnExit report{u};
  const rt::Instant start = rt::now();
  stage(u, "task_start");

  auto opened = co_await rt::select_biased(until_cancelled(notice), open_unit_stream(u));
  if (opened.index() == 0) {  // cancelled before it had a stream
    u.capacity.abandon();
    co_return;
  }
  auto& stream_or = std::get<1>(opened);
  if (!stream_or) {
    u.capacity.abandon();
    // A unit still to open when the viewer closed the session: an ordinary close.
    if (u.session->ended()) {
      TAVRIC_INFO(kTarget, "frame-stream open failed", {"lane", u.lane}, {"seq", u.seq}, {"kind", u.kind},
                  {"error", stream_or.error()});
    } else {
      TAVRIC_WARN(kTarget, "frame-stream open failed", {"lane", u.lane}, {"seq", u.seq}, {"kind", u.kind},
                  {"error", stream_or.error()});
    }
    u.failed->store(true, std::memory_order_release);
    co_return;
  }
  std::shared_ptr<WtSendStream> stream = std::move(*stream_or);
  if (u.seq < kEarlyUnits) {
    TAVRIC_INFO(kTarget, "WT startup unit stage", {"sid", u.session->debug_id()}, {"lane", u.lane}, {"seq", u.seq},
                {"kind", u.kind}, {"stage", "open_returned"}, {"send_id", stream->id()});
  }
  (void)stream->set_priority(u.priority);
  const std::optional<std::int32_t> priority = stream->priority();

  auto written = co_await rt::select_biased(until_cancelled(notice), write_unit(u, *stream, start));
  // Written or not, the unit never sends these bytes again: the transport
  // holds what it took until the viewer acknowledges it.
  u.bytes.release();
  if (written.index() == 0) {
    stream->reset(0);
    u.capacity.abandon();
    if (u.kind == wire::KIND_KEY) TAVRIC_INFO(kTarget, "frame-stream KEY reset (superseded)", {"ms", ms_since(start)});
    note_reset(u);
    co_return;
  }
  if (auto& w = std::get<1>(written); !w) {
    u.capacity.abandon();
    // A unit in flight when the viewer closed the session: an ordinary close.
    if (u.session->ended()) {
      TAVRIC_INFO(kTarget, "frame-stream unit failed", {"lane", u.lane}, {"seq", u.seq}, {"kind", u.kind},
                  {"open_ms", ms_since(start)}, {"error", w.error()});
    } else {
      TAVRIC_WARN(kTarget, "frame-stream unit failed", {"lane", u.lane}, {"seq", u.seq}, {"kind", u.kind},
                  {"open_ms", ms_since(start)}, {"error", w.error()});
    }
    u.failed->store(true, std::memory_order_release);
    co_return;
  }
  (void)u.capacity.complete(/*only_if_accepted=*/false);
  if (u.kind == wire::KIND_INIT || u.kind == wire::KIND_KEY) {
    TAVRIC_INFO(kTarget, "frame-stream unit sent", {"lane", u.lane}, {"seq", u.seq}, {"kind", u.kind},
                {"priority", priority.value_or(std::numeric_limits<std::int32_t>::min())}, {"ms", ms_since(start)});
  }
  (void)u.events->send(FrameTaskEvent{FrameTaskEvent::Kind::finished, u.seq});

  auto acked = co_await rt::select_biased(until_cancelled(notice), stream->wait_acknowledged());
  if (acked.index() == 0) {
    stage(u, "reset_after_fin");
    stream->reset(0);
    if (u.kind == wire::KIND_KEY) {
      TAVRIC_INFO(kTarget, "frame-stream KEY reset after FIN (superseded)", {"ms", ms_since(start)});
    }
    note_reset(u);
    co_return;
  }
  if (std::get<1>(acked)) {
    stage(u, "transport_acked");
    if (u.kind == wire::KIND_KEY) TAVRIC_INFO(kTarget, "frame-stream KEY transport acked", {"ms", ms_since(start)});
    co_return;
  }
  stage(u, "ack_failed");
  u.failed->store(true, std::memory_order_release);
  // Units in flight when the viewer closes the session end unacknowledged:
  // an ordinary close, not a fault.
  if (u.session->ended()) {
    TAVRIC_INFO(kTarget, "frame-stream ended without transport ACK", {"lane", u.lane}, {"seq", u.seq},
                {"kind", u.kind});
  } else {
    TAVRIC_WARN(kTarget, "frame-stream ended without transport ACK", {"lane", u.lane}, {"seq", u.seq},
                {"kind", u.kind});
  }
}

// What a capacity probe task owns. Its capacity unit and its end report live
// in the task's frame, so an aborted probe still settles and reports.
struct ProbeTask {
  struct ReportEnd {
    std::optional<rt::mpsc::UnboundedSender<FrameTaskEvent>> events;
    ReportEnd() = default;
    explicit ReportEnd(rt::mpsc::UnboundedSender<FrameTaskEvent> tx) : events(std::move(tx)) {}
    ReportEnd(ReportEnd&& o) noexcept : events(std::exchange(o.events, std::nullopt)) {}
    ReportEnd& operator=(ReportEnd&& o) noexcept {
      if (this != &o) {
        report();
        events = std::exchange(o.events, std::nullopt);
      }
      return *this;
    }
    ReportEnd(const ReportEnd&) = delete;
    ReportEnd& operator=(const ReportEnd&) = delete;
    ~ReportEnd() { report(); }
    void report() {
      if (events) (void)events->send(FrameTaskEvent{FrameTaskEvent::Kind::probe_ended, 0});
      events.reset();
    }
  };
  // Declared first: destroyed last, after the capacity unit has settled.
  ReportEnd report;
  CapacityUnit capacity;
  std::shared_ptr<WtSession> session;
  std::shared_ptr<OpenGate> gate;
  std::weak_ptr<feedback::SessionFeedback> feedback;
  feedback::WtFrameProbeTicket ticket;
  std::array<std::uint8_t, 14> header{};
  std::vector<std::uint8_t> bytes;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint16_t probe_seq = 0;
};

enum class ProbeSent : std::uint8_t { sent, refused };

rt::Task<std::expected<ProbeSent, std::string>> send_probe(ProbeTask& p) {
  std::expected<std::shared_ptr<WtSendStream>, std::string> opened;
  {
    auto held = co_await p.gate->lock();
    opened = co_await p.session->open_uni();
  }
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<WtSendStream> stream = std::move(*opened);
  // A probe stream given up half-written is reset, so the viewer does not
  // keep waiting for the rest of it.
  struct ResetUnlessFinished {
    WtSendStream& s;
    bool finished = false;
    ~ResetUnlessFinished() {
      if (!finished) s.reset(0);
    }
  } guard{*stream};
  (void)stream->set_priority(kProbePriority);
  if (auto r = co_await stream->write(p.header); !r) co_return std::unexpected(r.error());
  auto book = p.feedback.lock();
  if (!book || !book->explicit_probes().start_wt_frame_capacity_unit(
                   p.ticket.ticket, dc_capacity::UnitId::marker(p.probe_seq), rt::now())) {
    co_return ProbeSent::refused;
  }
  book.reset();
  if (auto r = co_await stream->write(p.bytes); !r) co_return std::unexpected(r.error());
  if (auto r = stream->finish(); !r) co_return std::unexpected(r.error());
  guard.finished = true;
  co_return ProbeSent::sent;
}

// Ends when the measurement moved on: its ticket for this probe is gone or
// changed, or the lanes around it did.
rt::Task<void> watch_probe(const ProbeTask& p) {
  for (;;) {
    co_await rt::sleep(kProbeWatchEvery);
    auto book = p.feedback.lock();
    if (!book) co_return;
    const auto now_ticket = book->capacity_units().wt_frame_probe_ticket(p.sid, p.epoch, p.probe_seq);
    if (!now_ticket || !(*now_ticket == p.ticket) || !book->explicit_probes().explicit_capacity_topology_current())
      co_return;
  }
}

rt::Task<void> run_probe(ProbeTask p) {
  auto r = co_await rt::select_random(send_probe(p), rt::sleep_until(p.ticket.deadline), watch_probe(p));
  if (r.index() != 0) co_return;  // deadline or the measurement moved on: abandoned
  auto& sent = std::get<0>(r);
  if (!sent) {
    TAVRIC_WARN(kTarget, "WT frame capacity unit failed", {"error", sent.error()});
    co_return;
  }
  if (*sent == ProbeSent::sent) (void)p.capacity.complete(/*only_if_accepted=*/true);
}

// The capacity key of a media unit, when the unit can carry a ticket: an
// aligned key, delta or recovery key with a frame id, on the base lane, or
// on the enhancement lane while chroma counts in the measurement.
std::optional<dc_capacity::UnitId> capacity_key(std::uint8_t lane, std::uint8_t kind,
                                                std::span<const std::uint8_t> bytes, bool mixed_chroma) {
  if (kind != wire::KIND_KEY && kind != wire::KIND_DELTA && kind != wire::KIND_RKEY) return std::nullopt;
  if (bytes.size() < 9 || !aligned(bytes)) return std::nullopt;
  const std::uint32_t fid = be32(bytes.data() + 5);
  if (lane == 0) return dc_capacity::UnitId::media(fid);
  if (lane == 1 && mixed_chroma) return dc_capacity::UnitId::chroma(fid);
  return std::nullopt;
}

}  // namespace

std::int32_t unit_priority(std::int32_t lane_priority, std::uint8_t kind, std::optional<std::string_view> bump) {
  if (!bump || (kind != wire::KIND_INIT && kind != wire::KIND_KEY && kind != wire::KIND_RKEY)) return lane_priority;
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(bump->data(), bump->data() + bump->size(), n);
  if (ec != std::errc{} || end != bump->data() + bump->size() || n < 1) return lane_priority;
  const std::int64_t sum = std::int64_t{lane_priority} + n;
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

FrameStreamUni::FrameStreamUni(std::shared_ptr<WtSession> session, std::shared_ptr<OpenGate> gate,
                               FrameStreamConfig config, std::weak_ptr<feedback::SessionFeedback> feedback)
    : session_(std::move(session)), gate_(std::move(gate)), config_(std::move(config)), feedback_(std::move(feedback)) {
  if (auto book = feedback_.lock()) {
    pressure_ = book->frame_streams().wt_frame_pressure_handle(config_.ident.sid, config_.ident.epoch, config_.lane);
  }
}

FrameStreamUni::~FrameStreamUni() {
  // Unit tasks are not aborted: they see their cancel and reset their streams.
  cancel_everything();
  if (probe_task_) probe_task_->abort();
}

void FrameStreamUni::cancel_everything() { send_tombstones(sched_.cancel_all()); }

void FrameStreamUni::reset() {
  reset_ = true;
  cancel_everything();
  if (probe_task_) probe_task_->abort();
}

void FrameStreamUni::handle(const FrameTaskEvent& e) {
  if (e.kind == FrameTaskEvent::Kind::probe_ended) {
    probe_task_.reset();
    return;
  }
  if (e.kind == FrameTaskEvent::Kind::finished) {
    sched_.finished(e.seq);
    return;
  }
  sched_.exited(e.seq);
  std::erase_if(tasks_, [&](const auto& t) { return t.first == e.seq; });
}

void FrameStreamUni::drain_events() {
  while (auto e = events_.second.try_recv()) handle(*e);
}

void FrameStreamUni::send_tombstones(const std::vector<std::uint32_t>& seqs) {
  for (const auto& datagram :
       tombstones(config_.multistream, config_.lane, config_.ident.sid, config_.ident.epoch, seqs)) {
    (void)session_->send_datagram(datagram);  // a lost tombstone is not an error
  }
}

void FrameStreamUni::spawn_unit(UnitClass cls, std::uint8_t kind, SharedBytes bytes,
                                std::vector<std::uint32_t>& cancelled) {
  const bool pressure = pressure_ ? pressure_->load(std::memory_order_acquire) : true;
  framestream_sched::OfferResult r = sched_.offer(cls, bytes, pressure);
  cancelled.insert(cancelled.end(), r.retired.begin(), r.retired.end());
  const std::size_t outstanding =
      sched_.sending().size() + (sched_.has_parked_init() ? 1 : 0) + (sched_.has_parked_key() ? 1 : 0);
  switch (r.outcome) {
    case OfferOutcome::started: spawn_promoted(r.seq, cls, std::move(bytes), std::move(*r.notice)); break;
    case OfferOutcome::parked:
      TAVRIC_DEBUG(kTarget, "frame-stream recovery unit QUEUED — the lane is at its bound", {"lane", config_.lane},
                   {"kind", kind}, {"outstanding", outstanding});
      break;
    case OfferOutcome::dropped:
      TAVRIC_DEBUG(kTarget, "frame-stream unit dropped — at the bound, or an INIT already sent", {"lane", config_.lane},
                   {"kind", kind}, {"outstanding", outstanding});
      break;
  }
}

void FrameStreamUni::spawn_promoted(std::uint32_t seq, UnitClass cls, SharedBytes bytes, Notice notice) {
  UnitTask u;
  u.kind = cls == UnitClass::key    ? wire::KIND_KEY
           : cls == UnitClass::init ? wire::KIND_INIT
           : bytes.empty()          ? std::uint8_t{255}
                                    : bytes[0];
  u.priority = unit_priority(config_.priority, u.kind, platform::env::read("TAVRIC_WT_KEY_PRIORITY").text());
  if (auto book = feedback_.lock()) {
    u.mixed_frame_guard.emplace(book->chroma_activity().begin_mixed_frame_task());
    if (config_.multistream) {
      const auto key = capacity_key(config_.lane, u.kind, bytes.span(), book->capabilities().mixed_chroma_tracking());
      const auto ticket =
          key ? book->capacity_units().wt_frame_capacity_ticket(config_.ident.sid, config_.ident.epoch, *key)
              : std::nullopt;
      if (ticket) {
        u.capacity = CapacityUnit(feedback_, *ticket, *key);
      } else {
        book->explicit_probes().invalidate_unbooked_wt_frame_unit(config_.ident.sid, config_.ident.epoch, rt::now());
      }
    }
  }
  if (bytes.size() > 8) u.frame_id = be32(bytes.data() + 5);
  if (config_.multistream) {
    const auto h = multistream_header(config_.lane, config_.ident.sid, config_.ident.epoch, seq);
    u.header.assign(h.begin(), h.end());
  } else {
    const auto h = single_stream_header(config_.lane, seq);
    u.header.assign(h.begin(), h.end());
  }
  u.session = session_;
  u.gate = gate_;
  u.events.emplace(events_.first);
  u.failed = failed_;
  u.feedback = feedback_;
  u.bytes = HeldFrame(std::move(bytes), held_bytes_);
  u.seq = seq;
  u.sid = config_.ident.sid;
  u.epoch = config_.ident.epoch;
  u.lane = config_.lane;
  tasks_.emplace_back(seq, rt::spawn(run_unit(std::move(u), std::move(notice))));
}

IoErrorKind FrameStreamUni::gone_kind() const {
  return session_->ended() ? IoErrorKind::closed_by_peer : IoErrorKind::broken_pipe;
}

rt::Task<std::expected<std::size_t, LaneIoError>> FrameStreamUni::write(std::span<const std::uint8_t> frame) {
  const bool is_aligned = aligned(frame);
  const std::uint8_t kind = frame.empty() ? 0 : frame[0];
  for (;;) {
    if (failed_->load(std::memory_order_acquire)) {
      co_return std::unexpected(LaneIoError{"frame-stream lane failed (connection gone)", false, gone_kind()});
    }
    if (reset_) co_return std::unexpected(LaneIoError{"frame-stream lane was reset", false, IoErrorKind::broken_pipe});
    if (frame.empty()) co_return 0;
    drain_events();
    if (sched_.finished_units().size() > kAckOwnersBound) {
      co_return std::unexpected(LaneIoError{"frame-stream transport ACK owners exceeded safety bound", false});
    }
    while (auto p = sched_.promote()) spawn_promoted(p->seq, p->cls, std::move(p->bytes), std::move(p->notice));
    if (kind == wire::KIND_PROBE && config_.multistream &&
        platform::env::read("TAVRIC_WT_FRAME_CAPACITY_PROBE").text() == "1") {
      // One probe at a time: the next waits until the running one ends.
      if (!probe_task_) {
        spawn_probe(frame);
        co_return frame.size();
      }
    } else if (kind == wire::KIND_INIT || kind == wire::KIND_KEY || sched_.sending().size() < kFrameStreamCap - 2) {
      break;
    }
    // At the bound, or behind a running probe: wait for a task to move on,
    // then look again.
    auto e = co_await events_.second.recv();
    if (e) handle(*e);
  }
  if (!is_aligned) {
    TAVRIC_ERROR(kTarget, "frame-stream write not frame-aligned", {"lane", config_.lane}, {"len", frame.size()});
  }

  SharedBytes copy = SharedBytes::copy_of(frame);
  std::vector<std::uint32_t> cancelled;
  UnitClass cls = UnitClass::other;
  if (kind == wire::KIND_INIT) {
    cls = UnitClass::init;
    if (is_aligned) cached_init_ = copy;
  } else if (kind == wire::KIND_KEY) {
    cls = UnitClass::key;
    // Every key travels behind a fresh INIT, so a viewer that lost the
    // first one can still configure its decoder.
    if (is_aligned && cached_init_) spawn_unit(UnitClass::init, wire::KIND_INIT, *cached_init_, cancelled);
  }
  spawn_unit(cls, kind, std::move(copy), cancelled);
  send_tombstones(cancelled);

  const std::size_t depth =
      sched_.sending().size() + (sched_.has_parked_init() ? 1 : 0) + (sched_.has_parked_key() ? 1 : 0);
  if (depth <= kFrameStreamCap) {
    depth_watermark_ = 0;
  } else if (depth >= std::max<std::size_t>(kFrameStreamCap + 1, 2 * depth_watermark_)) {
    depth_watermark_ = depth;
    TAVRIC_WARN(kTarget, "frame-stream depth ABOVE cap — outstanding unit work is not bounded",
                {"peer", config_.peer.value_or("unknown")}, {"lane", config_.lane}, {"sid", config_.ident.sid},
                {"depth", depth}, {"cancels", sched_.retired_count()}, {"cap", kFrameStreamCap});
  }
  co_return frame.size();
}

void FrameStreamUni::spawn_probe(std::span<const std::uint8_t> frame) {
  // Anything short of a well-formed probe of this lane's measurement is
  // taken and dropped: a probe must never travel as media.
  if (frame.size() < kProbeFrameMin || !aligned(frame) || frame[0] != wire::KIND_PROBE) return;
  const std::uint8_t* payload = frame.data() + 5;
  const std::uint32_t probe_id = be32(payload + 8);
  const auto probe_seq = static_cast<std::uint16_t>((std::uint16_t{payload[12]} << 8) | payload[13]);
  if (be32(payload) != config_.ident.sid || be32(payload + 4) != config_.ident.epoch || probe_id == 0) return;
  auto book = feedback_.lock();
  if (!book) return;
  const auto ticket = book->capacity_units().wt_frame_probe_ticket(config_.ident.sid, config_.ident.epoch, probe_seq);
  if (!ticket || ticket->ticket.probe_id != probe_id) return;
  const dc_capacity::UnitId key = dc_capacity::UnitId::marker(probe_seq);
  if (rt::now() >= ticket->deadline) {
    book->capacity_units().abandon_dc_capacity_unit(ticket->ticket, key);
    return;
  }
  ProbeTask p;
  p.report = ProbeTask::ReportEnd(events_.first);
  p.capacity = CapacityUnit(feedback_, ticket->ticket, key);
  p.session = session_;
  p.gate = gate_;
  p.feedback = feedback_;
  p.ticket = *ticket;
  p.header = probe_header(config_.ident.sid, config_.ident.epoch, probe_seq);
  p.bytes.assign(frame.begin(), frame.end());
  p.sid = config_.ident.sid;
  p.epoch = config_.ident.epoch;
  p.probe_seq = probe_seq;
  probe_task_.emplace(rt::spawn(run_probe(std::move(p))));
}

rt::Task<std::expected<void, LaneIoError>> FrameStreamUni::flush() { co_return std::expected<void, LaneIoError>{}; }

rt::Task<std::expected<void, LaneIoError>> FrameStreamUni::shutdown() {
  if (!shutdown_started_) {
    shutdown_started_ = true;
    cancel_everything();
    if (probe_task_) probe_task_->abort();
  }
  for (;;) {
    drain_events();
    std::erase_if(tasks_, [](const auto& t) { return t.second.is_finished(); });
    if (probe_task_ && probe_task_->is_finished()) probe_task_.reset();
    if (tasks_.empty() && !probe_task_) break;
    auto e = co_await events_.second.recv();
    if (e) handle(*e);
  }
  if (failed_->load(std::memory_order_acquire)) {
    co_return std::unexpected(
        LaneIoError{"frame-stream lane failed before it could be closed (connection gone)", false, gone_kind()});
  }
  co_return std::expected<void, LaneIoError>{};
}

}  // namespace tavric_host::carrier_web_wt
