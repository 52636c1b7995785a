// A served call's observation record: the call's "rpc" span (recorded only
// while a span listener takes debug spans of "velid::rpc::dispatch"), when
// the call arrived (only when debug events of that target were on at that
// moment), the drain ticket that keeps it counted as in flight, and the one
// "rpc completed" event that reports its status code and duration, emitted
// inside the span.
//
//   observe::CallObs obs(observe::Telemetry::start_call(), drain::DrainTicket::admit(d));
//   obs.open_inner(header, peer);                     // opens the span, once
//   co_await rt::in_span(obs.span(), handler);        // the handler runs inside it
//   obs.finish(service, method, call_id, peer, 0);    // once; later calls do nothing
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/log/span.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid/error/error.h"
#include "velid/rpc/drain.h"
#include "velid/rpc/identity.h"

namespace velid::rpc::observe {

inline constexpr std::string_view kTarget = "velid::rpc::dispatch";
using MonoInstant = std::chrono::steady_clock::time_point;

struct Telemetry {
  // Now, when debug events of the dispatch target are enabled; else none.
  static std::optional<MonoInstant> start_call();
  static bool debug_enabled();
};

class CallObs {
 public:
  CallObs() = default;
  explicit CallObs(std::optional<MonoInstant> started, std::optional<drain::DrainTicket> ticket = std::nullopt);
  CallObs(CallObs&& o) noexcept = default;
  CallObs& operator=(CallObs&&) = delete;
  CallObs(const CallObs&) = delete;
  CallObs& operator=(const CallObs&) = delete;
  ~CallObs() = default;

  // Opens the call's span, once; a later call does nothing.
  void open_inner(const velid_transport_core::envelope::StreamHeader& header, std::string_view peer);
  // Records on the span who the call acts for.
  void on_behalf_of(const identity::ForwardedIdentity& identity);
  // Emits "rpc completed" once, inside the span, when the call had a start
  // instant; then lets go of the span.
  void finish(std::string_view service, std::string_view method, std::int32_t call_id, std::string_view peer,
              std::int32_t code);
  bool opened() const { return opened_; }
  // Keeps the call counted as in flight until the record goes; an earlier
  // ticket is released.
  void hold_ticket(drain::DrainTicket ticket);
  bool observed() const { return observed_; }
  // The call's span; disabled until opened, and again once finished.
  const platform::log::Span& span() const { return span_; }

 private:
  platform::log::Span span_;
  std::optional<MonoInstant> started_;
  std::optional<drain::DrainTicket> ticket_;
  bool observed_ = false;
  bool opened_ = false;
};

// Whole seconds x 1,000,000 plus the remaining nanoseconds / 1,000.
std::uint64_t elapsed_us(MonoInstant started, MonoInstant now);

// The code a failed outgoing call is observed under: 14 for connection and
// transport failures, an `Rpc` code in 0..16 or 101 as it is, else 2.
std::int32_t error_status(const velid::error::Error& error);

}  // namespace velid::rpc::observe
