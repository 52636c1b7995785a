// What a viewer session is created with and keeps for its life, as its hub
// hands it out (`hub->context()`): the reporter id under which the session
// appears in the process-wide adaptive registries and in the host's decoded
// frames book (which it reports into), the host's HEVC registry, when it was created, the
// host's game mode as the session was handed it (none: off), what its
// recovery requests are weighed against (the host's key size estimates among
// them), the delivered-key ledger every lane's byte ledger carries, and the
// session's book of chroma recovery requests (the control loop books, the
// chroma lanes register and take; created empty), and the host's chain fact
// sinks its lanes find their chains' recovery owners in. Fixed at creation: reading
// it takes no lock.
//
//   const SessionContext& session = hub->context();
//   session.decoded->report_fid(session.reporter_id, sid, epoch, dfid);
//   if (session.game_mode_on()) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "host/media/game_mode/game_mode.h"

namespace tavric_host::adaptive {
class ChromaOfferRegistry;
class DecodedFrames;
class HevcRegistry;
}  // namespace tavric_host::adaptive

namespace tavric_host::chain_facts {
class SinkTable;
}  // namespace tavric_host::chain_facts

namespace tavric_host::tier_select {
class KeyLedger;
}  // namespace tavric_host::tier_select

namespace tavric_host::chroma_resume {
class BrowserRecoveryBook;
}  // namespace tavric_host::chroma_resume

namespace tavric_host::feedback {

class RecoveryFacts;

struct SessionContext {
  std::uint64_t reporter_id = 0;
  std::chrono::steady_clock::time_point created;
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode;
  std::shared_ptr<RecoveryFacts> recovery_facts;  // never null
  std::shared_ptr<tier_select::KeyLedger> key_ledger;
  std::shared_ptr<chroma_resume::BrowserRecoveryBook> browser_recovery_book;
  // The host's decoded frames of every session (none given: the hub's own);
  // never null.
  std::shared_ptr<adaptive::DecodedFrames> decoded;
  // The host's HEVC viewers, which the session's control registers its
  // viewer's capability in (none given: the hub's own); never null.
  std::shared_ptr<adaptive::HevcRegistry> hevc;
  // The host's chroma HEVC offers, which the session's chroma lanes and its
  // viewer's votes read (none given: the hub's own); never null.
  std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers;
  // The host's chain fact sinks, which the session finds its lanes' chain
  // recovery owners in (none given: the hub's own, which no chain fills);
  // never null.
  std::shared_ptr<chain_facts::SinkTable> fact_sinks;

  bool game_mode_on() const noexcept { return tavric_host::game_mode::on(game_mode.get()); }
};

}  // namespace tavric_host::feedback
