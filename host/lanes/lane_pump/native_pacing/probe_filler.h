// The probe filler's window: while the session's rate controller probes,
// a locally paced pump fills the probe window up to the probe rate with
// filler and counts every departure in it. `ProbeFiller` keeps that window
// in line with the session's probe record on every turn (`sync`): it keeps
// the window while the record still names it, it has not ended and (with
// probe safety on outside game mode) its filler has not reached 80 KiB;
// otherwise it closes it and hands back its statistics; then it opens a
// window for a newer record, starting the pacer's bucket empty.
//
//   auto closed = filler.sync({.record = record, .filler_bytes = sent_in_window, .capped = safety}, now, pacer);
//   if (closed) log_window(*closed);
//   if (closed && closed->clear_record) session.clear_probe_record();
//   if (filler.admitted({...}, now)) write the filler packet;
//
// Only a locally paced session fills: a session whose controller releases
// its packets probes through the release, and `sync` clears both the
// window and the record.
#pragma once

#include <cstdint>
#include <optional>

#include "host/lanes/lane_pump/native_pacing/rtp_pacer.h"

namespace tavric_host::lane_pump::native_pacing {

struct ProbeSyncInputs {
  // The session's probe record now.
  std::optional<ProbeWindow> record;
  // Filler bytes the send book holds for the open window's id.
  std::uint64_t filler_bytes = 0;
  // Probe safety on and game mode off: the 80 KiB cap applies.
  bool capped = false;
  bool release_mode = false;
};

struct ClosedWindow {
  ProbeWindow window;
  ProbeDepartures departures;
  std::uint64_t filler_bytes = 0, filler_packets = 0, padding_packets = 0;
  bool exhausted = false;
  // The session's record still names the exhausted window: clear it.
  bool clear_record = false;
};

struct FillerCheck {
  std::optional<ProbeWindow> record;
  std::uint64_t filler_bytes = 0;
  std::uint64_t packet_bytes = 0;
  bool capped = false;
  bool repair_pending = false;
  bool filler_wanted = true;
  // The session's RTX writer is bound and is the filler's.
  bool rtx_matches = false;
};

class ProbeFiller {
 public:
  // Closes, keeps or opens the window; the closed window's statistics, if
  // one closed. In release mode also asks (`clear_record`) to clear the record.
  std::optional<ClosedWindow> sync(const ProbeSyncInputs& in, rt::Instant now, RtpPacer& pacer);
  // Counts one departure while a window is open and not yet ended.
  void depart(rt::Instant now, std::uint64_t bytes, std::string_view kind);
  // When the next filler packet of `next` bytes is due; none without a window.
  std::optional<rt::Instant> due(std::uint64_t sent, std::uint64_t next, bool capped) const;
  // Whether a paced filler packet may still go out now.
  bool admitted(const FillerCheck& check, rt::Instant now) const;
  // A filler packet went out (`padding`: the padding-only form).
  void filler_written(std::uint64_t bytes, bool padding);

  const std::optional<ProbeWindow>& window() const { return window_; }
  const ProbeDepartures& departures() const { return departures_; }
  // Filler written in the open window.
  std::uint64_t filler_bytes() const { return filler_bytes_; }
  // The active window's rate for the pacer, while it has not ended.
  std::optional<std::uint32_t> pacing_rate(rt::Instant now) const;

 private:
  std::optional<ProbeWindow> window_;
  ProbeDepartures departures_;
  std::uint64_t filler_bytes_ = 0, filler_packets_ = 0, padding_packets_ = 0;
};

}  // namespace tavric_host::lane_pump::native_pacing
