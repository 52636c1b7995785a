/*
 * Logs the health of one QUIC connection at a fixed period until it closes. Arming spawns a
 * detached coroutine that waits on either the close or the next tick; a tick reads the counters,
 * subtracts the previous reading and writes one report, and a close writes a last line and ends
 * the task. Connection-wide deltas are clamped at zero, whereas path deltas are dropped altogether
 * when two readings can't be compared. The activity stamps are shared atomics that this code only
 * reads.
 */
#include "host/carriers/carrier_web_wt/path_telemetry.h"

#include <chrono>
#include <utility>

#include "host/media/quic_path/remote_address.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_wt {

namespace rt = platform::runtime;

namespace {

// A close either side made without an error: QUIC's NO_ERROR, or an
// application close with code 0 or HTTP/3's H3_NO_ERROR (0x100), which is how
// a browser ends its page's WebTransport session. An idle timeout ("None")
// or any error code is not ordinary.
bool ordinary_close(std::string_view reason) {
  // Works on the debug text of the close reason, so a change in that text's format changes the log
  // level. The comma and space after the number make the match exact: code 2560 does not pass as
  // 256.
  return reason.starts_with("Some(") && (reason.find(", code: 0, ") != std::string_view::npos ||
                                         reason.find(", code: 256, ") != std::string_view::npos);
}

// An ordinary close logs at info and anything else at warn, with the same fields in both. The
// datagram total is read at this point, so it includes what arrived after the last tick.
void log_closed(const QuicConnectionPort& conn, const std::string& peer, std::uint64_t id, std::int64_t rx_quiet_ms,
                std::int64_t audio_ago, std::int64_t feedback_ago) {
  const std::string reason = conn.close_reason_debug();
  const std::uint64_t udp_rx = conn.counters().udp_rx;
  if (ordinary_close(reason)) {
    TAVRIC_INFO(kTarget, "WT connection closed", {"peer", peer}, {"conn", id}, {"reason", reason},
                {"rx_quiet_ms", rx_quiet_ms}, {"udp_rx_total", udp_rx}, {"any_audio_write_ms_ago", audio_ago},
                {"any_feedback_ms_ago", feedback_ago});
  } else {
    TAVRIC_WARN(kTarget, "WT connection closed", {"peer", peer}, {"conn", id}, {"reason", reason},
                {"rx_quiet_ms", rx_quiet_ms}, {"udp_rx_total", udp_rx}, {"any_audio_write_ms_ago", audio_ago},
                {"any_feedback_ms_ago", feedback_ago});
  }
}

// Truncates toward zero: 1.9 ms gives 1.
std::int64_t whole_ms(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Unsigned subtraction would wrap to a huge number if `before` were larger, so that case gives 0:
// since(9, 5) is 4 and since(5, 9) is 0.
std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

std::string peer_text(const std::optional<SinglePath>& path) {
  return path ? quic_path::ip_text(path->remote) : std::string("unknown");
}

// A missing stamp reads as 0, which ms_ago turns into -1. Relaxed order is enough because the
// number is only reported and no other data is read on the strength of it.
std::uint64_t read_stamp(const std::atomic<std::uint64_t>* stamp) {
  return stamp ? stamp->load(std::memory_order_relaxed) : 0;
}

// A clock supplied with the stamps takes precedence. It must share its epoch with the code that
// writes the stamps, or the ages computed from them mean nothing.
std::uint64_t wall_now(const ActivityStamps& s) {
  return s.wallclock_us ? s.wallclock_us() : media_core::frame::wallclock_us();
}

}  // namespace

// Gives the movement since the last call, or nothing when there is no comparable earlier reading.
// Each call changes the baseline, so a second caller on the same object would shorten the first
// one's interval.
std::optional<PathDeltas> QuicPathCounters::observe(const std::optional<SinglePath>& reading) {
  // The new reading is stored before any check, so a rejected pair still leaves a baseline for the
  // next call. An empty reading clears it, and the call after that also yields nothing.
  std::optional<SinglePath> previous = std::exchange(previous_, reading);
  if (!previous || !reading) return std::nullopt;
  // After a change of remote address the two readings may belong to different paths, so their
  // difference would not be traffic.
  if (previous->remote != reading->remote) return std::nullopt;
  const PathStats& p = previous->stats;
  const PathStats& n = reading->stats;
  // One counter going backwards rejects the whole set, since the subtractions below are unsigned.
  // Equal values pass and give a delta of 0.
  if (n.congestion_events < p.congestion_events || n.sent_packets < p.sent_packets || n.lost_packets < p.lost_packets ||
      n.lost_bytes < p.lost_bytes) {
    return std::nullopt;
  }
  return PathDeltas{n.lost_packets - p.lost_packets, n.lost_bytes - p.lost_bytes,
                    n.congestion_events - p.congestion_events, n.sent_packets - p.sent_packets};
}

// A stamp of 0 means nothing was recorded and gives -1, which keeps it distinct from 0, an event
// under a millisecond old. Otherwise microseconds are cut to whole milliseconds: 1999 gives 1, and
// a stamp ahead of the clock gives 0.
std::int64_t ms_ago(std::uint64_t stamp_us, std::uint64_t now_us) {
  if (stamp_us == 0) return -1;
  return static_cast<std::int64_t>(since(now_us, stamp_us) / 1000);
}

void arm_path_telemetry(std::shared_ptr<QuicConnectionPort> connection, rt::Duration period, ActivityStamps stamps) {
  if (!connection) return;
  // Taken once, before the connection is moved into the task. This text stays as `peer` in every
  // later line, while `current_peer` follows the address.
  std::string peer = peer_text(quic_single_path(*connection));
  TAVRIC_INFO(kTarget, "web WebTransport connection telemetry armed", {"peer", peer}, {"conn", connection->stable_id()},
              {"multipath", connection->multipath_enabled()});
  (void)rt::spawn(run_path_telemetry(std::move(connection), std::move(peer), period, std::move(stamps)));
}

// The parameters are taken by value so that the coroutine frame owns them. That keeps the
// connection alive, and the reference below valid, until the task returns.
rt::Task<void> run_path_telemetry(std::shared_ptr<QuicConnectionPort> connection, std::string peer, rt::Duration period,
                                  ActivityStamps stamps) {
  const QuicConnectionPort& conn = *connection;
  const std::uint64_t id = conn.stable_id();
  const bool multipath = conn.multipath_enabled();
  rt::Interval tick = rt::interval(period);
  co_await tick.tick();  // the first tick is immediate
  ConnectionCounters prev;
  QuicPathCounters path_counters;
  // Starts at the present, so a connection that never receives anything shows quiet time counted
  // from here.
  rt::Instant last_rx = rt::now();
  const std::int64_t tick_ms = whole_ms(period);

  for (;;) {
    // Index 0 is the close, the first argument. Taking that branch ends the task without another
    // path_stats line.
    auto woke = co_await rt::select_random(conn.closed(), tick.tick());
    if (woke.index() == 0) {
      const std::uint64_t wall = wall_now(stamps);
      // Quiet time runs from the last tick that saw udp_rx grow, so its precision is one period.
      log_closed(conn, peer, id, whole_ms(rt::now() - last_rx),
                 ms_ago(read_stamp(stamps.last_audio_write_us.get()), wall),
                 ms_ago(read_stamp(stamps.last_feedback_us.get()), wall));
      co_return;
    }
    const ConnectionCounters s = conn.counters();
    const std::optional<SinglePath> r = quic_single_path(conn);
    // Called on every tick, even when there is no reading, so that a path's return is not compared
    // with a reading from before the gap.
    const std::optional<PathDeltas> d = path_counters.observe(r);
    const std::string current = peer_text(r);
    // Has to run before rx_quiet_ms is computed: if datagrams came in since the last tick, the
    // report then shows about 0.
    if (s.udp_rx > prev.udp_rx) last_rx = rt::now();
    const std::uint64_t wall = wall_now(stamps);
    const std::int64_t rx_quiet_ms = whole_ms(rt::now() - last_rx);
    const std::int64_t audio_ago = ms_ago(read_stamp(stamps.last_audio_write_us.get()), wall);
    const std::int64_t feedback_ago = ms_ago(read_stamp(stamps.last_feedback_us.get()), wall);
    // Counters that went backwards (a new connection state) read as 0 moved.
    const std::uint64_t lost = since(s.packets_lost, prev.packets_lost);
    const std::uint64_t lost_bytes = since(s.bytes_lost, prev.bytes_lost);
    const std::uint64_t sent = since(s.packets_sent, prev.packets_sent);
    const std::uint64_t udp_tx = since(s.udp_tx, prev.udp_tx);
    const std::uint64_t udp_rx = since(s.udp_rx, prev.udp_rx);
    const std::uint64_t udp_tx_bytes = since(s.udp_tx_bytes, prev.udp_tx_bytes);
    const std::uint64_t udp_rx_bytes = since(s.udp_rx_bytes, prev.udp_rx_bytes);
    const std::uint64_t ping_tx = since(s.ping_tx, prev.ping_tx);
    const std::uint64_t ack_rx = since(s.ack_rx, prev.ack_rx);
    // Both are needed, because a reading can exist without a delta.
    if (r && d) {
      TAVRIC_INFO(kTarget, "WT path_stats", {"peer", peer}, {"current_peer", current}, {"multipath", multipath},
                  {"path_stats_available", true}, {"counter_scope", "connection"}, {"conn", id},
                  {"rx_quiet_ms", rx_quiet_ms}, {"tick_ms", tick_ms}, {"rtt_ms", whole_ms(r->stats.rtt)},
                  {"cwnd", r->stats.cwnd}, {"lost", lost}, {"lost_bytes", lost_bytes}, {"path_lost", d->lost_packets},
                  {"path_lost_bytes", d->lost_bytes}, {"congestion_events", d->congestion_events},
                  {"path_sent", d->sent_packets}, {"sent", sent}, {"lost_total", s.packets_lost}, {"mtu", r->stats.mtu},
                  {"udp_tx", udp_tx}, {"udp_rx", udp_rx}, {"udp_tx_bytes", udp_tx_bytes},
                  {"udp_rx_bytes", udp_rx_bytes}, {"ping_tx", ping_tx}, {"ack_rx", ack_rx},
                  {"any_audio_write_ms_ago", audio_ago}, {"any_feedback_ms_ago", feedback_ago});
    } else if (r) {
      // Reached on the first tick with a reading, after a remote change or after a path counter
      // fell. The path deltas are left out rather than logged as 0, which would look like a path
      // without loss.
      TAVRIC_INFO(kTarget, "WT path_stats", {"peer", peer}, {"current_peer", current}, {"multipath", multipath},
                  {"path_stats_available", true}, {"counter_scope", "connection"}, {"conn", id},
                  {"rx_quiet_ms", rx_quiet_ms}, {"tick_ms", tick_ms}, {"rtt_ms", whole_ms(r->stats.rtt)},
                  {"cwnd", r->stats.cwnd}, {"lost", lost}, {"lost_bytes", lost_bytes}, {"sent", sent},
                  {"lost_total", s.packets_lost}, {"mtu", r->stats.mtu}, {"udp_tx", udp_tx}, {"udp_rx", udp_rx},
                  {"udp_tx_bytes", udp_tx_bytes}, {"udp_rx_bytes", udp_rx_bytes}, {"ping_tx", ping_tx},
                  {"ack_rx", ack_rx}, {"any_audio_write_ms_ago", audio_ago}, {"any_feedback_ms_ago", feedback_ago});
    } else {
      // Without a single path there is no rtt, cwnd or mtu to report, but the connection-wide
      // counters still are.
      TAVRIC_INFO(kTarget, "WT path_stats", {"peer", peer}, {"current_peer", current}, {"multipath", multipath},
                  {"path_stats_available", false}, {"counter_scope", "connection"}, {"conn", id},
                  {"rx_quiet_ms", rx_quiet_ms}, {"tick_ms", tick_ms}, {"lost", lost}, {"lost_bytes", lost_bytes},
                  {"sent", sent}, {"lost_total", s.packets_lost}, {"udp_tx", udp_tx}, {"udp_rx", udp_rx},
                  {"udp_tx_bytes", udp_tx_bytes}, {"udp_rx_bytes", udp_rx_bytes}, {"ping_tx", ping_tx},
                  {"ack_rx", ack_rx}, {"any_audio_write_ms_ago", audio_ago}, {"any_feedback_ms_ago", feedback_ago});
    }
    // Moves the baseline only after all deltas are taken, so each report covers one interval.
    prev = s;
  }
}

}  // namespace tavric_host::carrier_web_wt
