/*
 * Both services read the request, settle the outcome, and then hand the Call over by move to
 * finish for a refusal or to respond for a reply. State shared with the test's thread is guarded
 * by mu_ or atomic. Each lock ends before the next co_await, because a coroutine may resume on
 * another thread and a std::mutex must be unlocked by the thread that locked it.
 */
#include "velid/testing/scripted.h"

#include "platform/serial/message.h"
#include "velid/rpc/lease/grantor.h"

namespace velid::testing {

namespace rt = platform::runtime;
using velid_transport_core::envelope::RpcStatus;

// Statuses and replies go to `respond` and `finish` as named values: g++ 12
// mishandles temporaries passed into an awaited call.

void ScriptedGrantor::answer(rpc::lease::LeaseDecision d) {
  const std::lock_guard lock(mu_);
  decision_ = std::move(d);
}

rt::Task<void> ScriptedGrantor::dispatch(std::string method, rpc::server::Call call) {
  auto request = co_await call.recv_request();
  const auto& x = rpc::lease::client_xsers();
  // Stays empty when receiving or decoding fails, so the one check below refuses both.
  std::optional<rpc::lease::LeaseQuery> query;
  if (request) {
    if (auto q = platform::serial::decode<rpc::lease::LeaseQuery>(x.query, *request)) query = std::move(*q);
  }
  if (method != "inspect" || !query) {
    RpcStatus refused = RpcStatus::error(3, "not an inspect query");
    (void)co_await rpc::server::Call::finish(std::move(call), std::move(refused));
    co_return;
  }
  // Counted after the refusals, so they do not show in inspects().
  ++inspects_;
  rpc::lease::LeaseDecision d;
  {
    const std::lock_guard lock(mu_);
    d = decision_;
  }
  // Overwrites the resource in the copy only, so one script serves any query.
  d.resource = query->resource;
  auto encoded = platform::serial::encode(x.decision, d);
  std::vector<std::uint8_t> reply = encoded.value_or(std::vector<std::uint8_t>{});
  RpcStatus ok;
  (void)co_await rpc::server::Call::respond(std::move(call), std::move(reply), std::move(ok));
}

void HolderEcho::refuse_epoch(std::int64_t epoch) {
  const std::lock_guard lock(mu_);
  refused_ = epoch;
}

std::vector<std::string> HolderEcho::epochs() const {
  const std::lock_guard lock(mu_);
  return epochs_;
}

rt::Task<void> HolderEcho::dispatch(std::string /*method*/, rpc::server::Call call) {
  auto request = co_await call.recv_request();
  const auto& h = call.context().header();
  std::string epoch;
  // The shorter list bounds the scan; a repeated key takes its last value.
  for (std::size_t i = 0; i < h.metadata_keys.size() && i < h.metadata_values.size(); ++i) {
    if (h.metadata_keys[i] == "velid.lease.epoch") epoch = h.metadata_values[i];
  }
  bool refuse = false;
  {
    const std::lock_guard lock(mu_);
    // Compared as text: with 7 refused, "7" matches but "07" does not. A call without the tag is
    // recorded as "".
    refuse = refused_ && epoch == std::to_string(*refused_);
    if (!refuse) epochs_.push_back(epoch);
  }
  if (refuse) {
    RpcStatus status = RpcStatus::error(9, "not the holder");
    status.detail_keys.emplace_back("velid.lease.not_holder");
    status.detail_values.emplace_back("true");
    (void)co_await rpc::server::Call::finish(std::move(call), std::move(status));
    co_return;
  }
  std::vector<std::uint8_t> reply = request.value_or(std::vector<std::uint8_t>{});
  RpcStatus ok;
  (void)co_await rpc::server::Call::respond(std::move(call), std::move(reply), std::move(ok));
}

}  // namespace velid::testing
