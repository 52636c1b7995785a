/*
 * Runs the relayed intake against a real authorisation state, from a built request to the status,
 * body, headers and log lines of the reply. The fixture signs in one viewer, puts one edge on the
 * roster and offers a scripted negotiator that records its arguments. The runtime's clock is
 * virtual, so deadlines of 30 s are tested exactly and without waiting. After refusals the tests
 * try to reserve the viewer's capability again, which shows whether a reservation was left behind.
 * One test replaces the script with the host's real negotiation, run on a thread and runtime of
 * its own.
 */
#include "host/sessions/signaling_expose/intake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/sessions/signaling/negotiation.h"
#include "host/web/authz_state/testing/remote_viewer.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/certificate.h"

namespace tavric_host::signaling_expose {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::Response;

constexpr const char* kEdge = "edge-node-a";

// A body that arrives after `delay`, whole, or fails as a reset stream would.
class LateBody final : public platform::http::BodySource {
 public:
  LateBody(std::string body, rt::Duration delay, bool fail = false)
      : body_(std::move(body)), delay_(delay), fail_(fail) {}
  // Hands the text out in pieces of at most max_bytes and then reports the end with an empty
  // optional. An empty body therefore ends on the first call, and a failing one does not hand out
  // any of its text.
  rt::Task<platform::http::Result<std::optional<std::string>>> next_chunk(std::size_t max_bytes) override {
    if (delay_ > rt::Duration{}) {
      // exchange sets the delay to zero, so the wait comes before the first chunk and not again
      // before later ones.
      auto waiting = rt::sleep(std::exchange(delay_, rt::Duration{}));
      co_await std::move(waiting);
    }
    if (fail_) co_return platform::http::fail(platform::http::ErrorCode::body_incomplete, "stream reset");
    if (offset_ >= body_.size()) co_return std::nullopt;
    std::string chunk = body_.substr(offset_, max_bytes);
    offset_ += chunk.size();
    co_return chunk;
  }

 private:
  std::string body_;
  rt::Duration delay_;
  bool fail_;
  std::size_t offset_ = 0;
};

// What the scripted negotiator was handed. `budget` is the time left until the deadline at the
// moment of the call, not the whole allowance.
struct NegotiatorCall {
  std::string edge;
  std::string capability;
  rt::Duration budget;
  std::string offer;
  bool native = false;
  bool safari = false;
};

// The intake over a real authorisation state with one signed-in viewer, a
// roster of one edge and a negotiator that answers from a script.
class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    // Signing in mints the capability that the tests then present; its id is a valid header value
    // as it stands.
    auto cap = w_.run(w_.signed_in("velid"));
    EXPECT_TRUE(cap.has_value());
    capability_ = cap->capability_id;
    w_.run([](registration::AdmittedSet roster) -> rt::Task<void> {
      auto admitted = co_await roster->write();
      admitted->insert(kEdge);
    }(roster_));
    // Filled last in the constructor; the one case that needs an unset cell swaps in another
    // instead of emptying this one.
    cell_->set(w_.state);
  }

  Intake intake() {
    // The script takes the reservation by value and does not keep it, so it is given up once the
    // call is done. Edge and capability are recorded as they arrive, which shows what the intake
    // really passed on.
    auto negotiate = std::make_shared<const Negotiator>(
        [this](std::shared_ptr<authz_state::AuthzState>, authz::EdgeId edge,
               authz_state::QuarantineReservation reservation, rt::Instant deadline, std::string offer, bool native,
               bool safari, signaling::IceServerList) -> rt::Task<OfferResult> {
          calls_.push_back({edge.id, reservation.capability_id(), deadline - rt::now(), offer, native, safari});
          co_return answer_;
        });
    // The cell is copied now, so a test must change cell_ before it calls this. open_ and answer_
    // are read through `this` when a request runs and may be changed later. No sources handler is
    // set, so that path answers 404.
    return {.negotiator = negotiate, .cell = cell_, .roster = roster_, .edge_ingress_open = [this] { return open_; }};
  }

  // A request that passes all checks as it stands; tests spoil one property at a time. The
  // defaults give a small body that arrives at once.
  Request offer(std::string body = "v=0\r\n", rt::Duration delay = {}, bool fail = false) {
    Request request;
    request.set_method("POST");
    request.set_target("/webrtc/offer");
    request.extensions().insert(velid_expose::gate::AuthenticatedPeer{kEdge});
    request.add_header("x-tavric-capability", capability_);
    request.set_body(std::make_unique<LateBody>(std::move(body), delay, fail));
    return request;
  }

  // An offer request to `target`, with or without the viewer's capability.
  Request offer_request(std::string body, std::string_view target, bool capability) {
    // Differs from offer() in that the target is free and the capability header can be left out,
    // so a refusal for the missing header can be told from one for its content.
    Request request;
    request.set_method("POST");
    request.set_target(target);
    request.extensions().insert(velid_expose::gate::AuthenticatedPeer{kEdge});
    if (capability) request.add_header("x-tavric-capability", capability_);
    request.set_body(std::make_unique<LateBody>(std::move(body), rt::Duration{}));
    return request;
  }

  // Builds a new intake per request, so changes made to the fixture between two calls take effect.
  Response serve(Request request) { return w_.run(route_with(intake(), std::move(request))); }

  // Whether the viewer's capability can be reserved now (no reservation holds it).
  bool capability_free() {
    authz::EdgeId edge{kEdge};
    // The reservation this makes is a temporary and ends with the statement, so the probe does not
    // itself occupy the capability and can be repeated.
    return w_.run(w_.state->reserve_quarantine(capability_, std::move(edge))).has_value();
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : log_->events()) {
      if (e.level == platform::log::Level::warn) out.push_back(e.payload);
    }
    return out;
  }

  // Looks through lines of all recorded levels, not warnings alone, as the capability must not
  // turn up at debug either.
  void expect_no_secret_logged() const {
    for (const auto& line : log_->lines()) EXPECT_EQ(line.find(capability_), std::string::npos) << line;
  }

  authz_state::testing::RemoteWorld w_;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::string capability_;
  registration::AdmittedSet roster_ = registration::new_set();
  std::shared_ptr<AuthzStateCell> cell_ = std::make_shared<AuthzStateCell>();
  bool open_ = true;
  // What the script returns to the intake; a test assigns an unexpected value here to play a
  // failed negotiation.
  OfferResult answer_ = std::string("v=0\r\nanswer\r\n");
  std::vector<NegotiatorCall> calls_;
};

// Checks the whole reply, headers included, so the tests that use it also hold the intake to its
// "no-store" rule on refusals.
void expect_reply(const Response& response, unsigned status, const std::string& body,
                  std::string_view type = "text/plain") {
  EXPECT_EQ(response.status(), status) << response.body();
  EXPECT_EQ(response.body(), body);
  EXPECT_EQ(response.header("content-type"), std::optional<std::string_view>(type));
  EXPECT_EQ(response.header("cache-control"), std::optional<std::string_view>("no-store"));
}

TEST_F(IntakeTest, OnlyPostToTheTwoExactPathsIsRouted) {
  struct Case {
    const char* method;
    const char* target;
  };
  // Paths must match to the last character, so a trailing slash or an added "s" is another path.
  // The empty target stands for "/", and "/webrtc/sources" is refused because this intake has no
  // handler for it. Capability and peer are valid throughout, so method or path must be the
  // reason.
  for (const Case& c : {Case{"GET", "/webrtc/offer"}, Case{"POST", "/webrtc/offer/"}, Case{"POST", "/webrtc/offers"},
                        Case{"POST", "/webrtc"}, Case{"POST", ""}, Case{"POST", "/webrtc/sources"}}) {
    Request request = offer();
    request.set_method(c.method);
    request.set_target(c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    expect_reply(serve(std::move(request)), 404, "not found");
  }
  EXPECT_TRUE(calls_.empty());
  // A wrong path or method is answered without a warning.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(IntakeTest, RefusalsBeforeTheReservation) {
  struct Case {
    const char* name;
    bool open;
    std::optional<std::string> peer;
    std::vector<std::string> capabilities;
    bool cell_set;
    unsigned status;
    std::string body;
    std::string warning;  // empty: nothing logged
  };
  // Well formed but not the viewer's capability: it satisfies the header check, so the case with
  // the empty cell gets as far as the state lookup.
  const std::string hex64(64, 'a');
  const std::string a = std::string(" edge=\"") + kEdge + "\"";
  const std::string cap = "relayed webrtc offer: missing/duplicate capability header — refusing" + a;
  const std::string one = "exactly one capability required";
  // Ordered like the checks in route_with. Each case satisfies the checks before the one it aims
  // at, except that the first also lacks a peer, which shows that the switch is asked earlier.
  const std::vector<Case> cases = {
      // Off is answered before the edge is looked at: this request has no peer at all.
      {"ingress off", false, std::nullopt, {hex64}, true, 403, "From-anywhere access is off", ""},
      {"no peer",
       true,
       std::nullopt,
       {hex64},
       true,
       403,
       "no authenticated edge",
       "relayed webrtc offer: no authenticated peer — refusing"},
      {"off roster",
       true,
       "edge-x",
       {hex64},
       true,
       403,
       "edge not in roster",
       "relayed webrtc offer: edge not in roster — refusing edge=\"edge-x\""},
      {"letter case",
       true,
       "EDGE-NODE-A",
       {hex64},
       true,
       403,
       "edge not in roster",
       "relayed webrtc offer: edge not in roster — refusing edge=\"EDGE-NODE-A\""},
      {"no capability", true, kEdge, {}, true, 400, one, cap},
      {"two capabilities", true, kEdge, {hex64, hex64}, true, 400, one, cap},
      {"63 characters", true, kEdge, {std::string(63, 'a')}, true, 400, one, cap},
      {"65 characters", true, kEdge, {std::string(65, 'a')}, true, 400, one, cap},
      {"upper-case hex", true, kEdge, {std::string(63, 'a') + "A"}, true, 400, one, cap},
      {"not hex", true, kEdge, {std::string(63, 'a') + "g"}, true, 400, one, cap},
      {"control byte", true, kEdge, {std::string(63, 'a') + "\x01"}, true, 400, one, cap},
      {"empty", true, kEdge, {""}, true, 400, one, cap},
      {"cell empty",
       true,
       kEdge,
       {hex64},
       false,
       503,
       "authorization not ready",
       "relayed webrtc offer: authorization state not ready — refusing" + a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    open_ = c.open;
    // The filled cell is kept aside and put back at the end of the pass, so the empty one affects
    // its own case only, and the probe after the loop sees the real state.
    auto saved_cell = cell_;
    if (!c.cell_set) cell_ = std::make_shared<AuthzStateCell>();
    Request request;
    request.set_method("POST");
    request.set_target("/webrtc/offer");
    if (c.peer) request.extensions().insert(velid_expose::gate::AuthenticatedPeer{*c.peer});
    for (const auto& v : c.capabilities) request.add_header("x-tavric-capability", v);
    request.set_body(std::make_unique<platform::http::StringBodySource>("v=0"));
    expect_reply(serve(std::move(request)), c.status, c.body);
    // Compares the full list, so a second warning for the same refusal would fail as well.
    EXPECT_EQ(warnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    cell_ = saved_cell;
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(capability_free()) << "no refusal took a reservation";
}

TEST_F(IntakeTest, AnAnswerCarriesTheOfferFlagsAndOneBudget) {
  // The delay of 29 s passes on the virtual clock. It stays under the 30 s deadline, so the offer
  // gets through with very little time left.
  Request request = offer("v=0\r\noffer\r\n", 29s);
  // The query must not disturb the route match, and "native" must be found although it is the
  // second piece.
  request.set_target("/webrtc/offer?x=1&native");
  request.add_header("user-agent", "Mozilla/5.0 Version/17.0 Safari/605.1.15");
  expect_reply(serve(std::move(request)), 200, "v=0\r\nanswer\r\n", "application/sdp");
  ASSERT_EQ(calls_.size(), 1U);
  EXPECT_EQ(calls_[0].edge, kEdge);
  EXPECT_EQ(calls_[0].capability, capability_);
  EXPECT_EQ(calls_[0].offer, "v=0\r\noffer\r\n");
  // An exact comparison works because virtual time moves with the sleeps and not with the speed of
  // the machine.
  EXPECT_EQ(calls_[0].budget, 1s) << "the body read spent 29 s of the 30 s budget";
  EXPECT_TRUE(calls_[0].native);
  EXPECT_TRUE(calls_[0].safari);
  EXPECT_TRUE(warnings().empty());
  expect_no_secret_logged();
}

TEST_F(IntakeTest, BodyFaultsReleaseTheReservation) {
  struct Case {
    const char* name;
    std::string body;
    rt::Duration delay;
    bool fail;
    unsigned status;
    std::string reply;
    std::string warning;
  };
  const std::string edge = std::string(" edge=\"") + kEdge + "\"";
  // 31 s is past the 30 s deadline, and 262,145 bytes is one over the limit. An overlong body and
  // a broken stream share the 413 reply and the warning, since the intake does not tell them
  // apart. The bytes 0xff and 0xfe cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"late", "v=0", 31s, false, 408, "offer body timeout",
       "relayed webrtc offer: body did not arrive within the deadline — refusing" + edge},
      {"one byte over",
       std::string(262'145, 'a'),
       {},
       false,
       413,
       "offer too large",
       "relayed webrtc offer: body exceeded 262144 bytes or errored — refusing" + edge},
      {"read error",
       "",
       {},
       true,
       413,
       "offer too large",
       "relayed webrtc offer: body exceeded 262144 bytes or errored — refusing" + edge},
      {"not utf-8",
       "v=0\xff\xfe",
       {},
       false,
       400,
       "offer not valid utf-8",
       "relayed webrtc offer: body is not valid UTF-8 — refusing" + edge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    expect_reply(serve(offer(c.body, c.delay, c.fail)), c.status, c.reply);
    EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
    // The same capability serves all the cases, so a reservation left behind here would also turn
    // the next case into a 503.
    EXPECT_TRUE(capability_free()) << "the reservation was released";
    expect_no_secret_logged();
  }
  EXPECT_TRUE(calls_.empty());
  // The counterpart to the case one byte over: the limit itself passes, and the full text reaches
  // the negotiator.
  expect_reply(serve(offer(std::string(262'144, 'a'))), 200, "v=0\r\nanswer\r\n", "application/sdp");
  ASSERT_EQ(calls_.size(), 1U);
  EXPECT_EQ(calls_[0].offer.size(), 262'144U) << "a body of exactly the limit passes";
}

TEST_F(IntakeTest, ARefusedReservationIsUnavailable) {
  // A well-formed capability the state never minted.
  Request request;
  // No body is set, and none is needed: the reservation is refused before the intake reads it.
  request.set_method("POST");
  request.set_target("/webrtc/offer");
  request.extensions().insert(velid_expose::gate::AuthenticatedPeer{kEdge});
  request.add_header("x-tavric-capability", std::string(64, '0'));
  expect_reply(serve(std::move(request)), 503, "quarantine admission unavailable");
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1U);
  // Only the start is compared, because the text after "error=" comes from the authorisation
  // state.
  EXPECT_TRUE(
      logged[0].starts_with(std::string("relayed webrtc offer: reservation refused edge=\"") + kEdge + "\" error="))
      << logged[0];
  EXPECT_TRUE(calls_.empty());
}

TEST_F(IntakeTest, AReservationThatMissesTheDeadlineIsUnavailableAndHoldsNothing) {
  // An owner's revocation of another account holds the state's lock for 40 s (its store is slow to list).
  w_.store->list_delay = 40s;
  struct Outcome {
    Response response;
    rt::Duration waited;
  };
  auto outcome =
      w_.run([](std::shared_ptr<authz_state::AuthzState> state, Intake intake, Request request) -> rt::Task<Outcome> {
        // Spawned, not awaited, so that it runs beside the offer; awaiting it here would free the
        // lock before the offer starts.
        auto revoking = rt::spawn(state->revoke_owner_access("google", "someone-else"));
        // Gives the revocation time to take the lock first. It then holds it for about 39.99 s
        // after the offer begins, well past the offer's deadline.
        auto settling = rt::sleep(10ms);
        co_await std::move(settling);
        const rt::Instant start = rt::now();
        auto serving = route_with(std::move(intake), std::move(request));
        Response response = co_await std::move(serving);
        // Measured before the revocation is awaited, so the figure covers the offer alone. The
        // wait that follows lets the lock come free, so the later probe finds a state nobody is
        // holding.
        const rt::Duration waited = rt::now() - start;
        (void)co_await revoking;
        co_return Outcome{std::move(response), waited};
      }(w_.state, intake(), offer()));
  expect_reply(outcome.response, 503, "quarantine admission unavailable");
  // The figure tells the two outcomes apart: 30 s means the timeout cut the wait short, about 40 s
  // would mean it waited for the lock.
  EXPECT_EQ(outcome.waited, 30s) << "refused at the offer's deadline, not when the lock came free";
  EXPECT_EQ(warnings(), std::vector<std::string>{std::string("relayed webrtc offer: reservation did not complete "
                                                             "within the deadline — refusing edge=\"") +
                                                 kEdge + "\""});
  EXPECT_TRUE(calls_.empty());
  w_.store->list_delay = {};
  EXPECT_TRUE(capability_free()) << "the late reservation holds nothing";
  expect_no_secret_logged();
}

TEST_F(IntakeTest, AFailedNegotiationShowsOnlyItsOwnMessage) {
  struct Case {
    OfferFailure failure;
    unsigned status;
  };
  for (const Case& c : {Case{{"native_codec_conflict: another viewer", "policy book: h265 held", true}, 422},
                        Case{{"set_remote_description: bad m-line", "sdp line 4", false}, 500}}) {
    SCOPED_TRACE(c.status);
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    answer_ = std::unexpected(c.failure);
    expect_reply(serve(offer()), c.status, c.failure.message);
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"relayed webrtc offer failed error=\"" + c.failure.display() + "\""});
  }
}

// A data-channel offer as a browser sends it, with one host candidate.
std::string data_offer() {
  // Static, so the key pair is generated once and all offers of the run share its fingerprint. The
  // certificate has to be real in form only: these offers are built to be refused, and no
  // handshake follows.
  static const auto cert = *platform::webrtc::DtlsCertificate::generate();
  // The "a=ice-pwd" and "a=setup" lines are search texts in the refusal cases below, so a change
  // here must be made there too. ICE asks for at least 4 characters of ufrag and 22 of password;
  // these have 4 and 24.
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122260223 127.0.0.1 50999 typ host\r\n"
         "a=ice-ufrag:Zq3v\r\na=ice-pwd:0123456789abcdefghijklmn\r\na=fingerprint:" +
         cert->fingerprint().to_sdp() + "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
}

// `offer` with its first `from` replaced by `to`.
std::string with(std::string offer, std::string_view from, std::string_view to) {
  // If `from` does not occur, the offer comes back unchanged and a case built on it would send a
  // good offer, so the search text has to match to the letter.
  const auto at = offer.find(from);
  if (at != std::string::npos) offer.replace(at, from.size(), to);
  return offer;
}

// The negotiation's outcome as the serving hosts' negotiators hand it to
// the intake; a refused offer's connection, closed detached, is gone before
// it returns.
rt::Task<OfferResult> negotiated(std::shared_ptr<platform::webrtc::IceLoop> loop, std::string offer,
                                 signaling::NegotiationOptions options) {
  auto done = co_await signaling::negotiate_with_track_owner(std::move(offer), std::move(options));
  // The failure goes through failure_of, the intake's own conversion, so the status tests below
  // cover the conflict and refused-offer flags from their source to the reply.
  OfferResult out = done ? OfferResult(done->answer) : std::unexpected(failure_of(std::move(done.error())));
  // A successful negotiation leaves a carrier and a connection open, and nobody else here will
  // close them. A refused one offers no handle to close, so the loop below has to wait it out.
  if (done) {
    co_await done->carrier->close_joined();
    co_await done->pc->close();
  }
  // Polls up to 200 times at 10 ms, about 2 s in all. It returns even if an agent is still alive
  // then; the count after the last case is what reports that.
  for (int i = 0; i < 200 && loop->live_agents() != 0; ++i) co_await rt::sleep(std::chrono::milliseconds(10));
  co_return out;
}

// The host's negotiation itself behind the intake, on a runtime of its own
// (the intake's is virtual).
Negotiator real_negotiator(std::shared_ptr<platform::webrtc::IceLoop> loop) {
  return
      [loop](std::shared_ptr<authz_state::AuthzState>, authz::EdgeId, authz_state::QuarantineReservation, rt::Instant,
             std::string offer, bool native, bool safari, signaling::IceServerList ice) -> rt::Task<OfferResult> {
        // `quarantined` is set because offers of this intake run under a quarantine reservation.
        // The loopback address keeps candidates independent of the machine's network interfaces.
        signaling::NegotiationOptions options{.ice_servers = std::move(ice),
                                              .native = native,
                                              .safari = safari,
                                              .quarantined = true,
                                              .loop = loop,
                                              .local_addresses = {"127.0.0.1"}};
        OfferResult result;
        // Joining at once makes the captures by reference sound, since this frame cannot go on
        // before the thread ends. It also holds up the intake's runtime meanwhile, and the
        // reservation, a parameter of this coroutine, stays held until the negotiation is over.
        std::thread([&] {
          rt::Runtime runtime = rt::Runtime::multi_thread(1);
          result = runtime.block_on(negotiated(loop, std::move(offer), std::move(options)));
        }).join();
        co_return result;
      };
}

// `status` has no default, so a case must name it; the members with defaults describe an ordinary
// offer and are written out only where a case departs from it.
struct RelayedCase {
  const char* name;
  std::string body;
  std::string target = "/webrtc/offer";
  bool capability = true;
  bool googcc = false;
  unsigned status;
  std::string reason;  // a piece of the body
};

// The relayed "/webrtc/offer" from the edge's request to its reply, with the
// host's negotiation behind it: what the viewer sent wrong is 4xx with the
// route's reason, the host's own refusal stays 500. Each refusal gives the
// viewer's reservation back.
TEST_F(IntakeTest, EachRefusalOfARelayedOfferHasItsStatusAndReason) {
  platform::env::ScopedVar no_stun("TAVRIC_ICE_STUN", "");
  // One loop for all cases, so the count of live agents at the end covers the whole run, not just
  // the last negotiation.
  const auto loop = platform::webrtc::IceLoop::start();
  const std::string offer = data_offer();
  // The first four are stopped by the intake itself, the rest reach the negotiation. The last two
  // send the same offer to the same target and differ in a host switch alone: without it the offer
  // is at fault (400), with it the host is (500).
  const std::vector<RelayedCase> cases{
      {.name = "another path", .body = offer, .target = "/webrtc/answer", .status = 404, .reason = "not found"},
      {.name = "no capability",
       .body = offer,
       .capability = false,
       .status = 400,
       .reason = "exactly one capability required"},
      {.name = "body over the limit",
       .body = std::string(kOfferBodyLimit + 1, 'v'),
       .status = 413,
       .reason = "offer too large"},
      {.name = "not UTF-8", .body = "v=0\xff", .status = 400, .reason = "offer not valid utf-8"},
      {.name = "not SDP", .body = "garbage", .status = 400, .reason = "parse offer SDP: "},
      {.name = "max-message-size below 16384",
       .body = offer + "a=max-message-size:1024\r\n",
       .status = 400,
       .reason = "at most 1024 bytes (a=max-message-size)"},
      {.name = "no ICE credentials",
       .body = with(offer, "a=ice-pwd:0123456789abcdefghijklmn\r\n", ""),
       .status = 400,
       .reason = "has no ICE credentials"},
      {.name = "asks the host to be the DTLS server",
       .body = with(offer, "a=setup:actpass", "a=setup:active"),
       .status = 400,
       .reason = "a=setup:active"},
      {.name = "native without a video section",
       .body = offer,
       .target = "/webrtc/offer?native",
       .status = 400,
       .reason = "native RTP video path not negotiated"},
      {.name = "the host's switches refuse the native path",
       .body = offer,
       .target = "/webrtc/offer?native",
       .googcc = true,
       .status = 500,
       .reason = "native GoogCC requires an Actor Desktop session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so its scope is a single case and the switch does not carry over
    // into the next.
    platform::env::ScopedVar googcc("TAVRIC_NATIVE_GOOGCC", c.googcc ? std::optional<std::string>("1") : std::nullopt);
    Intake negotiating = intake();
    // Only the negotiator is replaced; cell, roster and access switch remain the fixture's, so the
    // checks before it run as in the other tests.
    negotiating.negotiator = std::make_shared<const Negotiator>(real_negotiator(loop));
    Request request = offer_request(c.body, c.target, c.capability);
    const Response reply = w_.run(route_with(std::move(negotiating), std::move(request)));
    EXPECT_EQ(reply.status(), c.status) << reply.body();
    // Searched for as a piece, because a reason such as "parse offer SDP: " is followed by detail
    // from the parser.
    EXPECT_NE(reply.body().find(c.reason), std::string::npos) << reply.body();
    EXPECT_EQ(reply.header("cache-control"), std::optional<std::string_view>("no-store"));
    EXPECT_TRUE(capability_free()) << "the reservation was given back";
  }
  EXPECT_EQ(loop->live_agents(), 0U);
}

TEST_F(IntakeTest, TheHandlerAnswersOverTheRelay) {
  // Goes through the handler the gate would call, so it covers the step from a plain response to
  // the head of a relay response.
  auto handler = handler_with(intake());
  auto result = w_.run(handler(offer()));
  ASSERT_TRUE(result.has_value());
  expect_reply(result->head, 200, "v=0\r\nanswer\r\n", "application/sdp");
}

// The intake reaches the serving host's negotiator through its cell: until
// the host has set one an offer gets the fallback's refusal (its
// reservation released), once set the host's answer.
TEST_F(IntakeTest, TheServingHostsNegotiatorIsUsedOnceItIsSet) {
  auto relayed = std::make_shared<NegotiatorCell>();
  const Negotiator unavailable = [](std::shared_ptr<authz_state::AuthzState>, authz::EdgeId,
                                    authz_state::QuarantineReservation, rt::Instant, std::string, bool, bool,
                                    signaling::IceServerList) -> rt::Task<OfferResult> {
    // refused_offer keeps its default of false, so the intake reports this as 500 and not as a
    // fault of the offer.
    co_return std::unexpected(OfferFailure{.message = "relayed WebRTC is not available in this build"});
  };
  Intake through = intake();
  through.negotiator = std::make_shared<const Negotiator>(negotiator_from(relayed, unavailable));
  // `through` is passed by copy, so the same intake serves again below. Its negotiator looks into
  // the cell per offer, which is why setting the cell is enough to change the answer.
  expect_reply(w_.run(route_with(through, offer())), 500, "relayed WebRTC is not available in this build");
  EXPECT_TRUE(capability_free());
  // The scripted negotiator exists already but is not in the cell yet, so it must not have seen
  // the first offer.
  EXPECT_TRUE(calls_.empty());
  ASSERT_TRUE(relayed->set(intake().negotiator));
  expect_reply(w_.run(route_with(through, offer())), 200, "v=0\r\nanswer\r\n", "application/sdp");
  ASSERT_EQ(calls_.size(), 1U);
  EXPECT_EQ(calls_[0].offer, "v=0\r\n");
}

TEST(RequestFlags, NativeQueryAndSafariAgent) {
  struct Case {
    const char* target;
    std::optional<std::string> agent;
    RequestFlags flags;
  };
  // "native" counts as a bare piece or with the value 1, with no change of letter case and no
  // percent-decoding: "%20native" stays a different word. The agents ending in 0x7f and in the two
  // bytes 0xc3 0xa9 contain "Safari" but are not visible ASCII, so they are treated as if none had
  // been sent.
  const std::vector<Case> cases = {
      {"/webrtc/offer", std::nullopt, {}},
      {"/webrtc/offer?a=1&native", std::nullopt, {.native = true}},
      {"/webrtc/offer?native=1", std::nullopt, {.native = true}},
      {"/webrtc/offer?native=0", std::nullopt, {}},
      {"/webrtc/offer?native=true", std::nullopt, {}},
      {"/webrtc/offer?natively", std::nullopt, {}},
      {"/webrtc/offer?Native", std::nullopt, {}},
      {"/webrtc/offer?%20native", std::nullopt, {}},
      {"/webrtc/offer", "Mozilla/5.0 Version/17.0 Safari/605.1.15", {.safari = true}},
      {"/webrtc/offer", "Mozilla/5.0 Chrome/120.0 Safari/537.36", {}},
      {"/webrtc/offer", "Mozilla/5.0 Chromium/120.0 Safari/537.36", {}},
      {"/webrtc/offer", "Mozilla/5.0 Safari/605\x7f", {}},
      {"/webrtc/offer", "Mozilla/5.0 Safari/605\xc3\xa9", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.agent.value_or("-"));
    Request request;
    request.set_target(c.target);
    if (c.agent) request.add_header("User-Agent", *c.agent);
    // Compares the two flags together, so a case also fails if the flag it does not mention comes
    // out true.
    EXPECT_EQ(request_flags(request), c.flags);
  }
}

}  // namespace
}  // namespace tavric_host::signaling_expose
