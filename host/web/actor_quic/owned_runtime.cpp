#include "host/web/actor_quic/owned_runtime.h"

#include <vector>

#include "platform/log/log.h"

namespace tavric_host::actor_quic {
namespace {

constexpr const char* kDriverTarget = "tavric_host::actor_quic";

void report_failure(const platform::runtime::JoinError& e) {
  TAVRIC_WARN(kDriverTarget, "Actor QUIC driver failed", {"error", e.text()});
}

}  // namespace

OwnedRuntime::~OwnedRuntime() {
  for (auto& h : tasks_) h.abort();
}

void OwnedRuntime::reap_locked() {
  std::erase_if(tasks_, [this](platform::runtime::JoinHandle<void>& h) {
    if (!h.is_finished()) return false;
    if (auto done = h.try_join(); done && !*done) {
      failed_.store(true);
      report_failure(done->error());
    }
    return true;
  });
}

void OwnedRuntime::spawn(platform::runtime::Task<void> task) {
  std::lock_guard lock(mu_);
  reap_locked();
  tasks_.push_back(platform::runtime::spawn(std::move(task)));
}

std::size_t OwnedRuntime::recorded() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

platform::runtime::Task<bool> OwnedRuntime::join_all() {
  bool clean = true;
  for (;;) {
    std::vector<platform::runtime::JoinHandle<void>> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(tasks_);
    }
    // Drivers spawned while these are awaited land in the fresh set and are
    // taken by the next pass.
    if (taken.empty()) break;
    for (auto& h : taken) {
      auto r = co_await h;
      if (!r) {
        clean = false;
        report_failure(r.error());
      }
    }
  }
  co_return clean && !failed_.load();
}

}  // namespace tavric_host::actor_quic
