// An access-unit source over streams the test declares: each has a chain
// generation and a source generation, and may hand out a chroma receiver,
// retain a producer or position its base receiver. The test keeps the
// broadcast senders to feed the lanes.
//
//   auto source = std::make_shared<FakeAuSource>();
//   source->streams[2] = {.gen = 3};
//   auto sub = source->subscribe_bound(2, std::nullopt);   // bound to generation 3
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/stream_supervisor/au_source.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::stream_supervisor::testing {

class FakeAuSource final : public AuSource {
 public:
  struct Stream {
    std::uint32_t gen = 1;
    std::uint64_t src_gen = 10;
    bool chroma = false;
    std::optional<std::uint32_t> producer_chain;
    bool positioned = false;
    std::shared_ptr<feedback::KeyProducer> producer;
    // The new base receiver finds one unit (frame id 1) already waiting.
    bool unit_waiting = false;
  };
  void publish_bound(std::uint32_t sid, std::uint32_t epoch, const AuSubscription&) override {
    bound.emplace_back(sid, epoch);
  }
  std::optional<AuSubscription> subscribe_native_av1(std::uint32_t, std::optional<std::uint32_t>) override {
    return std::nullopt;
  }
  bool native_av1_requested() override { return false; }
  bool av1_exclusive(std::uint32_t) override { return exclusive; }
  std::optional<AuSubscription> subscribe_bound(std::uint32_t sid, std::optional<std::uint32_t> expected) override {
    auto it = streams.find(sid);
    if (it == streams.end() || (expected && *expected != it->second.gen)) return std::nullopt;
    const Stream& s = it->second;
    auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
    if (s.unit_waiting) {
      video_au::BaseAu waiting;
      waiting.fid = 1;
      (void)tx.send(waiting);
    }
    senders.push_back(std::move(tx));
    std::optional<platform::runtime::broadcast::Receiver<video_au::ChromaAu>> chroma;
    if (s.chroma) {
      auto [ctx, crx] = platform::runtime::broadcast::channel<video_au::ChromaAu>(4);
      chroma_senders.push_back(std::move(ctx));
      chroma.emplace(std::move(crx));
    }
    return AuSubscription{source(sid), std::move(rx),    std::move(chroma), s.src_gen, s.gen,
                          false,       s.producer_chain, s.positioned,      s.producer};
  }
  std::optional<platform::runtime::broadcast::Receiver<video_au::ChromaAu>> subscribe_chroma(std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<platform::runtime::broadcast::Receiver<video_au::BaseAu>> subscribe(std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<wire::SourceIdent> source(std::uint32_t sid) override {
    if (!streams.contains(sid)) return std::nullopt;
    return wire::SourceIdent{false, sid + 100, "Display " + std::to_string(sid)};
  }
  std::uint32_t confirm_gen(std::uint32_t sid) override {
    auto it = streams.find(sid);
    return it == streams.end() ? 0 : it->second.gen;
  }
  std::uint64_t expected_src_gen(std::uint32_t sid) override {
    auto it = streams.find(sid);
    return it == streams.end() ? 0 : it->second.src_gen;
  }

  std::map<std::uint32_t, Stream> streams;
  std::vector<platform::runtime::broadcast::Sender<video_au::BaseAu>> senders;
  std::vector<platform::runtime::broadcast::Sender<video_au::ChromaAu>> chroma_senders;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bound;
  bool exclusive = false;
};

}  // namespace tavric_host::stream_supervisor::testing
