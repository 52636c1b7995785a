// The one-slot cell through which a session root tells the actor that its
// session is ending.
//
// A cell holds a primary cause and one follow-up; a further cause is handed
// back to its offerer and counted, never lost silently. The actor takes the
// primary cause, then either spends the cell (the session's end committed)
// or rearms it (the cause did not end the session; a queued follow-up
// becomes the next offer). Closing at halt hands back whatever is held.
//
//   empty --offer--> offered --take--> taken --rearm--> empty | offered
//                                            --spend--> spent (final)
//   any phase --close_and_drain--> closed (final)
#pragma once

#include <atomic>  // poison_mutex.h uses it without including it
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/poison_mutex.h"

#include "host-control/handles/wake.h"
#include "host-control/ids/ids.h"
#include "host-control/values/model/session/session.h"

namespace tavric_host_control::handles {

struct AuthorizationRevocation {
  ids::AuthorizationIncarnation incarnation;
  ids::AuthorizationRevision expected_revision;
  ids::AuthorizationRevision next_revision;
  model::session::AuthorizationEndReason reason = model::session::AuthorizationEndReason::Expired;
  friend bool operator==(const AuthorizationRevocation&, const AuthorizationRevocation&) = default;
};

// Ended by the session root, or by a change of its authorisation.
using TerminalCause = std::variant<model::session::SessionEndCause, AuthorizationRevocation>;

enum class TerminalPhase : std::uint8_t { Empty = 0, Offered = 1, Taken = 2, Spent = 3, Closed = 4 };

enum class OfferOutcome : std::uint8_t { Stored = 0, Queued = 1, Dropped = 2, Closed = 3 };

struct OfferResult {
  OfferOutcome outcome = OfferOutcome::Stored;
  std::optional<TerminalCause> handed_back;  // set for Dropped and Closed
};

class TerminalCell {
 public:
  explicit TerminalCell(std::shared_ptr<RuntimeWake> wake) : wake_(std::move(wake)) {}

  OfferResult offer(TerminalCause cause);
  // The primary cause when offered (the cell becomes taken).
  std::optional<TerminalCause> take();
  void rearm();
  void spend();
  bool holds_cause();
  // The held causes, primary first; the cell is closed for good.
  std::vector<TerminalCause> close_and_drain();
  std::pair<std::vector<TerminalCause>, bool> close_and_drain_recovered();

  TerminalPhase phase();
  std::uint64_t dropped();

 private:
  struct State {
    TerminalPhase phase = TerminalPhase::Empty;
    std::optional<TerminalCause> primary;
    std::optional<TerminalCause> follow_up;
    std::uint64_t dropped = 0;
  };
  platform::runtime::PoisonMutex<State>::Guard lock();
  static std::vector<TerminalCause> drain(State& state);

  std::shared_ptr<RuntimeWake> wake_;
  platform::runtime::PoisonMutex<State> state_;
};

}  // namespace tavric_host_control::handles
