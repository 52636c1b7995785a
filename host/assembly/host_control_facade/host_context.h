// The host context: the host-wide objects the actor host builds once as it
// composes itself, handed down by value (each a handle or a shared owner) to
// the viewer handlers, the session starts and every session's services.
// What belongs to one session or one carrier stays a parameter of its own.
//
//   auto context = host->context();                  // actor_host.h
//   if (!context) co_return fail(context.error());
//   auto wt = wt_session::actor_wt_sessions(*context, options);
//   auto custody = context->accepted();              // a viewer handler's clone
//
// The composition sets every field. Elsewhere a field left empty means
// "none": a session's services then use an object of the session's own, or
// go without, as each field says, so a test builds only what it needs (the
// actor's side only where it admits through the actor).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host-control/handles/admission.h"
#include "host-control/runtime/host_runtime.h"
#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_adapter/chains_handle.h"
#include "host/desktop/actor_input/owner.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/media/encoder_plan/encoder_plan.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/decoded.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_policy/native_policy.h"
#include "host/policy/tier_select/av1_ring.h"
#include "host/policy/tier_select/key_saver_fps.h"
#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/viewer_control/control_authority/session_guards.h"
#include "host/viewer_control/role_adapter/role_adapter.h"
#include "host/viewer_feedback/actor_quality/quality.h"

namespace tavric_host::host_control_facade {

struct HostContext {
  // The actor's side (each set by the composition): the role adapter each
  // session's role registers with and its input is routed through.
  std::optional<role_adapter::RoleAdapter> role_adapter;
  // The roots book viewer sessions are booked in; an accepted clone's handle
  // carries its acceptance custody (`accepted`).
  std::optional<session_root_adapter::RootsHandle> roots;
  // The chain side: sessions subscribe to and forward their streams' units.
  std::shared_ptr<chain_adapter::ChainsHandle> chains;
  // The actor's workspace publications, sent to each viewer as "workspace"
  // frames; none: no workspace frames.
  std::optional<tavric_host_control::runtime::HostWatches> watches;
  // The actor's admissions: a signed-in owner is admitted directly there.
  std::optional<tavric_host_control::handles::AdmissionHandle> admissions;
  std::uint8_t tag = 0;
  // The quality owner the session-root port reserves roots in; a session
  // root attaches its running session to it.
  std::optional<actor_quality::QualityHandle> quality;
  // The input owner's handle viewer input is submitted through; none: the
  // sessions' input is dropped.
  std::optional<actor_input::InputHandle> input;
  // The host's stamp (wall µs, 0 = never) of the last link report any of its
  // sessions accepted: their hubs move it, path telemetry reports it; none:
  // the hubs keep no stamp.
  std::shared_ptr<std::atomic<std::uint64_t>> last_link_report_us;
  // The host's stamp (wall µs, 0 = never) of the last audio packet any of
  // its sessions' audio lanes wrote; path telemetry reports it.
  std::shared_ptr<std::atomic<std::uint64_t>> last_audio_write_us;
  // The host's counter of physical data-channel lanes (first value 1): each
  // lane's recovery service takes the next one as its incarnation; none:
  // each session counts its own.
  std::shared_ptr<std::atomic<std::uint64_t>> next_physical_lane;
  // The hints of the chains the sessions are served from: the primary
  // chain's, which the registry's chains share. Sessions read the AV1
  // encoder's health and the wire's codec there, and their tier selection
  // moves its AV1 output fence; none: hints of each session's own.
  std::shared_ptr<chain_api::ChainHints> hints;
  // The host's game mode, built once with the host: its sessions' hubs (and
  // through them their lanes), negotiation and recovery budgets read it;
  // none: off.
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode;
  // The tables of the host's chains, built with the host and kept by its
  // chain spawner: a session's tier selection reads the primary chain's
  // encode admission there, and its recovery requests each stream's key size
  // estimate; none: no admitted seconds and no estimate.
  std::shared_ptr<chain_api::ChainTablesBook> chain_tables;
  // The host's decoded frames of every session: each session's hub reports
  // into it, and the host's chains read it (through their tables); none: a
  // book of the session's own.
  std::shared_ptr<adaptive::DecodedFrames> decoded;
  // The host's HEVC viewers and codec decision: each session's viewer
  // registers in it, and the host's chains read it (through their tables);
  // none: the session's own.
  std::shared_ptr<adaptive::HevcRegistry> hevc;
  // The host's chroma HEVC offers: its chains' ladders and chroma workers
  // write them (through the chains' tables), each session's chroma lanes and
  // its viewer's votes read them; none: the session's own.
  std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers;
  // The host's chain fact sinks: each of its chains installs its sink there
  // while it runs, and each session's lanes find their chain's recovery
  // owner there; none: the session's own.
  std::shared_ptr<chain_facts::SinkTable> fact_sinks;
  // The host's capture chains: a session's chroma lanes run on a stream's
  // chain there, its key budget asks them and its viewer's keys arm them;
  // none: the session's own.
  std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains;
  // The host's book of native viewers, as its readers ask it (empty: no
  // native path; a session's recovery reads it for a native primary) and as
  // a native session's send statistics reserve in it.
  native_policy::Policy native_policy;
  std::shared_ptr<adaptive::NativePolicyBook> native_book;
  // The host's key-saver board: every session's tier selection joins it and
  // the host's chain ladder reads the lowest rate from it; none: the
  // session's own.
  std::shared_ptr<tier_select::KeySaverRates> key_saver_rates;
  // The primary chain's AV1 ring (in its tables), which the sessions' tier
  // selection weighs the AV1 tier by; none: the session's own, which nothing
  // writes.
  std::shared_ptr<const tier_select::Av1Ring> av1_ring;
  // The host's encoder plan, through which the chain ladder publishes the
  // primary's targets: a session's recovery cut of the primary is rate-only
  // there, and its recovery asks there whether the cut's key has settled;
  // none: cuts change the AV1 frame rate with the bit rate.
  std::shared_ptr<encoder_plan::EncoderPlan> encoder_plan;
  // The host's count of viewer sessions whose page is visible; none: a count
  // of the session's own.
  std::shared_ptr<control::authority::VisibleViewers> visible_viewers;

  // A clone whose roots handle carries an acceptance custody; the drain
  // waits until every custody is gone. "Actor listener acceptance is sealed"
  // once the drain has sealed the book.
  std::expected<HostContext, std::string> accepted() const;
};

}  // namespace tavric_host::host_control_facade
