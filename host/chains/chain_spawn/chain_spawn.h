// Starting capture producers. A spawner starts the capture thread of one
// chain and hands back its join handle; whoever builds a chain's run gives it
// the spawner to start its producer with (the Mac spawner over the zero-copy
// capture run in the host, a scripted one in tests).
//
//   MacSpawner spawner(chains);   // the host's capture chains
//   auto thread = chain_spawn::spawner_start(spawner, 3, SourceSel::window(42), 8'000'000, 0, base_tx, std::nullopt);
//
// A producer ends through its chain's stop flag, never through the spawner.
//
// The Mac spawner builds each stream's tables (`chain_api::ChainTables`) on
// the stream's first start, in the tables book it is given, and hands them to
// every run of that stream; whoever reads a chain's tables asks the same book.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/capture/capture_mac/chroma_au.h"
#include "host/chains/chain_spawn/readiness.h"
#include "host/media/chain_api/chain_geometry.h"
#include "host/media/chain_api/chain_port.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/thread.h"

namespace tavric_host_control::command {
struct OwnedNativeCaptureStartup;
}

namespace tavric_host::audio_source {
class AudioBus;
}

namespace tavric_host::capture_mac::chain {
class CaptureChain;
class ChainRegistry;
}  // namespace tavric_host::capture_mac::chain

namespace tavric_host::chain_spawn {

using SourceSel = chain_api::SourceSel;
using BaseSender = platform::runtime::broadcast::Sender<video_au::BaseAu>;
using ChromaSender = platform::runtime::broadcast::Sender<capture_mac::ChromaAu>;
using ProducerThread = platform::runtime::Thread<void>;
// The producer's thread, none when its exit cannot be observed, or the text
// of why it could not start.
using StartResult = std::expected<std::optional<ProducerThread>, std::string>;
// The construction seed of a primary started for its sole native viewer: the
// producer's first build encodes that viewer's key before its pump attaches
// (a rebuilt stream has none). None for every other start.
using NativeStartupSeed = std::shared_ptr<const tavric_host_control::command::OwnedNativeCaptureStartup>;

inline constexpr const char* NO_CAPTURABLE_DISPLAY =
    "ScreenCaptureKit found no capturable display — grant Screen Recording permission in System Settings → "
    "Privacy & Security, then retry";

inline constexpr const char* CHAIN_REGISTRY_FULL =
    "no capture chain is left for this stream: the host holds as many capture chains as it can";

class ChainSpawner {
 public:
  virtual ~ChainSpawner() = default;
  // A secondary chain's producer (no chroma layer). Refused when the stream
  // could not get a capture chain of its own.
  virtual StartResult start(std::uint32_t sid, SourceSel source, std::uint32_t base_bitrate, BaseSender base) = 0;
  virtual void stop(std::uint32_t sid) = 0;
  // The host's capture chains the spawner starts producers on.
  virtual const std::shared_ptr<capture_mac::chain::ChainRegistry>& chains() const = 0;
  // The capture chain a start of `sid` runs on (stream 0: the primary's),
  // made on the first ask in `chains()`; what the stream's subscribers are
  // noted on.
  std::shared_ptr<capture_mac::chain::CaptureChain> chain(std::uint32_t sid);
  // The primary chain's producer, with its seed when a sole native viewer
  // asked for it.
  virtual StartResult start_primary(SourceSel source, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate,
                                    BaseSender base, std::optional<ChromaSender> chroma, NativeStartupSeed seed) = 0;
};

// Runs the zero-copy capture loop on a thread of its own: "tavric-chain-<sid>"
// for a secondary chain, "tavric-sck-zc-capture" for the primary.
class MacSpawner final : public ChainSpawner {
 public:
  // The streams' tables go into `tables`; none: a book of the spawner's own.
  // Producers run on the chains of `chains` (the host's). The primary's
  // stream puts the Mac's system audio onto `audio_bus` (the host's, which
  // the viewers' audio lanes hear; none: a bus of the run's own). Every other
  // stream keeps its sound to itself: the same system audio from two streams
  // on one bus would play twice over.
  MacSpawner(std::shared_ptr<capture_mac::chain::ChainRegistry> chains,
             std::shared_ptr<chain_api::ChainTablesBook> tables = nullptr,
             std::shared_ptr<audio_source::AudioBus> audio_bus = nullptr);
  const std::shared_ptr<capture_mac::chain::ChainRegistry>& chains() const override { return chains_; }
  // The book the spawner keeps its streams' tables in.
  const std::shared_ptr<chain_api::ChainTablesBook>& tables() const noexcept { return tables_; }

  StartResult start(std::uint32_t sid, SourceSel source, std::uint32_t base_bitrate, BaseSender base) override;
  void stop(std::uint32_t sid) override;
  StartResult start_primary(SourceSel source, std::uint32_t base_bitrate, std::uint32_t chroma_bitrate, BaseSender base,
                            std::optional<ChromaSender> chroma, NativeStartupSeed seed) override;

 private:
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains_;
  std::shared_ptr<chain_api::ChainTablesBook> tables_;
  std::shared_ptr<audio_source::AudioBus> audio_bus_;
};

// A book whose streams' tables are made whole (`capture_mac::make_chain_tables`).
std::shared_ptr<chain_api::ChainTablesBook> make_tables_book();

// Stream 0 starts through `spawner`'s `start_primary` (with `seed`); every
// other stream through its `start`, without its chroma sender or a seed.
StartResult spawner_start(ChainSpawner& spawner, std::uint32_t sid, SourceSel source, std::uint32_t base_bitrate,
                          std::uint32_t chroma_bitrate, BaseSender base, std::optional<ChromaSender> chroma,
                          NativeStartupSeed seed = nullptr);

}  // namespace tavric_host::chain_spawn
