/*
 * Answers one offer in a single coroutine. It checks the offer, puts the channel and its callbacks
 * on the connection, derives the answer and the remote parameters from the parsed SDP, then
 * gathers and waits. The candidate handler and the coroutine share a `Gathered` under its mutex.
 * Whichever of three waits ends first releases the answer, with the lines held at that moment.
 */
#include "host/carriers/webdata_rtc/answer.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/carriers/webdata_rtc/data_only.h"
#include "host/carriers/webdata_rtc/query_callbacks.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/select.h"
#include "platform/webrtc/media/answer.h"
#include "platform/webrtc/media/media_engine.h"
#include "platform/webrtc/sdp/session_description.h"

namespace tavric_host::webdata_rtc {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace pcn = platform::webrtc::peer_connection;

// What the connection's candidate handler gathers: the lines so far and the
// end of gathering, told once.
struct Gathered {
  std::mutex mu;
  std::vector<std::string> lines;
  bool complete = false;
  rt::Notify done;
};

// With the default 100 ms, a first relay candidate at 400 ms ends this at about 500 ms. It waits
// for one wake-up only, so later relay candidates do not restart the grace; with no relay
// candidate it never ends and another wait decides.
rt::Task<void> relay_grace(std::shared_ptr<rt::Notify> relay, rt::Duration grace) {
  co_await relay->notified();
  co_await rt::sleep(grace);
}

// The waiter is enabled before the flag is read, so a completion falling between the check and the
// `co_await` still wakes it.
rt::Task<void> gathering_complete(std::shared_ptr<Gathered> gathered) {
  auto waiting = gathered->done.notified();
  waiting.enable();
  {
    std::lock_guard lk(gathered->mu);
    if (gathered->complete) co_return;
  }
  co_await waiting;
}

// Takes session-level candidates first, then each section's. The attribute lookup yields only the
// value, so the "candidate:" prefix is put back.
std::vector<std::string> offer_candidates(const web::sdp::SessionDescription& offer) {
  std::vector<std::string> out;
  for (auto v : offer.attributes_named("candidate")) out.push_back("candidate:" + std::string(v));
  for (const auto& m : offer.media)
    for (auto v : m.attributes_named("candidate")) out.push_back("candidate:" + std::string(v));
  return out;
}

}  // namespace

rt::Task<web::Result<DataAnswer>> answer_data_offer(std::string offer, std::shared_ptr<pcn::PeerConnection> pc,
                                                    std::string label, std::size_t max_inbound, AnswerWaits waits) {
  if (!data_only(offer)) co_return web::fail(web::ErrorCode::invalid_input, "expected one application media section");

  auto channel = pc->create_data_channel(std::move(label), {.ordered = true, .negotiated_id = std::uint16_t{0}});
  if (!channel) co_return std::unexpected(channel.error());
  auto [callbacks, ends] = QueryCallbacks::create(max_inbound);
  // Installed before the remote side is set, so no open or message can come before its handler.
  callbacks->install_on(**channel);

  auto parsed = web::sdp::SessionDescription::parse(offer);
  if (!parsed) co_return std::unexpected(parsed.error());
  // No codecs: the one section is the application's.
  const web::media::MediaEngine engine;
  const auto creds = pc->local_credentials();
  auto answer = web::media::create_answer(
      *parsed, engine, {.ice_ufrag = creds.ufrag, .ice_pwd = creds.pwd, .fingerprint = pc->local_fingerprint()});
  if (!answer) co_return std::unexpected(answer.error());
  // The role worked out from the offer must equal the one the connection already has, or the two
  // ends would not pair up in the DTLS handshake.
  if (answer->remote.our_role != pc->dtls_role())
    co_return web::fail(web::ErrorCode::invalid_input, "The offer's DTLS role does not fit the connection.");
  if (auto r = pc->set_remote({.ice = {answer->remote.ice_ufrag, answer->remote.ice_pwd},
                               .fingerprint = answer->remote.fingerprint,
                               .max_message_size = answer->remote.max_message_size});
      !r)
    co_return std::unexpected(r.error());
  // A candidate the agent refuses is left out: the browser's checks still
  // find the host through the others, or as a peer-reflexive address.
  for (const auto& c : offer_candidates(*parsed)) (void)pc->add_remote_candidate(c);

  // Shared with the handler, which the connection may still call after this coroutine has
  // returned.
  auto gathered = std::make_shared<Gathered>();
  // Set before `gather` so that the first candidate is not missed.
  pc->on_ice_candidate([callbacks, gathered](std::optional<web::Candidate> c) {
    callbacks->candidate(c);
    {
      std::lock_guard lk(gathered->mu);
      if (gathered->complete) return;
      if (c) {
        gathered->lines.push_back(c->sdp);
        return;
      }
      gathered->complete = true;
    }
    gathered->done.notify_waiters();
  });
  if (auto r = pc->gather(); !r) co_return std::unexpected(r.error());

  (void)co_await rt::select_random(gathering_complete(gathered), relay_grace(ends.relay, waits.after_relay),
                                   rt::sleep(waits.gathering));

  std::string local;
  {
    std::lock_guard lk(gathered->mu);
    // After a timer ends the wait the handler may still be adding lines, hence the lock.
    // `complete` tells whether gathering had really ended.
    local = web::media::with_candidates(answer->description, gathered->lines, gathered->complete);
  }
  if (local.empty()) co_return web::fail(web::ErrorCode::invalid_input, "no SDP answer");

  co_return DataAnswer{.answer = std::move(local),
                       .channel = std::move(*channel),
                       .inbound = std::move(ends.inbound),
                       .closed = std::move(ends.closed),
                       .opened = std::move(ends.opened)};
}

}  // namespace tavric_host::webdata_rtc
