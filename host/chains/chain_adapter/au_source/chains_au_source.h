// The actor mode's chain records as the session supervisor's access-unit
// source: lanes subscribe to a stream's chain bound to the generation the
// actor gave them, and read its source and expected source generation from
// the first live record of the stream. A lane's retained producer (to
// prepare key frames with) comes from `ChainsHandle::retained_producer` for
// the same binding.
//
//   auto source = std::make_shared<au_source::ChainsAuSource>(ChainsHandle(coordinator));
//   if (auto sub = source->subscribe_bound(sid, generation)) run_lane(std::move(*sub));
//
// A bound subscription needs a generation: without one it is refused. The
// actor mode keeps no input-route generation here, so `confirm_gen` answers 0.
#pragma once

#include <cstdint>
#include <optional>

#include "host/chains/chain_adapter/chains_handle.h"
#include "host/lanes/stream_supervisor/au_source.h"

namespace tavric_host::chain_adapter::au_source {

namespace ss = stream_supervisor;
namespace bc = platform::runtime::broadcast;

class ChainsAuSource final : public ss::AuSource {
 public:
  explicit ChainsAuSource(ChainsHandle chains) : chains_(std::move(chains)) {}

  void publish_bound(std::uint32_t, std::uint32_t, const ss::AuSubscription&) override {}
  std::optional<ss::AuSubscription> subscribe_native_av1(std::uint32_t sid,
                                                         std::optional<std::uint32_t> expected_gen) override;
  bool native_av1_requested() override { return false; }
  bool av1_exclusive(std::uint32_t sid) override { return chains_.av1_exclusive(sid); }
  std::optional<ss::AuSubscription> subscribe_bound(std::uint32_t sid,
                                                    std::optional<std::uint32_t> expected_gen) override;
  // The primary's only.
  std::optional<bc::Receiver<capture_mac::ChromaAu>> subscribe_chroma(std::uint32_t sid) override;
  std::optional<bc::Receiver<video_au::BaseAu>> subscribe(std::uint32_t sid) override { return chains_.subscribe(sid); }
  std::optional<wire::SourceIdent> source(std::uint32_t sid) override;
  std::uint32_t confirm_gen(std::uint32_t) override { return 0; }
  std::uint64_t expected_src_gen(std::uint32_t sid) override { return chains_.expected_src_gen(sid); }

 private:
  ChainsHandle chains_;
};

}  // namespace tavric_host::chain_adapter::au_source
