/*
 * Decides whether a connection to or from a remote endpoint may go ahead for a given ALPN, and
 * reports accepted ones to a monitor. Admissions sit in a locked map that the gate policy
 * consults, and the strict hook turns a refusal into a blocked outgoing connection and a log line.
 * The adapter instead passes each question through a channel, together with a one-shot reply
 * sender, to whoever holds the receiving ends. It waits up to its timeout, and without an answer
 * the configured failure mode decides.
 */
#include "velid-transport-core/trust/trust.h"

#include <mutex>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace velid_transport_core::trust {

namespace rt = platform::runtime;
namespace p2p = platform::p2p;

namespace {

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three. A continuation byte in lead position, 0x80 to 0xBF, gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The length is checked first so that the loop below never reads past the end of a truncated
    // sequence.
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances one byte only, so that a valid character right after the broken part is kept: E2
      // 82 41 yields two U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace

std::chrono::nanoseconds duration_from_millis(std::uint64_t ms) {
  // Whole seconds and the remainder are converted apart: 1500 ms becomes 1 s plus 500,000,000 ns.
  return std::chrono::seconds(static_cast<std::int64_t>(ms / 1000)) +
         std::chrono::nanoseconds(static_cast<std::int64_t>((ms % 1000) * 1'000'000));
}

// The map and its mutex live behind the pointer, which is why the const methods below can change
// them.
PeerAdmissionStore::PeerAdmissionStore() : inner_(std::make_shared<Inner>()) {}

void PeerAdmissionStore::insert(PeerAdmission admission) const {
  std::unique_lock lock(inner_->mu);
  // A separate copy, because the admission that holds the id is moved into the map as the value.
  auto key = admission.endpoint_id;
  // An existing admission for the same endpoint is replaced whole, its expiry included.
  inner_->map.insert_or_assign(std::move(key), std::move(admission));
}

void PeerAdmissionStore::remove(const std::string& endpoint_id) const {
  std::unique_lock lock(inner_->mu);
  inner_->map.erase(endpoint_id);
}

// Copies the entry under the shared lock, so the caller's result is unaffected by a later insert
// or remove. An expired entry is reported as none but stays in the map.
std::optional<PeerAdmission> PeerAdmissionStore::get_at(const std::string& endpoint_id, WallTime at) const {
  std::optional<PeerAdmission> copy;
  {
    std::shared_lock lock(inner_->mu);
    auto it = inner_->map.find(endpoint_id);
    if (it == inner_->map.end()) return std::nullopt;
    copy = it->second;
  }
  // The expiry instant itself already counts as expired; an admission without expires_at does not
  // lapse.
  if (copy->expires_at && at >= *copy->expires_at) return std::nullopt;
  return copy;
}

std::optional<GateRefusal> GatePolicy::should_allow(const std::string& endpoint_id, std::string_view alpn) const {
  return should_allow_at(endpoint_id, alpn, std::chrono::system_clock::now());
}

std::optional<GateRefusal> GatePolicy::should_allow_at(const std::string& endpoint_id, std::string_view alpn,
                                                       WallTime now) const {
  // Checked before mode and store, so these ALPNs are open even to an endpoint with no admission.
  for (const auto& open : *admission_alpns) {
    if (open == alpn) return std::nullopt;
  }
  // Only Protected mode consults the store; in other modes everything is allowed.
  if (mode == TrustMode::Protected && !store.get_at(endpoint_id, now)) {
    return GateRefusal{*reject_reason, reject_code};
  }
  return std::nullopt;
}

rt::Task<bool> StrictAdmissionHook::before_connect(const p2p::EndpointId& remote, std::string_view alpn) {
  // The lookup uses to_string(), so admissions must be stored under that same text form.
  auto refusal = policy_.should_allow(remote.to_string(), alpn);
  if (!refusal) co_return true;
  TAVRIC_INFO(kAdmissionTarget, kOutboundRejected, {"peer", remote.short_form()}, {"alpn", lossy_utf8(alpn)},
              {"reason", lossy_utf8(refusal->reason)});
  co_return false;
}

CoreHooksAdapter::Made CoreHooksAdapter::new_with_failure_modes(std::uint64_t timeout_ms,
                                                                HookFailureMode before_connect,
                                                                HookFailureMode after_handshake) {
  auto [ctx, crx] = rt::mpsc::channel<ConnectQuestion>(kHookChannelCapacity);
  auto [htx, hrx] = rt::mpsc::channel<HandshakeQuestion>(kHookChannelCapacity);
  std::shared_ptr<CoreHooksAdapter> adapter(new CoreHooksAdapter(std::move(ctx), std::move(htx)));
  adapter->timeout_ = duration_from_millis(timeout_ms);
  adapter->before_connect_failure_mode_ = before_connect;
  adapter->after_handshake_failure_mode_ = after_handshake;
  // Starts false, so client-side handshakes are accepted without a question until the flag is set.
  // The caller gets the same flag in Made and can switch it while the adapter is in use.
  adapter->outbound_handshakes_ = std::make_shared<std::atomic<bool>>(false);
  // Copied out first: the initializers of Made run left to right, and adapter is already moved
  // from when the last one is evaluated.
  auto flag = adapter->outbound_handshakes_;
  return Made{std::move(adapter), std::move(crx), std::move(hrx), std::move(flag)};
}

CoreHooksAdapter::Made CoreHooksAdapter::new_with_failure_mode(std::uint64_t timeout_ms, HookFailureMode mode) {
  // The single mode governs only the handshake question; before_connect is fixed to fail open.
  return new_with_failure_modes(timeout_ms, HookFailureMode::FailOpen, mode);
}

CoreAfterHandshakeDecision CoreHooksAdapter::after_handshake_fallback() const {
  if (after_handshake_failure_mode_ == HookFailureMode::FailClosed) {
    return p2p::HookDecision::refused(kHookUnavailableCode, std::string(kHookUnavailable));
  }
  return p2p::HookDecision::accepted();
}

namespace {

// Sends the question and waits for its answer, all within `timeout`; none
// when the deadline passes, the channel is closed or the reply is dropped.
template <typename Info, typename Answer>
rt::Task<std::optional<Answer>> ask(rt::mpsc::Sender<std::pair<Info, rt::oneshot::Sender<Answer>>> tx, Info info,
                                    std::chrono::nanoseconds limit) {
  // Captures nothing and takes everything as parameters, because those are moved into the
  // coroutine's own frame, while captures would stay in the lambda object.
  auto exchange = [](rt::mpsc::Sender<std::pair<Info, rt::oneshot::Sender<Answer>>> tx,
                     Info info) -> rt::Task<std::optional<Answer>> {
    auto [reply_tx, reply_rx] = rt::oneshot::channel<Answer>();
    std::pair<Info, rt::oneshot::Sender<Answer>> question{std::move(info), std::move(reply_tx)};
    auto sent = co_await tx.send(std::move(question));
    if (!sent) co_return std::nullopt;
    auto answer = co_await reply_rx;
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  };
  // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
  auto exchanging = exchange(std::move(tx), std::move(info));
  // One deadline covers both waiting to send and waiting for the reply. The result has two layers:
  // r is empty on timeout, and otherwise holds the optional answer from the exchange.
  auto r = co_await rt::timeout(std::chrono::duration_cast<rt::Duration>(limit), std::move(exchanging));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace

rt::Task<bool> CoreHooksAdapter::before_connect(const p2p::EndpointId& remote, std::string_view alpn) {
  CoreHookConnectInfo info{remote.to_string(), std::string(alpn)};
  auto asking = ask<CoreHookConnectInfo, bool>(before_connect_tx_, std::move(info), timeout_);
  auto answer = co_await std::move(asking);
  // An answer of false is final; the failure mode applies only when no answer came.
  if (answer) co_return *answer;
  co_return before_connect_failure_mode_ == HookFailureMode::FailOpen;
}

rt::Task<p2p::HookDecision> CoreHooksAdapter::after_handshake(const p2p::Connection& conn) {
  if (conn.is_client() && !outbound_handshakes_->load(std::memory_order_acquire)) {
    co_return p2p::HookDecision::accepted();
  }
  // The last field tells whether the connection was still open, that is, had no close reason, when
  // the question was put together.
  CoreHookHandshakeInfo info{conn.remote_id().to_string(), conn.alpn(), !conn.close_reason().has_value()};
  auto asking = ask<CoreHookHandshakeInfo, CoreAfterHandshakeDecision>(after_handshake_tx_, std::move(info), timeout_);
  auto answer = co_await std::move(asking);
  if (answer) co_return std::move(*answer);
  co_return after_handshake_fallback();
}

rt::Task<p2p::HookDecision> MonitorHook::after_handshake(const p2p::Connection& conn) {
  monitor::TrackedConnection tracked{conn.remote_id().to_string(), conn.weak(), monitor::protocol_family(conn.alpn())};
  // A closed monitor channel loses the record; the connection is still accepted.
  (void)co_await tx_.send(std::move(tracked));
  co_return p2p::HookDecision::accepted();
}

}  // namespace velid_transport_core::trust
