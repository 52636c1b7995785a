// A fact sink for tests that writes every fact down as a line of text.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/policy/chain_facts/chain_facts.h"

namespace tavric_host::chain_core::testing {

class RecordingFacts final : public chain_facts::ChainFactSink {
 public:
  RecordingFacts() = default;
  // A sink that names `owner` as its chain's recovery owner.
  explicit RecordingFacts(std::shared_ptr<chain_facts::RecoveryOwner> owner) : owner_(std::move(owner)) {}

  std::shared_ptr<chain_facts::RecoveryOwner> recovery_publication() override { return owner_; }
  void ready(chain_facts::SourceKind kind, std::uint32_t id) override {
    note(std::string("ready ") + (kind == chain_facts::SourceKind::Window ? "Window(" : "Display(") +
         std::to_string(id) + ")");
  }
  void frame(bool key, std::uint64_t src_gen) override {
    note(std::string("frame ") + (key ? "key " : "delta ") + std::to_string(src_gen));
  }
  void start_failed(std::string reason) override { note("start_failed " + reason); }
  void producer_exited() override { note("producer_exited"); }
  void primary_resolved(chain_facts::SourceKind, std::uint32_t, std::string) override {}
  void primary_rect(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {}

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Runs after each fact is written down, on the reporting thread.
  void set_after(std::function<void(const std::string&)> after) {
    std::lock_guard lock(mu_);
    after_ = std::move(after);
  }

 private:
  void note(const std::string& line) {
    std::function<void(const std::string&)> after;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      after = after_;
    }
    if (after) after(line);
  }
  std::shared_ptr<chain_facts::RecoveryOwner> owner_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> after_;
};

}  // namespace tavric_host::chain_core::testing
