// The QUIC endpoint's transport settings in actor mode and the switches that
// shape them.
//
//   auto t = actor_quic::transport_config(actor_quic::send_window_kb(), actor_quic::bbr_enabled(),
//                                         actor_quic::send_fairness_enabled());
//   // keep-alive 5 s, idle timeout 30 s, send window KiB x 1024, BBR or Cubic, fair or not
//
// TAVRIC_WT_SEND_WINDOW_KB: KiB of the connection send window, an unsigned
// decimal with at most one leading "+" and no white space (1024 when unset or
// not such a number; 0 keeps the QUIC library's window).
// TAVRIC_WT_BBR: exactly "0" selects Cubic; anything else BBR.
// TAVRIC_WT_SEND_FAIRNESS: exactly "0" sends streams of one priority lowest
// id first; anything else takes them round-robin.
// TAVRIC_WT_BBR_LOSS_THRESHOLD: BBR's loss threshold, a finite fraction from
// 0.02 to 0.1; anything else is ignored with a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/env/env.h"
#include "platform/quic/server.h"

namespace tavric_host::actor_quic {

inline constexpr std::uint64_t kDefaultSendWindowKb = 1024;
inline constexpr double kMinLossThreshold = 0.02;
inline constexpr double kMaxLossThreshold = 0.1;

// The switches as read from one value (exposed for tests).
std::uint64_t send_window_kb_from(const platform::env::Value& v);
bool bbr_from(const platform::env::Value& v);
bool send_fairness_from(const platform::env::Value& v);
std::optional<double> loss_threshold_from(const platform::env::Value& v);

// Read once per process.
std::uint64_t send_window_kb();
bool bbr_enabled();
bool send_fairness_enabled();
std::optional<double> bbr_loss_threshold();

// For the bind log: "n/a" with Cubic, the configured threshold, or
// "0.02 (library default)".
std::string loss_threshold_in_force(bool bbr);

// The library's defaults with keep-alive 5 s, idle timeout 30 s, the send
// window (when not 0; a window past 64 bits of bytes is capped), the
// congestion controller and whether streams share the sends round-robin.
platform::quic::TransportSettings transport_config(std::uint64_t send_window_kb, bool bbr, bool send_fairness);

}  // namespace tavric_host::actor_quic
