/*
 * Turns one viewer session's control messages into work for the host-control actor and builds the
 * frames that answer them. `dispatch` picks a path by message type and mostly returns a
 * `Flow::wait` around a coroutine, which submits to the session handle or input owner and, where
 * the viewer is owed an answer, queues a `SessionFrame` on the outbox. `initialize` (or
 * `bind_outbox`) has to run first, since `dispatch` panics without an outbox. The visibility
 * paths, the message's and the lease's, share `told_` under its mutex so that one submission runs
 * at a time. Slow work, a web-data read or the wait for an actor's reply, runs in spawned tasks so
 * the message loop is not held by it.
 */
#include "host/viewer_control/control/actor_authority.h"

#include <sstream>
#include <utility>

#include "host/viewer_control/control/message_handlers.h"
#include "host/viewer_control/control/push_frames.h"
#include "host/viewer_control/control/push_workspace.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::authority {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
using input::ClientMessage;

namespace {

constexpr std::string_view kOutboxClosed = "control outbox closed";
constexpr std::string_view kInputTarget = "tavric_host::control::input";

std::string printed(const hc::handles::RefusedCommand& refused) {
  return "RefusedCommand { why: " + std::string(hc::handles::name_of(refused.why)) + " }";
}

// Nests the inner printer, so a command that was not accepted reads "NotAccepted(RefusedCommand {
// why: ... })". The final `std::get` relies on `Refused` being what remains after the two tests
// above it; a new alternative in the variant needs its own branch here or the `get` throws.
std::string printed(const hc::handles::SessionRefusal& refusal) {
  if (const auto* not_accepted = std::get_if<hc::handles::NotAccepted>(&refusal)) {
    return "NotAccepted(" + printed(not_accepted->refused) + ")";
  }
  if (std::holds_alternative<hc::handles::Uncommitted>(refusal)) return "Uncommitted";
  return "Refused(" + std::string(hc::outcome::name_of(std::get<hc::handles::Refused>(refusal).refusal)) + ")";
}

// Streams whichever alternative the reply holds, so each type in `Reply` must have an
// `operator<<`. It serves the error text for a reply that cannot be framed as an acknowledgement.
std::string printed(const hc::outcome::Reply& reply) {
  std::ostringstream out;
  std::visit([&](const auto& v) { out << v; }, reply);
  return out.str();
}

std::vector<std::uint32_t> raw_sids(const std::vector<hc::ids::StreamId>& sids) {
  std::vector<std::uint32_t> out;
  out.reserve(sids.size());
  for (const auto& sid : sids) out.push_back(sid.value());
  return out;
}

// Waits for the actor's reply and hands the push writer the function that
// frames it under the operation the writer kept.
rt::Task<void> relay_reply(hc::handles::WireReplyRoute route, rt::oneshot::Sender<ActorReplyBody> body) {
  auto reply = co_await std::move(route).reply();
  if (!reply) co_return;  // the slot closed unanswered: the writer sees the route closed
  // Held through a shared pointer so that copies of the framing function share one reply instead
  // of duplicating it, and so the reply outlives this coroutine, which ends as soon as the
  // function is sent.
  auto shared = std::make_shared<const hc::outcome::Reply>(std::move(*reply));
  (void)body.send(
      ActorReplyBody([shared](std::string_view operation) { return actor_reply_frame(operation, *shared); }));
}

// Takes the owner by shared pointer, which keeps it alive while the coroutine is suspended. The
// result is success even when the batch is refused, so refused input does not end the session's
// message loop.
rt::Task<ControlResult> submit_input(std::shared_ptr<ActorInputOwner> owner, PointerBatch batch) {
  // The owner's admission decides whether the input may be applied; its
  // answer is not the viewer's business.
  auto submitting = owner->submit_wait_received(std::move(batch.messages), rt::now(), batch.sid, batch.click);
  (void)co_await std::move(submitting);
  co_return ControlResult{};
}

rt::Task<ControlResult> submit_claim(std::shared_ptr<hc::handles::SessionHandle> session) {
  // The viewer learns its role from the role frames, whatever the outcome.
  auto claim = session->submit_intent(hc::command::ClaimControl{});
  (void)co_await std::move(claim);
  co_return ControlResult{};
}

// Builds the session command and also copies the operation name into `op`. Both must carry the
// same text: the command's copy comes back in the actor's `StreamAck`, and `actor_reply_frame`
// compares it with the one kept beside the reply route. Precondition: `is_request(m)` is true.
hc::command::SessionCommand command_of(const ClientMessage& m, std::string& op) {
  namespace cmd = hc::command;
  using hc::ids::ClientOperationId;
  using hc::ids::StreamId;
  using hc::model::stream::SourceRequest;
  if (const auto* r = m.get_if<ClientMessage::StreamAdd>()) {
    op = r->op;
    return cmd::AddStream{ClientOperationId{r->op}, SourceRequest{r->kind, r->id}};
  }
  if (const auto* r = m.get_if<ClientMessage::StreamRemove>()) {
    op = r->op;
    return cmd::RemoveStream{ClientOperationId{r->op}, StreamId{r->sid}};
  }
  if (const auto* r = m.get_if<ClientMessage::StreamSwap>()) {
    op = r->op;
    return cmd::SwapStream{ClientOperationId{r->op}, StreamId{r->sid}, SourceRequest{r->kind, r->id}};
  }
  if (const auto* r = m.get_if<ClientMessage::StreamFocus>()) {
    op = r->op;
    return cmd::SetFocus{ClientOperationId{r->op}, StreamId{r->sid}};
  }
  if (const auto* r = m.get_if<ClientMessage::StreamSub>()) {
    op = r->op;
    return cmd::SetSubscription{ClientOperationId{r->op}, r->sids};
  }
  // Dereferenced without a test: the five other request types are handled above, so under the
  // precondition this one is left. A message outside `is_request` would dereference null here.
  const auto& r = *m.get_if<ClientMessage::PrimaryCapture>();
  op = r.op;
  return cmd::SetPrimaryCapture{ClientOperationId{r.op}, r.enabled};
}

// Must list exactly the types `command_of` can convert. A type added here but not there would fall
// through to the unchecked last case of that function.
bool is_request(const ClientMessage& m) {
  return m.is<ClientMessage::StreamAdd>() || m.is<ClientMessage::StreamRemove>() || m.is<ClientMessage::StreamSwap>() ||
         m.is<ClientMessage::StreamFocus>() || m.is<ClientMessage::StreamSub>() ||
         m.is<ClientMessage::PrimaryCapture>();
}

SharedFrame shared(FrameBuf frame) { return std::make_shared<const FrameBuf>(std::move(frame)); }

hc::model::stream::SourceRequest source_of(std::string kind, std::uint64_t id) {
  return hc::model::stream::SourceRequest{std::move(kind), id};
}

// Settles on one reply frame whatever happens: 500 without a source, 504 when the timeout passes,
// 500 with the error text when the read fails, else the source's own status and body. The
// parameters are taken by value because the task runs detached from the call that spawned it.
rt::Task<void> read_webdata(std::uint32_t id, std::string target, std::shared_ptr<WebDataSource> source,
                            rt::mpsc::Sender<SessionFrame> outbox) {
  FrameBuf frame;
  if (!source) {
    frame = webdata_reply_frame(id, 500, R"({"error":"web data unavailable"})");
  } else {
    auto reading = source->read_catalog(std::move(target));
    auto answered = co_await rt::timeout(kWebDataTimeout, std::move(reading));
    if (!answered) {
      frame = webdata_reply_frame(id, 504, R"({"error":"timeout"})");
    } else if (!*answered) {
      // The error text comes from the source, so it is escaped as a JSON string and the result
      // goes through the size bound, unlike the short fixed bodies above. This JSON is then
      // escaped a second time, as the string value of "body".
      std::string body = R"({"error":)";
      append_json_string(body, answered->error());
      body += '}';
      frame = webdata_bounded_reply(id, 500, body);
    } else {
      frame = webdata_bounded_reply(id, (*answered)->status, (*answered)->body);
    }
  }
  // A session that is gone takes no reply.
  SessionFrame item{SessionFrame::WebData{shared(std::move(frame))}};
  auto sending = outbox.send(std::move(item));
  (void)co_await std::move(sending);
}

// The body as text: every invalid UTF-8 sequence (a stray or truncated byte,
// an overlong form, a surrogate, a code point past U+10FFFF) becomes U+FFFD,
// one per maximal invalid prefix.
std::string utf8_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // `n` is the number of continuation bytes the lead byte calls for. It stays 0 for a byte that
    // cannot start a sequence, such as a stray 0x80, or 0xC0 and 0xC1, which could only begin
    // overlong forms.
    std::size_t n = 0;
    // The range allowed for the first continuation byte. Narrowing it for four lead bytes is what
    // rejects overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4); later
    // continuation bytes use the full 0x80 to 0xBF.
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // `k` counts the bytes accepted so far, lead byte included. For E2 82 41 the loop takes 82 and
    // stops at 41 with k = 2, short of n + 1 = 3: one U+FFFD is written, the scan moves on by 2,
    // and 41 is then read as the letter A. For ED A0 80 it stops at once with k = 1, and the two
    // bytes left are replaced one by one, giving three U+FFFD.
    std::size_t k = 1;
    if (n != 0) {
      for (; k <= n && i + k < s.size(); ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
      }
    }
    if (n != 0 && k == n + 1) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // `k` is at least 1, so the scan moves forward on any input. The byte that broke the
      // sequence is not skipped, because it may begin a valid character.
      i += k;
    }
  }
  return out;
}

}  // namespace

// The body is carried as a JSON string, not as nested JSON. With id 7, status 200 and body `ok`
// the text is `{"body":"ok","id":7,"status":200,"t":"wd_reply"}`. Invalid UTF-8 is replaced before
// escaping, so the frame stays valid JSON text whatever bytes the source returned.
FrameBuf webdata_reply_frame(std::uint32_t id, std::uint16_t status, std::string_view body) {
  // Keys in ascending byte order.
  std::string json = R"({"body":)";
  append_json_string(json, utf8_text(body));
  json += R"(,"id":)" + std::to_string(id) + R"(,"status":)" + std::to_string(status) + R"(,"t":"wd_reply"})";
  return framed_json(json);
}

// Checks twice: the raw body first, to avoid building a frame that cannot fit, then the finished
// frame, because quotes, escapes, the other keys and the length prefix add to it. A body of 32760
// bytes passes the first check and fails the second. The 413 reply is built with the unbounded
// function, so it cannot recurse.
FrameBuf webdata_bounded_reply(std::uint32_t id, std::uint16_t status, std::string_view body) {
  // Escaping never shortens the body: one this long cannot fit, so it is not
  // framed at all (a body past 4 GiB would not even fit the length prefix).
  if (body.size() > kWebDataFrameLimit) return webdata_reply_frame(id, 413, R"({"error":"reply too large"})");
  FrameBuf frame = webdata_reply_frame(id, status, body);
  if (frame.size() > kWebDataFrameLimit) return webdata_reply_frame(id, 413, R"({"error":"reply too large"})");
  return frame;
}

rt::JoinHandle<void> spawn_webdata_read(std::uint32_t id, std::string target, std::shared_ptr<WebDataSource> source,
                                        rt::mpsc::Sender<SessionFrame> outbox) {
  return rt::spawn(read_webdata(id, std::move(target), std::move(source), std::move(outbox)));
}

std::expected<FrameBuf, ControlError> actor_catalog_frame(const CatalogAudience& audience) {
  if (!audience.current) return std::unexpected(ControlError{"catalog has no enumeration authority"});
  return serialize_sources(CatalogSnapshot{*audience.current});
}

// Translates the actor's numeric state into the viewer's state and pause reason. Codes 0 to 3
// leave the switch by `break` with a reason set and share the paused state below; the others
// return directly, without setting a reason. Code 2, for example, gives paused with `not_visible`,
// and code 6 gives no row.
std::optional<WorkspaceRow> viewer_workspace_row(const hc::outcome::publication::WorkspaceRow& row) {
  WorkspaceRow out{.sid = row.sid.value(),
                   .gen = row.generation.value(),
                   .source = {row.source.kind == hc::model::stream::SourceSel::Kind::Window ? SourceKind::window
                                                                                            : SourceKind::display,
                              row.source.id},
                   .label = row.label};
  switch (row.state) {
    case 0: out.reason = PauseReason::capture_paused; break;
    case 1: out.reason = PauseReason::minimized; break;
    case 2: out.reason = PauseReason::not_visible; break;
    case 3: out.reason = PauseReason::secure_desktop; break;
    case 4: out.state = StreamState::starting; return out;
    case 5: out.state = StreamState::active; return out;
    case 7: out.state = StreamState::failed; return out;
    case 8: out.state = StreamState::stopping; return out;
    default: return std::nullopt;  // never published: no state a viewer knows
  }
  out.state = StreamState::paused;
  return out;
}

// A row whose state code has no viewer equivalent is left out and the remaining rows keep their
// order, so the list may be shorter than the snapshot.
FrameBuf actor_workspace_frame(const std::optional<WorkspaceSnapshot>& snapshot) {
  std::vector<WorkspaceRow> rows;
  if (snapshot) {
    rows.reserve(snapshot->rows.size());
    for (const auto& row : snapshot->rows) {
      if (auto seen = viewer_workspace_row(row)) rows.push_back(std::move(*seen));
    }
  }
  return workspace_frame(std::move(rows));
}

// Every caller bounds its JSON far below what the prefix carries; a longer
// one is a fault, never a wrapped prefix.
FrameBuf framed_json(std::string_view json) { return frame_json(json); }

// Key order here is fixed by hand and is not ascending as in the web-data and resize replies. With
// op `a`, ok and streams 3 and 7 the text begins
// `{"t":"stream_ack","op":"a","ok":true,"sids":[3,7]` and ends with the reason, which is written
// even when it is empty.
FrameBuf stream_ack(std::string_view op, bool ok, std::span<const std::uint32_t> sids, std::string_view reason) {
  std::string json = R"({"t":"stream_ack","op":)";
  append_json_string(json, op);
  json += ok ? R"(,"ok":true,"sids":[)" : R"(,"ok":false,"sids":[)";
  for (std::size_t i = 0; i < sids.size(); ++i) {
    if (i > 0) json += ',';
    json += std::to_string(sids[i]);
  }
  json += R"(],"reason":)";
  append_json_string(json, reason);
  json += '}';
  return framed_json(json);
}

// A `StreamAck` names its operation, so it is checked against the one the route was queued under;
// a mismatch is an error, not a frame sent to the wrong request. For a `WorkspaceAck` no such
// check is made and the queued operation is used as it is. Other reply types become an error that
// prints the reply.
std::expected<FrameBuf, std::string> actor_reply_frame(std::string_view operation, const hc::outcome::Reply& reply) {
  if (const auto* ack = std::get_if<hc::outcome::StreamAck>(&reply)) {
    if (ack->op.value() != operation) return std::unexpected(std::string("reply route operation mismatch"));
    return stream_ack(operation, ack->ok, raw_sids(ack->sids), hc::outcome::viewer_code_of(ack->reason));
  }
  if (const auto* ack = std::get_if<hc::outcome::WorkspaceAck>(&reply)) {
    return stream_ack(operation, ack->ok, raw_sids(ack->sids), hc::outcome::viewer_code_of(ack->reason));
  }
  return std::unexpected("unexpected control reply: " + printed(reply));
}

FrameBuf window_resize_ack(const ClientMessage::WindowResize& request, const ResizeOutcome& outcome) {
  // Keys in ascending byte order.
  std::string json = "{";
  if (const auto* applied = std::get_if<ResizeApplied>(&outcome)) {
    // Tells the viewer that the window did not take the size it asked for. A request for 800 by
    // 600 that ends at 800 by 590 is still `ok`, with `constrained` true and h 590; w and h are
    // the applied size, not the requested one.
    const bool constrained = applied->w != request.w || applied->h != request.h;
    json += R"("constrained":)";
    json += constrained ? "true" : "false";
    json +=
        R"(,"gen":)" + std::to_string(request.gen) + R"(,"h":)" + std::to_string(applied->h) + R"(,"ok":true,"op":)";
    append_json_string(json, request.op);
    json += R"(,"sid":)" + std::to_string(request.sid) + R"(,"t":"window_resize_ack","w":)" +
            std::to_string(applied->w) + "}";
    return framed_json(json);
  }
  // `ResizeNotApplied` carries no reason of its own and reads "not_available". It covers both a
  // batch the owner did not accept and one whose outcome was not delivered.
  const std::string reason =
      std::holds_alternative<ResizeRefused>(outcome) ? std::get<ResizeRefused>(outcome).reason : "not_available";
  json += R"("gen":)" + std::to_string(request.gen) + R"(,"ok":false,"op":)";
  append_json_string(json, request.op);
  json += R"(,"reason":)";
  append_json_string(json, reason);
  json += R"(,"sid":)" + std::to_string(request.sid) + R"(,"t":"window_resize_ack"})";
  return framed_json(json);
}

namespace {

// Tells the actor the session's visibility (the page's, hidden while lapsed)
// until it has the latest, then gives up the submitter's turn; `again`: once
// even when unchanged, as the page reports it. A refusal gives it up too.
rt::Task<std::expected<void, hc::handles::SessionRefusal>> tell_visibility(
    std::shared_ptr<hc::handles::SessionHandle> session, std::shared_ptr<ToldVisibility> told, bool again) {
  // Each round works out the current value, submits it and waits, then looks again for a change
  // made meanwhile. Say the lease lapses: false is submitted. If it renews during the wait,
  // `on_lapse` sees `submitting` and leaves; the next round finds true against a told false and
  // submits true. The round after finds them equal and stops.
  for (;;) {
    bool visible = false;
    {
      // Comparing the values and clearing `submitting` happen under one lock. Were they separate,
      // a change landing between them would see a submitter still running, leave the work to it,
      // and not be told. The lock is released before the `co_await`, so it is not held while
      // suspended.
      std::lock_guard lock(told->mutex);
      visible = told->page_visible && !told->lapsed;
      if (!again && told->told == visible) {
        told->submitting = false;
        co_return std::expected<void, hc::handles::SessionRefusal>{};
      }
      told->told = visible;
    }
    again = false;
    auto submitted = session->submit_intent(hc::command::SessionVisibilityChanged{visible});
    auto committed = co_await std::move(submitted);
    if (!committed) {
      std::lock_guard lock(told->mutex);
      told->submitting = false;
      // After a refusal it is not known what the actor holds, so the record is cleared. An empty
      // `told` equals neither true nor false, which makes the next submitter send its value even
      // if it is unchanged.
      told->told.reset();
      co_return committed;
    }
  }
}

// A lapse or a renewal told on its own: a refusal means the session is
// closing, and its end is reported elsewhere.
rt::Task<void> tell_lapse(std::shared_ptr<hc::handles::SessionHandle> session, std::shared_ptr<ToldVisibility> told) {
  auto telling = tell_visibility(std::move(session), std::move(told), false);
  (void)co_await std::move(telling);
}

}  // namespace

// Without a supplied retirement, a releasing-nothing one is created on the first call and kept, so
// later calls return the same object. This does not change `lease_in_use`, whose answer was fixed
// in the constructor.
std::shared_ptr<control_liveness::Retirement> ActorControl::retirement(const SharedFlag& /*liveness_ready*/) {
  if (!parts_.retirement) parts_.retirement = control_liveness::Retirement::none();
  return parts_.retirement;
}

rt::Task<std::expected<ActorControl::Wiring, ControlError>> ActorControl::initialize(Inputs inputs) {
  // Counted before anything can fail; the guard gives the count back.
  parts_.visible_viewers->raise();
  vis_guard_.emplace(vis_record_, parts_.visible_viewers);
  gpad_guard_.emplace(parts_.connection_id, parts_.gamepads);

  std::unique_ptr<WorkspacePush> push;
  if (parts_.workspace) {
    // Copies the receiver, since `parts_.workspace` is used again below for the push. The first
    // frame is queued as a function that reads the watch when it is called, so it shows the
    // workspace at that time and not at the time of queuing.
    auto subscription = *parts_.workspace;
    auto frame_current = [rx = std::move(subscription)]() {
      std::optional<WorkspaceSnapshot> current = *rx.borrow();
      return actor_workspace_frame(current);
    };
    SessionFrame item{SessionFrame::Workspace{std::move(frame_current)}};
    auto sending = inputs.outbox.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(ControlError{std::string(kOutboxClosed)});
    push = std::make_unique<ActorPush<WorkspaceSnapshot>>(
        *parts_.workspace, [](const std::optional<WorkspaceSnapshot>& s) { return actor_workspace_frame(s); });
  }
  // Has to come before `catalog()`, which sends through `outbox_`. Because the workspace item was
  // sent above, it is ahead of the catalogue in the outbox.
  outbox_.emplace(std::move(inputs.outbox));
  seen_visible_ = std::move(inputs.seen_visible);
  if (parts_.is_control_principal()) {
    ControlResult sent = co_await catalog();
    if (!sent) co_return std::unexpected(sent.error());
  }
  Wiring wiring;
  wiring.permissions = parts_.permissions;
  wiring.push = std::move(push);
  wiring.connection_id = parts_.connection_id;
  wiring.liveness_enabled = true;
  // Captures shared pointers and the connection id instead of `this`, so the hook stays valid on
  // its own. A repeated report of the same lapse state returns early, without a submission or a
  // log line.
  wiring.on_lapse = [session = parts_.session, told = told_, connection = parts_.connection_id](bool lapsed) {
    bool submits = false;
    {
      std::lock_guard lock(told->mutex);
      if (told->lapsed == lapsed) return;
      told->lapsed = lapsed;
      if (!told->submitting) submits = told->submitting = true;
    }
    // Else the running submission tells it.
    if (submits) rt::spawn(tell_lapse(session, told)).detach();
    TAVRIC_INFO("tavric_host::control", lapsed ? "control released (liveness lapsed)" : "liveness renewed",
                {"conn", connection});
  };
  co_return wiring;
}

// Anything but a caps message panics. The latched wire and the stream limit are read here, before
// the coroutine runs, so the task does not depend on the message staying alive.
Flow ActorControl::capability_latched(const ClientMessage& caps) {
  const auto* c = caps.get_if<ClientMessage::Caps>();
  if (c == nullptr) rt::panic("capability_latched takes a caps message");
  auto run = [](std::shared_ptr<hc::handles::SessionHandle> session,
                hc::command::CapabilityLatched latched) -> rt::Task<ControlResult> {
    auto submitting = session->submit_intent(latched);
    auto committed = co_await std::move(submitting);
    if (!committed) co_return std::unexpected(ControlError{"capability commit: " + printed(committed.error())});
    co_return ControlResult{};
  };
  return Flow::wait(run(parts_.session, hc::command::CapabilityLatched{parts_.wire_latched(), c->max_streams}));
}

// Quietly succeeds without sending when the session may not see the catalogue, when there is no
// catalogue source, or when the actor refuses. An audience without a current source and a closed
// outbox are errors for the caller.
rt::Task<ControlResult> ActorControl::catalog() {
  if (!parts_.is_control_principal() || !parts_.catalog) co_return ControlResult{};
  std::optional<CatalogAudience> audience = co_await parts_.catalog->list_catalog();
  if (!audience) co_return ControlResult{};  // refused: nothing to show
  auto frame = actor_catalog_frame(*audience);
  if (!frame) co_return std::unexpected(frame.error());
  auto queuing = queue_item(SessionFrame{SessionFrame::ControlOnly{shared(std::move(*frame))}});
  co_return co_await std::move(queuing);
}

// A method other than GET is ignored and gets no reply. At most one read runs per session: a
// second request while `webdata_task_` is unfinished gets 429, and once it has finished the handle
// is replaced by the next read. The read gets its own copy of the outbox sender.
rt::Task<ControlResult> ActorControl::webdata(std::uint32_t id, std::string method, std::string target) {
  if (method != "GET") co_return ControlResult{};
  // The busy check comes before the permission check.
  if (webdata_task_ && !webdata_task_->is_finished()) {
    auto queuing =
        queue_item(SessionFrame{SessionFrame::WebData{shared(webdata_bounded_reply(id, 429, R"({"error":"busy"})"))}});
    co_return co_await std::move(queuing);
  }
  if (!parts_.is_control_principal()) {
    auto queuing = queue_item(SessionFrame{
        SessionFrame::WebData{shared(webdata_bounded_reply(id, 403, R"({"error":"catalog permission required"})"))}});
    co_return co_await std::move(queuing);
  }
  webdata_task_ = spawn_webdata_read(id, std::move(target), parts_.webdata, *outbox_);
  co_return ControlResult{};
}

// Tells the actor first, then updates the host's local count. If the commit is refused the
// function returns before `vis_record_` and the viewer count change, though `told_` already holds
// the page's new value.
rt::Task<ControlResult> ActorControl::visibility(bool visible) {
  bool submits = false;
  {
    std::lock_guard lock(told_->mutex);
    told_->page_visible = visible;
    // Claims the submitter's turn in the same locked step that stores the new value. When another
    // submission already has the turn, this call goes on without waiting for the commit.
    if (!told_->submitting) submits = told_->submitting = true;
  }
  // Else a lapse's submission is running and tells the actor this too.
  if (submits) {
    auto telling = tell_visibility(parts_.session, told_, true);
    auto committed = co_await std::move(telling);
    if (!committed) co_return std::unexpected(ControlError{"visibility commit: " + printed(committed.error())});
  }
  bool was_hidden = false;
  {
    std::lock_guard lock(vis_record_->mutex);
    was_hidden = vis_record_->hidden;
    vis_record_->hidden = !visible;
  }
  if (parts_.feedback) parts_.feedback->note_visibility(visible);
  // `was_hidden` and `visible` are opposite senses, so inequality means the state stayed the same:
  // a shown page reported visible again gives false and true. Without this return a repeated
  // report would raise or lower the shared count twice and put it out of balance.
  if (was_hidden != visible) co_return ControlResult{};  // no change
  if (visible) {
    parts_.visible_viewers->raise();
    if (seen_visible_) seen_visible_->store(true, std::memory_order_release);
    if (parts_.feedback) {
      parts_.feedback->resume_actor_video();
      parts_.feedback->discard_frozen_cut_evidence();
    }
  } else {
    parts_.visible_viewers->lower();
  }
  co_return ControlResult{};
}

rt::Task<ControlResult> ActorControl::stream_visibility(ClientMessage::StreamVisible message) {
  bool permitted = false;
  // Read before the submission, so it reflects the state before this change. A stream with no live
  // epoch counts as not permitted, while an epoch with no hook attached counts as permitted. The
  // stream is then resumed only if the commit succeeded, it was turned on, and it was not already
  // permitted.
  if (auto epoch = parts_.feedback ? parts_.feedback->current_epoch(message.sid) : std::nullopt) {
    permitted = parts_.feedback->video_permitted(message.sid, *epoch).value_or(true);
  }
  auto submitted = parts_.session->submit_intent(hc::command::StreamVisibilityChanged{
      hc::ids::StreamId{message.sid}, hc::ids::Generation{message.gen}, message.on});
  auto committed = co_await std::move(submitted);
  if (committed && message.on && !permitted && parts_.feedback)
    parts_.feedback->resume_actor_stream(message.sid, true, message.gen);
  co_return ControlResult{};
}

// The catalogue is sent again only after the actor commits the change, because it names the
// current primary source. A refusal leaves the viewer's catalogue as it was and is not an error.
rt::Task<ControlResult> ActorControl::set_source(ClientMessage::SetSource message) {
  auto submitted =
      parts_.session->submit_intent(hc::command::SetPrimarySource{source_of(std::move(message.kind), message.id)});
  auto committed = co_await std::move(submitted);
  if (!committed) co_return ControlResult{};
  co_return co_await catalog();
}

// Input is separated first by handler family; the remaining types are tested one at a time. Some
// branches move strings out of the message, so the caller should not read it again once it is
// handled. `not_handled` is returned with the message untouched.
Flow ActorControl::dispatch(ClientMessage& message) {
  if (!outbox_) rt::panic("initialized");
  if (handler_family(message.index()) == HandlerFamily::input) return forward_input(message);
  if (message.is<ClientMessage::Refocus>()) return Flow::handled();
  if (message.is<ClientMessage::Claim>()) return Flow::wait(submit_claim(parts_.session));
  if (const auto* vis = message.get_if<ClientMessage::Visible>()) return Flow::wait(visibility(vis->on));
  if (auto* vis = message.get_if<ClientMessage::StreamVisible>()) return Flow::wait(stream_visibility(*vis));
  if (auto* source = message.get_if<ClientMessage::SetSource>()) return Flow::wait(set_source(std::move(*source)));
  if (auto* wd = message.get_if<ClientMessage::WebData>()) {
    return Flow::wait(webdata(wd->id, std::move(wd->method), std::move(wd->target)));
  }
  if (const auto* resize = message.get_if<ClientMessage::WindowResize>()) return window_resize(*resize);
  if (is_request(message)) {
    std::string op;
    auto command = command_of(message, op);
    return request(std::move(op), std::move(command));
  }
  return Flow::not_handled();
}

Flow ActorControl::request(std::string op, hc::command::SessionCommand command) {
  // The coroutine lambda captures nothing and takes what it needs as parameters. Parameters are
  // kept in the coroutine's frame, whereas captures live in the closure, which is gone once this
  // function returns. `self` is a plain pointer, so the `ActorControl` must outlive the returned
  // flow.
  auto run = [](ActorControl* self, std::string op, hc::command::SessionCommand command) -> rt::Task<ControlResult> {
    auto submitting = self->parts_.session->submit_request(std::move(command));
    auto route = co_await std::move(submitting);
    auto replying = self->reply(std::move(op), std::move(route));
    co_return co_await std::move(replying);
  };
  return Flow::wait(run(this, std::move(op), std::move(command)));
}

// Queues the receiving end at once and lets a detached task wait for the actor. The answer's place
// in the outbox is thus set when the request is made, not when the actor replies, and the message
// loop can go on to the next message.
rt::Task<ControlResult> ActorControl::reply(
    std::string operation, std::expected<hc::handles::WireReplyRoute, hc::handles::RefusedCommand> route) {
  if (!route) co_return std::unexpected(ControlError{"Actor request was not enqueued: " + printed(route.error())});
  auto [tx, rx] = rt::oneshot::channel<ActorReplyBody>();
  rt::spawn(relay_reply(std::move(*route), std::move(tx))).detach();
  SessionFrame item{SessionFrame::ActorReply{std::move(operation), std::move(rx)}};
  auto sending = outbox_->send(std::move(item));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(ControlError{std::string(kOutboxClosed)});
  co_return ControlResult{};
}

// Input takes one of three ways: submitted at once when admitted, held by `submit_once_admitted`
// while the session has control but no route, or dropped. An admitted message clears
// `admit_wait_spent_`, so a route that closes later gets a fresh wait. Drops report `handled`, not
// an error.
Flow ActorControl::forward_input(ClientMessage& message) {
  if (!parts_.input) return Flow::handled();
  const bool admitted = parts_.may_act();
  if (admitted) admit_wait_spent_ = false;
  if (!admitted && (admit_wait_spent_ || !awaits_route())) return Flow::handled();
  // The line's time is where a viewer's input is read off the control stream.
  TAVRIC_DEBUG(kInputTarget, "input received", {"kind", message.index()});
  ClassifiedInput classified = classify_input(std::move(message));
  PointerBatch batch;
  if (auto* pointer = std::get_if<PointerBatch>(&classified)) {
    batch = std::move(*pointer);
  } else {
    batch.messages.push_back(std::move(std::get<ClientMessage>(classified)));
  }
  if (!admitted) return Flow::wait(submit_once_admitted(std::move(batch)));
  return Flow::wait(submit_input(parts_.input, std::move(batch)));
}

// Meaningful once `may_act` has answered false, as both callers ensure: it asks whether the
// session's own permissions still grant control. Without permissions the answer is no, so the
// input is dropped without a wait.
bool ActorControl::awaits_route() const {
  return parts_.permissions && parts_.permissions->may_configure_media(false, 0);
}

rt::Task<ControlResult> ActorControl::submit_once_admitted(PointerBatch batch) {
  // Keys typed at once after sign-in reach the session as it is granted
  // control, before the route that aims them is installed.
  const rt::Instant until = rt::now() + kAdmitWait;
  // Tests admission before the deadline, so a route that opens during the last sleep still gets
  // the batch. Losing control ends the wait early. Either way out without admission marks the wait
  // as spent; otherwise each following key would hold the control stream for up to another 2
  // seconds.
  while (!parts_.may_act()) {
    if (rt::now() >= until || !awaits_route()) {
      admit_wait_spent_ = true;
      TAVRIC_DEBUG(kInputTarget, "input dropped: the input route did not admit it");
      co_return ControlResult{};
    }
    co_await rt::sleep(kAdmitPoll);
  }
  co_return co_await submit_input(parts_.input, std::move(batch));
}

rt::Task<ControlResult> ActorControl::queue_frame(FrameBuf frame) {
  auto queuing = queue_item(SessionFrame{SessionFrame::Frame{shared(std::move(frame))}});
  co_return co_await std::move(queuing);
}

rt::Task<ControlResult> ActorControl::queue_item(SessionFrame item) {
  auto sending = outbox_->send(std::move(item));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(ControlError{std::string(kOutboxClosed)});
  co_return ControlResult{};
}

// Answers each request with an acknowledgement, refusals included. Requests refused by these
// checks do not touch `last_resize_`, so they do not extend the limit: after an attempt at 0 ms,
// one at 150 ms is refused and one at 200 ms goes ahead.
Flow ActorControl::window_resize(const ClientMessage::WindowResize& request) {
  auto refuse = [&](std::string reason) {
    return Flow::wait(queue_frame(window_resize_ack(request, ResizeRefused{std::move(reason)})));
  };
  if (!parts_.may_act()) return refuse("not_authorized");
  if (parts_.is_display_row(request.sid, request.gen)) return refuse("not_resizable");
  const rt::Instant now = rt::now();
  if (last_resize_ && now - *last_resize_ < kResizeInterval) return refuse("rate_limited");
  if (!parts_.input) return refuse("not_authorized");
  // Set before the outcome is known: a failed attempt also starts the window.
  last_resize_ = now;
  // Takes its own copy of the request, because the reference given to `window_resize` may be gone
  // by the time the task resumes. The outcome starts as not applied and is replaced only if the
  // owner accepts the batch and then delivers a result, so each path reaches the acknowledgement
  // below.
  auto run = [](ActorControl* self, ClientMessage::WindowResize request) -> rt::Task<ControlResult> {
    auto [tx, rx] = rt::oneshot::channel<ResizeOutcome>();
    std::vector<ClientMessage> batch;
    batch.emplace_back(request);
    ResizeOutcome outcome = ResizeNotApplied{};
    auto submitting = self->parts_.input->submit_wait(std::move(batch), std::move(tx), request.sid, false);
    const bool admitted = co_await std::move(submitting);
    if (admitted) {
      auto applied = co_await rx;
      if (applied) outcome = std::move(*applied);
    }
    auto queuing = self->queue_frame(window_resize_ack(request, outcome));
    co_return co_await std::move(queuing);
  };
  return Flow::wait(run(this, request));
}

}  // namespace tavric_host::control::authority
