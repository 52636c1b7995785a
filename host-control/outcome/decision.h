// A reducer's decision: everything one committed item asks the runtime to
// release, settle, cancel or note. The pipeline writes the settlement of the
// completed effect, the closed episodes and the notes; the domain reducers
// write the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/command/outcome_target.h"
#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/outcome/outcome.h"

namespace tavric_host_control::outcome {

namespace settlement {
struct Return {
  friend bool operator==(const Return&, const Return&) = default;
};
// The effect became a running chain: its cell is freed, the slot stays with the chain.
struct TransferChain {
  ids::ChainLease lease;
  friend bool operator==(const TransferChain&, const TransferChain&) = default;
};
struct RebindChain {
  ids::ChainLease to;
  friend bool operator==(const RebindChain&, const RebindChain&) = default;
};
struct InputRecovered {
  friend bool operator==(const InputRecovered&, const InputRecovered&) = default;
};
struct Recycle {
  friend bool operator==(const Recycle&, const Recycle&) = default;
};
struct SessionJoined {
  ids::SessionTaskLease task;
  friend bool operator==(const SessionJoined&, const SessionJoined&) = default;
};
}  // namespace settlement
using SettlementDisposition = std::variant<settlement::Return, settlement::TransferChain, settlement::RebindChain,
                                           settlement::InputRecovered, settlement::Recycle, settlement::SessionJoined>;

struct Settlement {
  ids::EffectId effect;
  SettlementDisposition disposition;
  friend bool operator==(const Settlement&, const Settlement&) = default;
};

// Diagnostic note kinds: a stale or unknown input that changed nothing, and
// an item that only needed bookkeeping.
enum class NoteKind : std::uint8_t { StaleInput = 0, Bookkeeping = 2 };

struct DiagnosticNote {
  NoteKind kind;
  std::string_view text;  // always a static text
  friend bool operator==(const DiagnosticNote&, const DiagnosticNote&) = default;
};

// What an internal receipt is answered with.
struct ReceiptOutcome {
  enum class Kind : std::uint8_t { Refused, Committed, Completed };
  Kind kind = Kind::Committed;
  std::optional<Refusal> refusal;  // only for Refused
  friend bool operator==(const ReceiptOutcome&, const ReceiptOutcome&) = default;
};

struct CatalogDelivery {
  ids::ReceiptTarget target;
  effect::CatalogSnapshot catalog;
  ids::SessionId audience;
  friend bool operator==(const CatalogDelivery&, const CatalogDelivery&) = default;
};

struct Decision {
  std::optional<FatalReason> fatal;
  std::vector<Settlement> settlements;
  std::vector<ids::ReadinessEpisodeId> closed_episodes;
  std::vector<effect::SupervisorDirective> directives;
  std::vector<DiagnosticNote> diagnostics;
  std::vector<effect::Effect> effects;
  std::vector<std::pair<ids::ReceiptTarget, ReceiptOutcome>> receipts;
  std::vector<std::pair<ids::ReplyTarget, Reply>> replies;
  std::vector<CatalogDelivery> catalog_deliveries;

  bool settles(ids::EffectId effect) const noexcept;
  void note(NoteKind kind, std::string_view text) { diagnostics.push_back({kind, text}); }
};

}  // namespace tavric_host_control::outcome
