// The reference supervisor's access-unit source: a direct view of the stream
// registry and of the live capture chains, holding no state of its own.
//
// `subscribe_bound` with an expected generation refuses once the stream's
// registry generation moved on since the caller read it (and then takes no
// subscription at all); `confirm_gen` tells the caller the new one. The three
// registry reads of a bound subscription are separate; a registry change
// between them is not detected here.
//
//   auto source = std::make_shared<ChainAuSource>(chains);
//   if (auto sub = source->subscribe_bound(2, seen_gen)) run_lane(std::move(*sub));
#pragma once

#include <memory>
#include <optional>

#include "host/lanes/stream_supervisor/au_source.h"

namespace tavric_host::stream_supervisor {

// The live capture chains as the source needs them; the chain spawner
// provides it.
class LiveChains {
 public:
  virtual ~LiveChains() = default;
  // An ordinary subscriber's receiver on the stream's live chain (not for
  // native AV1, no start-up cursor); none when no chain is live or the chain
  // refused.
  virtual std::optional<platform::runtime::broadcast::Receiver<video_au::BaseAu>> subscribe_base(std::uint32_t sid) = 0;
  // A real base subscriber joined the stream's chain (its audience count goes
  // 0 → 1 → 2 and stays there).
  virtual void note_real_base_subscriber(std::uint32_t sid) = 0;
};

class ChainAuSource final : public AuSource {
 public:
  explicit ChainAuSource(std::shared_ptr<LiveChains> chains) : chains_(std::move(chains)) {}

  void publish_bound(std::uint32_t, std::uint32_t, const AuSubscription&) override {}
  std::optional<AuSubscription> subscribe_native_av1(std::uint32_t, std::optional<std::uint32_t>) override {
    return std::nullopt;
  }
  bool native_av1_requested() override { return false; }
  bool av1_exclusive(std::uint32_t) override { return false; }
  std::optional<AuSubscription> subscribe_bound(std::uint32_t sid, std::optional<std::uint32_t> expected_gen) override;
  std::optional<platform::runtime::broadcast::Receiver<video_au::ChromaAu>> subscribe_chroma(std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<platform::runtime::broadcast::Receiver<video_au::BaseAu>> subscribe(std::uint32_t sid) override;
  std::optional<wire::SourceIdent> source(std::uint32_t sid) override;
  std::uint32_t confirm_gen(std::uint32_t sid) override;
  std::uint64_t expected_src_gen(std::uint32_t sid) override;

 private:
  std::shared_ptr<LiveChains> chains_;
};

}  // namespace tavric_host::stream_supervisor
