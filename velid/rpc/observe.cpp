#include "velid/rpc/observe.h"

#include "platform/log/log.h"

namespace velid::rpc::observe {

bool Telemetry::debug_enabled() {
  static constexpr platform::log::Callsite kSite{kTarget, platform::log::Level::debug};
  static platform::log::Interest interest;
  return interest.enabled(kSite);
}

std::optional<MonoInstant> Telemetry::start_call() {
  if (!debug_enabled()) return std::nullopt;
  return std::chrono::steady_clock::now();
}

CallObs::CallObs(std::optional<MonoInstant> started, std::optional<drain::DrainTicket> ticket) : started_(started) {
  if (ticket) ticket_.emplace(std::move(*ticket));
}

void CallObs::hold_ticket(drain::DrainTicket ticket) {
  ticket_.reset();
  ticket_.emplace(std::move(ticket));
}

void CallObs::open_inner(const velid_transport_core::envelope::StreamHeader& header, std::string_view peer) {
  if (opened_) return;
  opened_ = true;
  using platform::log::empty;
  span_ = TAVRIC_SPAN(platform::log::Level::debug, "velid::rpc::dispatch", "rpc", {"service", header.service},
                      {"method", header.method}, {"call_id", header.call_id}, {"peer", peer}, {"principal", empty},
                      {"actor", empty}, {"obo_iss", empty}, {"obo_jti", empty}, {"obo_binding", empty},
                      {"actor_vouched_by", empty});
}

void CallObs::on_behalf_of(const identity::ForwardedIdentity& identity) {
  if (span_.is_disabled()) return;
  // The identity this system forwards names its principal only.
  span_.record("principal", identity.principal);
}

void CallObs::finish(std::string_view service, std::string_view method, std::int32_t call_id, std::string_view peer,
                     std::int32_t code) {
  if (observed_) return;
  observed_ = true;
  if (started_) {
    const std::uint64_t us = elapsed_us(*started_, std::chrono::steady_clock::now());
    auto in = span_.enter();
    TAVRIC_DEBUG("velid::rpc::dispatch", "rpc completed", {"service", service}, {"method", method},
                 {"call_id", call_id}, {"peer", peer}, {"status", code}, {"elapsed_us", us});
  }
  span_.close();
}

std::uint64_t elapsed_us(MonoInstant started, MonoInstant now) {
  if (now <= started) return 0;
  const auto d = now - started;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000U + static_cast<std::uint64_t>(rest.count()) / 1'000U;
}

std::int32_t error_status(const velid::error::Error& error) {
  if (error.get<velid::error::Connection>() != nullptr || error.get<velid::error::Transport>() != nullptr) return 14;
  if (const auto* rpc = error.get<velid::error::Rpc>()) {
    if ((rpc->code >= 0 && rpc->code <= 16) || rpc->code == 101) return rpc->code;
  }
  return 2;
}

}  // namespace velid::rpc::observe
