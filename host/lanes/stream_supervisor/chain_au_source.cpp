/*
 * Answers from two places: the stream registry gives the source identity and both generations, the
 * live chains give the receivers. subscribe_bound joins them, checking the generation before it
 * subscribes and reading the source afterwards.
 */
#include "host/lanes/stream_supervisor/chain_au_source.h"

#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::stream_supervisor {

namespace rt = platform::runtime;
namespace sm = stream_mgr;

std::optional<rt::broadcast::Receiver<video_au::BaseAu>> ChainAuSource::subscribe(std::uint32_t sid) {
  auto rx = chains_->subscribe_base(sid);
  if (!rx) return std::nullopt;
  // Counted only once the chain has handed out a receiver, so a failed subscribe leaves the
  // audience as it was.
  chains_->note_real_base_subscriber(sid);
  return rx;
}

std::optional<AuSubscription> ChainAuSource::subscribe_bound(std::uint32_t sid,
                                                             std::optional<std::uint32_t> expected_gen) {
  const std::uint32_t gen = confirm_gen(sid);
  // Without an expected generation this check passes even for an unknown stream, whose generation
  // reads as 0; the missing chain must then refuse it.
  if (expected_gen && *expected_gen != gen) return std::nullopt;
  auto rx = subscribe(sid);
  if (!rx) return std::nullopt;
  const std::uint64_t source_gen = expected_src_gen(sid);
  return AuSubscription{source(sid), std::move(*rx), std::nullopt, source_gen, gen,
                        false,       std::nullopt,   false,        nullptr};
}

std::optional<wire::SourceIdent> ChainAuSource::source(std::uint32_t sid) {
  auto desc = sm::get(sm::StreamId(sid));
  if (!desc) return std::nullopt;
  return wire::SourceIdent{desc->source.kind == sm::SourceSel::Kind::Window, desc->source.id, desc->label};
}

std::uint32_t ChainAuSource::confirm_gen(std::uint32_t sid) {
  auto desc = sm::get(sm::StreamId(sid));
  return desc ? desc->confirm_gen : 0;
}

std::uint64_t ChainAuSource::expected_src_gen(std::uint32_t sid) {
  auto desc = sm::get(sm::StreamId(sid));
  return desc ? desc->chain_gen : 0;
}

}  // namespace tavric_host::stream_supervisor
