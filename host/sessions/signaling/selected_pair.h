// What a negotiated connection does when its selected ICE pair changes. Every
// change is logged ("ICE selected pair changed"). On the native RTP path the
// send book then learns the route: its transport overhead (IP and UDP or TCP
// header, 4 more through a relay) and, for the repair round-trip estimate, the
// route's identity. A later change to a different pair, once the session's
// coordinator is published, is marked on its timeline (row 27/81 with 1) and
// logged ("native route switched; the sender carries on"); the sender keeps
// running, since a browser's switch to a better pair is ordinary.
//
//   auto watch = std::make_shared<SelectedPairWatch>(native ? stats : nullptr);
//   link = std::make_shared<PeerConnectionLink>(pc, [watch](const std::string& pair) { watch->changed(pair); });
//
// Runs on the stack's task; takes the last-pair lock and the send book's lock
// one after the other, never both.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"

namespace tavric_host::adaptive {
class NativeTxStats;
}

namespace tavric_host::signaling {

class SelectedPairWatch {
 public:
  // `stats` is the negotiation's native statistics; none off the native path.
  explicit SelectedPairWatch(std::shared_ptr<adaptive::NativeTxStats> stats) : stats_(std::move(stats)) {}

  // `pair` in the stack's rendering: local candidate, " <-> ", remote one.
  void changed(const std::string& pair) { changed(pair, platform::runtime::now()); }
  void changed(const std::string& pair, platform::runtime::Instant now);

 private:
  std::shared_ptr<adaptive::NativeTxStats> stats_;
  std::mutex mutex_;
  std::optional<std::string> last_;  // under mutex_
};

}  // namespace tavric_host::signaling
