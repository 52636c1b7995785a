// AV1 reservations for tests: which reservations exist and are live, whether
// the primary is excluded, and what was bound and unbound.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "host/chains/chain_core/av1_reservations.h"

namespace tavric_host::chain_core::testing {

class FakeAv1Reservations final : public Av1Reservations {
 public:
  bool exists(std::uint64_t r) override {
    std::lock_guard lock(mu_);
    return existing_.contains(r);
  }
  bool live(std::uint64_t r) override {
    std::lock_guard lock(mu_);
    return existing_.contains(r) && !dead_.contains(r);
  }
  bool mark_audience_claimed(std::uint64_t r) override { return live(r); }
  bool bind_exclusive_audience(std::uint64_t r) override {
    std::lock_guard lock(mu_);
    bound_.push_back(r);
    return true;
  }
  void unbind_exclusive_audience(std::uint64_t r) override {
    std::lock_guard lock(mu_);
    unbound_.push_back(r);
  }
  bool exclusion_active() override {
    std::lock_guard lock(mu_);
    return exclusion_;
  }

  void add(std::uint64_t r) {
    std::lock_guard lock(mu_);
    existing_.insert(r);
  }
  void remove(std::uint64_t r) {
    std::lock_guard lock(mu_);
    existing_.erase(r);
  }
  void set_exclusion(bool on) {
    std::lock_guard lock(mu_);
    exclusion_ = on;
  }
  std::vector<std::uint64_t> bound() {
    std::lock_guard lock(mu_);
    return bound_;
  }
  std::vector<std::uint64_t> unbound() {
    std::lock_guard lock(mu_);
    return unbound_;
  }

 private:
  std::mutex mu_;
  std::set<std::uint64_t> existing_;
  std::set<std::uint64_t> dead_;
  bool exclusion_ = false;
  std::vector<std::uint64_t> bound_;
  std::vector<std::uint64_t> unbound_;
};

}  // namespace tavric_host::chain_core::testing
