#include "host/chains/chain_spawn/chain_spawn.h"

#include <string>
#include <utility>

#include "host/capture/audio_source/audio_source.h"
#include "host/capture/capture_mac/av1_svt_backend.h"
#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/chain_tables.h"
#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/zero_copy_base_run.h"
#include "host/policy/tier_select/av1_ring.h"

namespace tavric_host::chain_spawn {

std::string Readiness::debug() const {
  switch (kind) {
    case Kind::Starting: return "Starting";
    case Kind::Ready: return "Ready";
    case Kind::Ended: break;
  }
  return "Ended(Failed(" + (ended ? ended->failed : std::string()) + "))";
}

namespace {

StartResult start_capture_thread(const std::string& name, BaseSender base, std::optional<ChromaSender> chroma,
                                 std::uint32_t display_id, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                                 std::shared_ptr<capture_mac::chain::CaptureChain> chain,
                                 std::shared_ptr<chain_api::ChainTables> tables, NativeStartupSeed seed = nullptr,
                                 std::shared_ptr<audio_source::AudioBus> audio_bus = nullptr) {
  try {
    return std::optional<ProducerThread>(platform::runtime::spawn_thread(
        name, [base = std::move(base), chroma = std::move(chroma), display_id, base_bitrate, chroma_bitrate,
               chain = std::move(chain), tables = std::move(tables), seed = std::move(seed),
               audio_bus = std::move(audio_bus)]() mutable {
          // The AV1 tier encodes with SVT-AV1 and records what it encodes in
          // the chain's AV1 ring, which the sessions' tier selection reads.
          auto ring = tables->av1_ring;
          capture_mac::zc_base_run::run_zerocopy_base(base, std::move(chroma), display_id, base_bitrate, chroma_bitrate,
                                                      std::move(seed), chain, capture_mac::zc_base_run::real_timing(),
                                                      capture_mac::av1::svt_backend_factory(std::move(ring)),
                                                      std::move(tables), nullptr, std::move(audio_bus));
        }));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::shared_ptr<chain_api::ChainTablesBook> make_tables_book() {
  return std::make_shared<chain_api::ChainTablesBook>([](std::uint32_t) { return capture_mac::make_chain_tables(); });
}

std::shared_ptr<capture_mac::chain::CaptureChain> ChainSpawner::chain(std::uint32_t sid) {
  return chains()->chain(sid);
}

MacSpawner::MacSpawner(std::shared_ptr<capture_mac::chain::ChainRegistry> chains,
                       std::shared_ptr<chain_api::ChainTablesBook> tables,
                       std::shared_ptr<audio_source::AudioBus> audio_bus)
    : chains_(std::move(chains)),
      tables_(tables ? std::move(tables) : make_tables_book()),
      audio_bus_(std::move(audio_bus)) {}

StartResult MacSpawner::start(std::uint32_t sid, SourceSel source, std::uint32_t base_bitrate, BaseSender base) {
  auto chain = chains_->chain(sid);
  // A full chain registry answers with the primary's chain; starting on it
  // would capture the wrong source and stop the primary with this stream.
  if (chain->sid() != sid) return std::unexpected(std::string(CHAIN_REGISTRY_FULL));
  chain->init_source(source);
  const std::uint32_t display_id = source.kind == SourceSel::Kind::Window ? 0 : source.id;
  return start_capture_thread("tavric-chain-" + std::to_string(sid), std::move(base), std::nullopt, display_id,
                              base_bitrate, 0, std::move(chain), tables_->tables(sid));
}

void MacSpawner::stop(std::uint32_t /*sid*/) {}

StartResult MacSpawner::start_primary(SourceSel source, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                                      BaseSender base, std::optional<ChromaSender> chroma, NativeStartupSeed seed) {
  auto chain = chains_->primary_chain();
  std::uint32_t display_id = source.id;
  if (source.kind == SourceSel::Kind::Window || source.id == 0) {
    const auto resolved = capture_mac::display::resolve_display_id();
    if (!resolved) return std::unexpected(std::string(NO_CAPTURABLE_DISPLAY));
    display_id = *resolved;
    if (source.kind == SourceSel::Kind::Window) {
      chain->init_source(source);
    } else if (capture_mac::display::display_arg()) {
      chain->init_source(SourceSel::display(*resolved));
    } else {
      chain->selection().set_automatic_display(*resolved);
    }
  } else {
    chain->init_source(source);
  }
  return start_capture_thread("tavric-sck-zc-capture", std::move(base), std::move(chroma), display_id, base_bitrate,
                              chroma_bitrate, std::move(chain), tables_->tables(0), std::move(seed), audio_bus_);
}

StartResult spawner_start(ChainSpawner& spawner, std::uint32_t sid, SourceSel source, std::uint32_t base_bitrate,
                          std::uint32_t chroma_bitrate, BaseSender base, std::optional<ChromaSender> chroma,
                          NativeStartupSeed seed) {
  if (sid != 0) return spawner.start(sid, source, base_bitrate, std::move(base));
  return spawner.start_primary(source, base_bitrate, chroma_bitrate, std::move(base), std::move(chroma),
                               std::move(seed));
}

}  // namespace tavric_host::chain_spawn
