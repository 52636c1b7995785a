// One log line a period about the QUIC path under a WebTransport session —
// peer, RTT, congestion window, losses, datagrams both ways, how long since
// anything arrived or any audio or feedback moved — and a final warning with
// the close reason. Nothing reads these lines back; they are for operators.
//
//   arm_path_telemetry(conn, std::chrono::seconds(1));   // right after the upgrade
//   // info  "web WebTransport connection telemetry armed" peer=… conn=… multipath=false
//   // info  "WT path_stats" peer=… rtt_ms=… cwnd=… udp_rx=… …   (each second)
//   // warn  "WT connection closed" peer=… reason=… rx_quiet_ms=…
//
// `QuicPathCounters` keeps the previous single-path reading of a connection
// and answers what the path's counters moved since.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/carriers/carrier_web_wt/quic_connection.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier_web_wt {

inline constexpr std::string_view kTarget = "tavric_host::carrier_web_wt";

struct PathDeltas {
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t sent_packets = 0;
  bool operator==(const PathDeltas&) const = default;
};

class QuicPathCounters {
 public:
  // Stores `reading` as the previous one whatever the outcome; deltas only
  // when both readings exist, share the remote address and no counter went
  // backwards.
  std::optional<PathDeltas> observe(const std::optional<SinglePath>& reading);

 private:
  std::optional<SinglePath> previous_;
};

// The host's stamps (wall-clock µs, 0 = never) of the last audio lane write
// and the last link feedback of any session; a stamp not given reads as
// never (−1).
struct ActivityStamps {
  std::shared_ptr<const std::atomic<std::uint64_t>> last_audio_write_us;
  std::shared_ptr<const std::atomic<std::uint64_t>> last_feedback_us;
  // Wall-clock µs now (media_core's wall clock when empty).
  std::uint64_t (*wallclock_us)() = nullptr;
};

// Logs the armed line and spawns the telemetry task, detached, until the
// connection closes.
void arm_path_telemetry(std::shared_ptr<QuicConnectionPort> connection, platform::runtime::Duration period,
                        ActivityStamps stamps = {});

// The telemetry task itself (arm_path_telemetry spawns it).
platform::runtime::Task<void> run_path_telemetry(std::shared_ptr<QuicConnectionPort> connection, std::string peer,
                                                 platform::runtime::Duration period, ActivityStamps stamps);

// −1 for a stamp of 0, otherwise whole milliseconds since it (not below 0).
std::int64_t ms_ago(std::uint64_t stamp_us, std::uint64_t now_us);

}  // namespace tavric_host::carrier_web_wt
