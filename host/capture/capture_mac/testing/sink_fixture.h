// A capture producer on a manual queue, and sinks built on it: the smallest
// setting in which the sink's own methods run.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "host/capture/capture_mac/chain_tables.h"
#include "host/capture/capture_mac/testing/fake_sink_hooks.h"
#include "host/capture/capture_mac/testing/manual_queue.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/media/game_mode/game_mode.h"

namespace tavric_host::capture_mac::testing {

class SinkFixture : public ::testing::Test {
 protected:
  SinkFixture() { restart_producer(); }

  // A fresh producer: new fid counter, diagnostics, proof and base broadcast.
  void restart_producer() {
    auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
    rx_.emplace(std::move(rx));
    producer_.emplace(
        zc_sink::Producer::create(queue_, std::make_shared<encoder_lifecycle::BaseOutputProof>(), std::move(tx)));
    // The chain's tables, as a run hands them to every sink it builds.
    producer_->tables = tables_;
  }

  // A build of the current producer; `edit` adjusts the build inputs.
  std::shared_ptr<zc_sink::ZcSink> build(std::uint64_t stream_id,
                                         const std::function<void(zc_sink::Build&)>& edit = {}) {
    zc_sink::Build b;
    b.chain = chain_;
    b.stream_id = stream_id;
    b.built_gen = chain_->generation();
    b.cap_dims = {1920, 1080};
    b.fullres_output = std::make_shared<encoder_lifecycle::EncoderOutputLease>();
    b.hooks = hooks_;
    if (edit) edit(b);
    return zc_sink::ZcSink::create(*producer_, std::move(b));
  }

  zc_sink::Producer& producer() { return *producer_; }

  std::shared_ptr<ManualQueue> queue_ = std::make_shared<ManualQueue>();
  // The host's game mode the chain is handed.
  std::shared_ptr<game_mode::GameMode> game_ = std::make_shared<game_mode::GameMode>();
  // Shares the primary chain's hints, as the registry's chains do.
  std::shared_ptr<chain::CaptureChain> chain_ = std::make_shared<chain::CaptureChain>(
      0, chain::ChainOptions{
             .hints = test_chains()->primary_chain()->shared_hints(), .game_mode = game_, .registry = test_chains()});
  std::shared_ptr<FakeSinkHooks> hooks_ = std::make_shared<FakeSinkHooks>(queue_);
  std::shared_ptr<chain_api::ChainTables> tables_ = make_chain_tables();
  std::optional<zc_sink::Producer> producer_;
  std::optional<platform::runtime::broadcast::Receiver<video_au::BaseAu>> rx_;
};

}  // namespace tavric_host::capture_mac::testing
