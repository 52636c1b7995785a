#include "host/chains/chain_adapter/au_source/chains_au_source.h"

#include <memory>

#include "host/chains/chain_adapter/au_source/key_producer.h"

namespace tavric_host::chain_adapter::au_source {

namespace {

wire::SourceIdent ident_of(const SourceSel& sel) {
  return wire::SourceIdent{sel.kind == SourceSel::Kind::Window, sel.id, {}};
}

std::optional<StreamBinding> binding_of(std::uint32_t sid, std::optional<std::uint32_t> generation) {
  if (!generation) return std::nullopt;
  return StreamBinding{sid, ids::Generation{*generation}};
}

std::optional<ss::AuSubscription> lane_subscription(std::optional<BoundSubscription> bound) {
  if (!bound) return std::nullopt;
  // The handle does not say which capture chain the retained producer runs
  // on, so such a lane gets no chunk-repair set-up; its receiver is not
  // positioned, so the start-up key is requested as usual. The retained
  // producer itself travels with the subscription for the lane's gate.
  return ss::AuSubscription{ident_of(bound->source),
                            std::move(bound->base),
                            std::move(bound->chroma),
                            bound->expected_source_generation,
                            bound->binding_generation.value(),
                            bound->startup,
                            std::nullopt,
                            false,
                            std::make_shared<ChainKeyProducer>(std::move(bound->producer))};
}

}  // namespace

std::optional<ss::AuSubscription> ChainsAuSource::subscribe_native_av1(std::uint32_t sid,
                                                                       std::optional<std::uint32_t> expected_gen) {
  return lane_subscription(chains_.subscribe_native_av1(binding_of(sid, expected_gen)));
}

std::optional<ss::AuSubscription> ChainsAuSource::subscribe_bound(std::uint32_t sid,
                                                                  std::optional<std::uint32_t> expected_gen) {
  return lane_subscription(chains_.subscribe_bound(binding_of(sid, expected_gen)));
}

std::optional<bc::Receiver<capture_mac::ChromaAu>> ChainsAuSource::subscribe_chroma(std::uint32_t sid) {
  if (sid != 0) return std::nullopt;
  return chains_.subscribe_chroma();
}

std::optional<wire::SourceIdent> ChainsAuSource::source(std::uint32_t sid) {
  const auto sel = chains_.source(sid);
  if (!sel) return std::nullopt;
  return ident_of(*sel);
}

}  // namespace tavric_host::chain_adapter::au_source
