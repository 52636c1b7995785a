#include "host/web/wt_resume/wt_resume.h"

#include <atomic>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::wt_resume {

namespace {
constexpr std::string_view kTarget = "tavric_host::wt_resume";
}  // namespace

struct Registration::State {
  struct Slot {
    EvictAction evict;
    std::uint64_t generation = 0;
  };
  std::atomic<std::uint64_t> next_generation{1};
  mutable std::mutex mu;
  std::map<std::string, Slot, std::less<>> slots;
};

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    token_ = std::move(other.token_);
    generation_ = other.generation_;
  }
  return *this;
}

Registration::~Registration() { release(); }

void Registration::release() noexcept {
  if (!state_) return;
  EvictAction dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->slots.find(token_);
    if (it != state_->slots.end() && it->second.generation == generation_) {
      dropped = std::move(it->second.evict);
      state_->slots.erase(it);
    }
  }
  state_.reset();
}

Table::Table() : state_(std::make_shared<Registration::State>()) {}

Registration Table::resume(std::string_view token, EvictAction evict) {
  // Taken before the lock: two registrations racing for one token are
  // ordered by the lock, whichever generation they drew.
  const std::uint64_t generation = state_->next_generation.fetch_add(1, std::memory_order_relaxed);
  std::optional<Registration::State::Slot> replaced;
  {
    std::lock_guard lock(state_->mu);
    auto [it, inserted] = state_->slots.try_emplace(std::string(token));
    if (!inserted) replaced = std::move(it->second);
    it->second = Registration::State::Slot{std::move(evict), generation};
  }
  if (replaced) {
    TAVRIC_INFO(kTarget, "WT session resumed by a newer connection — closing its predecessor",
                {"generation", generation}, {"previous", replaced->generation});
    if (replaced->evict) replaced->evict();
  }
  return Registration(state_, std::string(token), generation);
}

std::optional<std::uint64_t> Table::holder(std::string_view token) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->slots.find(token);
  if (it == state_->slots.end()) return std::nullopt;
  return it->second.generation;
}

Table& live() {
  // Never destroyed: registrations may be dropped during process exit.
  static Table* table = new Table();
  return *table;
}

Registration resume(std::string_view token, EvictAction evict) { return live().resume(token, std::move(evict)); }

}  // namespace tavric_host::wt_resume
