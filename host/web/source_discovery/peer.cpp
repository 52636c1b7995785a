/*
 * Runs the host's side of a source-discovery connection. offer_with_policy checks the offer,
 * builds a challenge from it, gathers what the connection needs into one PeerState and spawns
 * run_peer with it, then waits only for the answer text, which comes back through a oneshot
 * channel. In the spawned task converse answers the offer, prove checks the certificate and then
 * the token, and identity_then_listing hands the open channel to run_listing. These coroutines
 * share PeerState by reference, so run_peer owns it until the connection has closed.
 */
#include "host/web/source_discovery/peer.h"

#include <algorithm>
#include <utility>

#include "host/carriers/webdata_rtc/answer.h"
#include "host/carriers/webdata_rtc/data_only.h"
#include "host/web/source_discovery/fingerprint.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/select.h"
#include "platform/webrtc/peer_connection/peer_connection.h"
#include "strict-json/read.h"

namespace tavric_host::source_discovery {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace pcn = platform::webrtc::peer_connection;

// Everything one peer task owns; it goes when the task ends.
struct PeerState {
  std::shared_ptr<pcn::PeerConnection> pc;
  std::string offer;
  std::string fingerprint;
  // Both the first text sent to the browser and the nonce its token must carry, so a token issued
  // for another connection does not match.
  std::string challenge;
  std::string subject;
  rt::SemaphorePermit permit;
  std::shared_ptr<DiscoveryAuthority> authority;
  std::function<rt::Task<Result<CatalogAnswer>>(std::string)> read_catalog;
  SubjectPolicy policy;
  PeerSlot slot;
  rt::CancellationToken run;
  // Takes the answer once; dropped unsent, it wakes the waiting request with an error.
  rt::oneshot::Sender<std::string> answer;
  rt::Instant setup_deadline{};
  // Cancelled as a signal, not to stop work: it turns the setup deadline off once prove has
  // succeeded.
  rt::CancellationToken authenticated;
};

// Completes at the setup deadline unless the identity was accepted first;
// after that, never.
rt::Task<void> setup_expires(rt::CancellationToken authenticated, rt::Instant deadline) {
  auto first = co_await rt::select_biased(authenticated.cancelled(), rt::sleep_until(deadline));
  // Index 1 is the sleep, so the deadline came first; returning ends the select in run_peer and
  // with it the peer.
  if (first.index() == 1) co_return;
  // Nobody else holds this token, so the wait cannot end; returning instead would end the select
  // in run_peer just after the identity was accepted.
  rt::CancellationToken never;
  co_await never.cancelled();
}

std::string text_of(const platform::crypto::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Checks in a fixed order: channel open, DTLS connected, certificate equal to the offer's
// fingerprint, and only then the challenge and the token. The result is the Unix second until
// which the identity counts.
rt::Task<Result<std::uint64_t>> prove(PeerState& st, webdata_rtc::DataAnswer& answered) {
  auto opened = co_await std::move(answered.opened);
  if (!opened) co_return fail("source channel closed");
  auto* dtls = st.pc->dtls();
  if (dtls == nullptr || dtls->state() != web::DtlsState::connected)
    co_return fail("DTLS has not authenticated the peer");
  auto der = dtls->peer_certificate_der();
  if (!der || der->empty()) co_return fail("missing authenticated peer certificate");
  auto seen = certificate_fingerprint(*der);
  if (!seen || *seen != st.fingerprint) co_return fail("browser certificate does not match offer");
  auto sent = co_await answered.channel->send_text(st.challenge);
  if (!sent) co_return fail(sent.error().message);

  auto token = co_await answered.inbound.recv();
  if (!token) co_return fail("missing identity");
  const std::string text = text_of(*token);
  if (!strict_json::read::is_utf8(text)) co_return fail("the identity token is not UTF-8");
  bool accepted = false;
  std::uint64_t token_expiry = 0;
  if (st.authority->discovery_context()) {
    auto claims = co_await st.authority->verify(std::string(kProvider), text, st.authority->unix_now());
    accepted = claims && claims->nonce == st.challenge && claims->subject == st.subject;
    if (claims) token_expiry = claims->expiry;
  }
  const auto decision = st.policy(st.subject);
  if (!accepted || !decision.allowed) co_return fail("source access denied");
  // The earlier limit wins: a token good until 4000 with a decision good until 5000 gives 4000.
  co_return std::min(token_expiry, decision.expiry);
}

rt::Task<Result<void>> identity_then_listing(PeerState& st, webdata_rtc::DataAnswer& answered) {
  // Two layers: the outer result is missing when the deadline passed, the inner one is prove's
  // own; hence the double dereference below.
  auto proved = co_await rt::timeout_at(st.setup_deadline, prove(st, answered));
  if (!proved) co_return fail("source setup timed out");
  if (!*proved) {
    // "denied" only on an open channel; then the browser has until the deadline to close.
    if (answered.channel->ready_state() != web::datachannel::ReadyState::open)
      co_return std::unexpected(proved->error());
    auto sent = co_await answered.channel->send_text("denied");
    if (!sent) co_return fail(sent.error().message);
    (void)co_await rt::select_random(answered.closed.cancelled(), rt::sleep_until(st.setup_deadline));
    // Prove's reason goes back only after the wait, because returning makes run_peer close the
    // connection.
    co_return std::unexpected(proved->error());
  }
  // Comes before the listing starts, or setup_expires would cut a running listing at the setup
  // deadline.
  st.authenticated.cancel();
  const std::uint64_t expiry = **proved;
  const std::uint64_t now = st.authority->unix_now();
  // Keeps the unsigned subtraction below from wrapping; equal times also count as expired, so at
  // least one second is left.
  if (expiry <= now) co_return fail("source identity expired");
  auto channel = answered.channel;
  // The inbound and slot pointers stay valid because run_listing is awaited here, while answered
  // lives in converse and the slot in PeerState.
  ListingInputs in{
      .send = [channel](std::string text) -> rt::Task<Result<void>> {
        if (channel->ready_state() != web::datachannel::ReadyState::open) co_return fail("source channel closed");
        auto sent = co_await channel->send_text(std::move(text));
        if (!sent) co_return fail(sent.error().message);
        co_return Result<void>{};
      },
      .read_catalog = st.read_catalog,
      .unix_now = [authority = st.authority] { return authority->unix_now(); },
      .policy = st.policy,
      .inbound = &answered.inbound,
      .closed = answered.closed,
      .slot = &st.slot,
      .subject = st.subject,
      .identity_expiry = expiry,
  };
  auto listed = co_await rt::timeout(std::chrono::seconds(expiry - now), run_listing(std::move(in)));
  if (!listed) co_return fail("source identity expired");
  co_return *listed;
}

rt::Task<Result<void>> converse(PeerState& st) {
  auto answered = co_await webdata_rtc::answer_data_offer(st.offer, st.pc, std::string(kChannelLabel), kMaxInbound);
  // On failure the sender is destroyed at once, so offer_with_policy gets its error without
  // waiting for the connection to close.
  if (!answered) {
    { auto unsent = std::move(st.answer); }
    co_return fail(answered.error().message);
  }
  if (!st.answer.send(std::string(answered->answer))) co_return fail("request ended");
  auto ended = co_await rt::select_random(answered->closed.cancelled(), identity_then_listing(st, *answered));
  if (ended.index() == 0) co_return Result<void>{};
  co_return std::get<1>(std::move(ended));
}

rt::Task<void> run_peer(std::unique_ptr<PeerState> st) {
  (void)co_await rt::select_random(st->run.cancelled(), st->slot.evicted().cancelled(),
                                   setup_expires(st->authenticated, st->setup_deadline), converse(*st));
  co_await st->pc->close();
  // Permit, slot and run token go with the state, in that order of need: the
  // connection is closed before another peer may make one.
  st->permit.reset();
}

}  // namespace

Discovery::Discovery(DiscoveryOptions options)
    : options_(std::move(options)),
      pool_(PeerPool::create()),
      transports_(std::make_shared<rt::Semaphore>(kTransports)) {}

rt::Task<Result<std::string>> Discovery::offer_with_policy(std::string subject, std::string offer,
                                                           std::vector<web::IceServer> ice_servers, PeerSlot slot,
                                                           SubjectPolicy policy) {
  // A local, not the parameter: it goes when the body returns, while the
  // parameter would live as long as the caller keeps the finished task.
  PeerSlot held = std::move(slot);
  if (!webdata_rtc::data_only(offer)) co_return fail("expected one data channel");
  auto context = options_.authority->discovery_context();
  if (!context) co_return fail("host unavailable");
  auto nonce = new_nonce();
  if (!nonce) co_return std::unexpected(nonce.error());
  auto fingerprint = browser_fingerprint(offer);
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  auto challenge = discovery_challenge(context->node_id, *fingerprint, *nonce);

  // Can wait although a slot is held: an evicted peer loses its pool place at once but keeps its
  // permit until its connection has closed.
  auto permit = co_await transports_->acquire();
  if (!permit) co_return fail("host unavailable");
  auto created = pcn::PeerConnection::create(
      options_.loop, {.ice_servers = std::move(ice_servers), .local_addresses = options_.local_addresses});
  if (!created) co_return fail(created.error().message);

  auto [answer_tx, answer_rx] = rt::oneshot::channel<std::string>();
  // The setup time starts here, after the wait for a permit, so that wait does not use it up.
  auto state = std::make_unique<PeerState>(PeerState{.pc = std::move(*created),
                                                     .offer = std::move(offer),
                                                     .fingerprint = std::move(*fingerprint),
                                                     .challenge = std::move(challenge),
                                                     .subject = std::move(subject),
                                                     .permit = std::move(*permit),
                                                     .authority = options_.authority,
                                                     .read_catalog = options_.read_catalog,
                                                     .policy = std::move(policy),
                                                     .slot = std::move(held),
                                                     .run = context->run,
                                                     .answer = std::move(answer_tx),
                                                     .setup_deadline = rt::now() + options_.setup_limit,
                                                     .authenticated = {}});
  (void)rt::spawn(run_peer(std::move(state)));
  // Also ends when the peer stops before answering, say by eviction, since destroying the state
  // drops the sender.
  auto answer = co_await std::move(answer_rx);
  if (!answer) co_return fail("source offer failed before its answer");
  co_return std::move(*answer);
}

}  // namespace tavric_host::source_discovery
