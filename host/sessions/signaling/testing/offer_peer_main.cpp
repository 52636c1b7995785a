// The host's negotiation of a real viewer's offer, for the interop test:
// the offer SDP in, the answer out, then the data-channel carrier's control
// and bulk channels read, driven by one JSON object a line on stdin/stdout.
//
//   in 1:  {"offer": "<sdp>", "native": bool}
//   out 1: {"answer": "<sdp>"} or {"error": "<text>"}
//   out:   {"slot": "control" | "bulk"}, {"read": "control" | "bulk", "bytes": n}
//   in EOF: the carrier's joined close, the connection's close and the roots'
//          shutdown, then {"agents": n} (ICE agents not back with their loop)
//
// With "quarantine": {"x", "y", "transcript"} in the first line (the viewer's
// P-256 key as JWK coordinates, the base64url transcript it signs), the
// offer is negotiated claim-gated and handed to the quarantine's claim
// hand-off under a capability bound to that key, with 10 s to claim:
//   out:   {"admit": "<principal>"} when the claim passed (the admission
//          refuses it, "Refused", which closes the carrier), then
//          {"handoff": "ended", "quarantined": n} (slots still held)
//
// The negotiation runs under a roots handle that holds accepted custody,
// on loopback host candidates only (TAVRIC_ICE_STUN is set empty).
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/sessions/signaling/claim_handoff.h"
#include "host/sessions/signaling/negotiation.h"
#include "platform/crypto/base64.h"
#include "platform/env/env.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace rt = platform::runtime;
namespace sig = tavric_host::signaling;
namespace sra = tavric_host::session_root_adapter;
namespace cwd = tavric_host::carrier_web_dc;
using nlohmann::json;
using tavric_host::carrier::LanePriority;

namespace {

std::mutex emit_mu;
void emit(const json& j) {
  std::lock_guard lk(emit_mu);
  std::cout << j.dump() << std::endl;
}

rt::Task<void> take_bi(std::shared_ptr<cwd::WebRtcCarrier> c, LanePriority lane, std::string label) {
  auto accepting = c->accept_bi(lane);
  auto got = co_await std::move(accepting);
  if (!got) co_return;
  emit({{"slot", label}});
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto reading = got->second.read(buf);
    auto n = co_await std::move(reading);
    if (!n || *n == 0) co_return;
    emit({{"read", label}, {"bytes", *n}});
  }
}

// Reports the claimed principal and refuses it.
class RefusingAdmission final : public sig::QuarantinedAdmission {
 public:
  std::expected<sra::TransportSetup, std::string> prepare(sig::SessionStarter,
                                                          sra::TransportSetup::ControlInstaller installer) override {
    return sra::TransportSetup::plain(std::move(installer), std::nullopt);
  }
  rt::Task<std::expected<sra::Admitted, std::string>> admit(tavric_host::authz::SessionHandle principal,
                                                            sig::QuarantineStartup) override {
    emit({{"admit", principal.debug()}});
    co_return std::unexpected(std::string("Refused"));
  }
  sra::RootAttachment attachment(sra::Admitted, std::shared_ptr<cwd::WebRtcCarrier>, sra::TransportSetup) override {
    return {};
  }
};

rt::Task<int> quarantine(json in, std::shared_ptr<platform::webrtc::IceLoop> loop, sra::RootsHandle owner) {
  namespace authz = tavric_host::authz;
  const json& q = in["quarantine"];
  auto transcript = platform::crypto::base64url_decode(q.value("transcript", std::string()));
  if (!transcript) co_return 2;
  auto state = authz::AuthzState::create();
  state->offer_capability({.id = "cap-1",
                           .pop = authz::PopBinding{.thumbprint = authz::ec_jwk_thumbprint(q.value("x", std::string()),
                                                                                           q.value("y", std::string())),
                                                    .transcript = std::move(*transcript)}});
  auto reservation = state->reserve("cap-1");
  auto accepted = owner.accept();
  if (!reservation || !accepted) co_return 1;
  const auto deadline = rt::now() + std::chrono::seconds(10);
  sig::NegotiationOptions options{
      .track_owner = *accepted, .quarantined = true, .loop = loop, .local_addresses = {"127.0.0.1"}};
  auto negotiating = sig::negotiate_with_track_owner(in.value("offer", std::string()), std::move(options));
  auto done = co_await std::move(negotiating);
  if (!done) {
    emit({{"error", done.error().message}});
    co_return 0;
  }
  emit({{"answer", done->answer}});
  sig::QuarantinedSession session{.negotiated = std::move(*done),
                                  .authz = state,
                                  .reservation = std::move(*reservation),
                                  .roots = *accepted,
                                  .run_token = rt::CancellationToken(),
                                  .deadline = deadline};
  auto handing = sig::claim_handoff(std::move(session), std::make_shared<RefusingAdmission>());
  co_await std::move(handing);
  emit({{"handoff", "ended"}, {"quarantined", state->quarantined()}});
  co_return 0;
}

rt::Task<int> serve(json in) {
  auto loop = platform::webrtc::IceLoop::start();
  auto owner = sra::RootsHandle::create();
  if (in.contains("quarantine")) {
    auto held = quarantine(std::move(in), loop, owner);
    const int code = co_await std::move(held);
    auto reader = rt::spawn_blocking([] {
      std::string l;
      while (std::getline(std::cin, l)) {
      }
    });
    (void)co_await std::move(reader);
    auto shutting = owner.shutdown();
    (void)co_await std::move(shutting);
    emit({{"agents", loop->live_agents()}});
    co_return code;
  }
  // The negotiation's frame, which holds the roots custody, ends with this
  // block: the roots' shutdown below waits for every custody.
  std::optional<std::expected<sig::Negotiated, sig::NegotiationError>> result;
  {
    auto accepted = owner.accept();
    if (!accepted) co_return 1;
    sig::NegotiationOptions options{.track_owner = std::move(*accepted),
                                    .native = in.value("native", false),
                                    .loop = loop,
                                    .local_addresses = {"127.0.0.1"}};
    auto negotiating = sig::negotiate_with_track_owner(in.value("offer", std::string()), std::move(options));
    result = co_await std::move(negotiating);
  }
  auto& done = *result;
  if (!done) {
    emit({{"error", done.error().message}});
  } else {
    emit({{"answer", done->answer}});
  }
  std::vector<rt::AbortOnDrop<void>> tasks;
  if (done) {
    tasks.emplace_back(rt::spawn(take_bi(done->carrier, LanePriority::Control, "control")));
    tasks.emplace_back(rt::spawn(take_bi(done->carrier, LanePriority::Bulk, "bulk")));
  }
  auto reader = rt::spawn_blocking([] {
    std::string l;
    while (std::getline(std::cin, l)) {
    }
  });
  (void)co_await std::move(reader);
  if (done) {
    auto closing = done->carrier->close_joined();
    co_await std::move(closing);
    tasks.clear();
    auto pc_closing = done->pc->close();
    co_await std::move(pc_closing);
  }
  auto shutting = owner.shutdown();
  (void)co_await std::move(shutting);
  emit({{"agents", loop->live_agents()}});
  co_return 0;
}

}  // namespace

int main() {
  // Loopback host candidates only: no default STUN entry.
  const platform::env::ScopedVar no_stun("TAVRIC_ICE_STUN", "");
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  json in = json::parse(line, nullptr, false);
  if (!in.is_object()) return 2;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on(serve(std::move(in)));
}
