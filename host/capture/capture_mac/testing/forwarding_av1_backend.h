// An AV1 encoder backend for tests that passes every call to the backend it
// wraps, so a test overrides only the call it watches (most often `submit`).
// The ring is not passed on: the wrapper records into none.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/encode/av1_worker/worker.h"

namespace tavric_host::capture_mac::testing {

class ForwardingAv1Backend : public av1_worker::EncoderBackend {
 public:
  explicit ForwardingAv1Backend(std::unique_ptr<av1_worker::EncoderBackend> inner) : inner_(std::move(inner)) {}
  bool prepare(const av1_worker::WorkerInput& input) override { return inner_->prepare(input); }
  av1_worker::SubmitOutcome submit(av1_worker::WorkerInput input) override { return inner_->submit(std::move(input)); }
  void submit_failed(const av1_worker::WorkerInput& input, const std::string& error) override {
    inner_->submit_failed(input, error);
  }
  std::optional<std::chrono::microseconds> quiet(std::uint64_t now_us) override { return inner_->quiet(now_us); }
  std::optional<av1_worker::GopPolicy> encoder_gop() override { return inner_->encoder_gop(); }
  void bind_settle_origins(const std::shared_ptr<av1_worker::SettleOrigins>& origins) override {
    inner_->bind_settle_origins(origins);
  }
  std::optional<std::uint32_t> settle_phase(std::uint32_t fid) override { return inner_->settle_phase(fid); }
  void set_recovery_owner(std::shared_ptr<chain_facts::RecoveryOwner> owner, std::uint64_t generation) override {
    inner_->set_recovery_owner(std::move(owner), generation);
  }

 protected:
  av1_worker::EncoderBackend& inner() { return *inner_; }

 private:
  std::unique_ptr<av1_worker::EncoderBackend> inner_;
};

}  // namespace tavric_host::capture_mac::testing
