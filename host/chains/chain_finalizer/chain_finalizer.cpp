#include "host/chains/chain_finalizer/chain_finalizer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::chain_finalizer {
namespace {

constexpr const char* kTarget = "tavric_host::chain_finalizer";
constexpr std::chrono::seconds kChainJoin{1};
constexpr std::chrono::milliseconds kIdleWait{50};

struct ThreadClaim {
  std::string_view label;
  platform::runtime::Thread<void> thread;
};
using Claim = std::variant<std::shared_ptr<chain_core::OwnedChain>, ThreadClaim>;

class Finalizer {
 public:
  Finalizer() {
    try {
      // Never joined: it lives as long as the process.
      auto thread = platform::runtime::spawn_thread("tavric-chain-finalizer", [this] { run(); });
      (void)thread;
    } catch (const std::system_error&) {
      platform::runtime::panic("the chain finalizer thread can be created");
    }
  }

  void add(Claim claim) {
    {
      std::lock_guard lock(mu_);
      claims_.push_back(std::move(claim));
    }
    wake_.notify_all();
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    return claims_.size();
  }
  void wait_until_at_most(std::size_t n) {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return claims_.size() <= n; });
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::vector<std::shared_ptr<chain_core::OwnedChain>> chains;
      {
        std::lock_guard lock(mu_);
        for (const auto& c : claims_) {
          if (const auto* chain = std::get_if<std::shared_ptr<chain_core::OwnedChain>>(&c)) chains.push_back(*chain);
        }
      }
      bool progress = false;
      for (const auto& chain : chains) {
        if (chain->join_within(kChainJoin)) {
          TAVRIC_INFO(kTarget, "chain finalizer: the producer joined — retiring", {"sid", chain->sid()});
          chain->retire();
          std::lock_guard lock(mu_);
          std::erase_if(claims_, [&](const Claim& c) {
            const auto* held = std::get_if<std::shared_ptr<chain_core::OwnedChain>>(&c);
            return held && held->get() == chain.get();
          });
          progress = true;
        } else {
          TAVRIC_ERROR(kTarget, "chain finalizer: the producer has still not joined — retrying the SAME handle",
                       {"sid", chain->sid()});
        }
      }
      std::unique_lock lock(mu_);
      for (auto it = claims_.begin(); it != claims_.end();) {
        auto* t = std::get_if<ThreadClaim>(&*it);
        if (t && t->thread.is_finished()) {
          (void)t->thread.join();  // finished: cannot block; a panic is swallowed
          TAVRIC_INFO(kTarget, "chain finalizer: the helper thread joined", {"label", t->label});
          it = claims_.erase(it);
          progress = true;
        } else {
          ++it;
        }
      }
      if (progress) drained_.notify_all();
      if (!progress) wake_.wait_for(lock, kIdleWait);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::vector<Claim> claims_;
};

Finalizer& finalizer() {
  static auto* f = new Finalizer();  // never destroyed: its thread outlives static teardown
  return *f;
}

}  // namespace

void transfer_chain(std::shared_ptr<chain_core::OwnedChain> chain) {
  TAVRIC_ERROR(kTarget,
               "chain teardown missed its join bound — the COMPLETE owner is transferred to the finalizer, which "
               "keeps waiting on the SAME producer",
               {"sid", chain->sid()});
  finalizer().add(std::move(chain));
}

void transfer_thread(std::string_view label, platform::runtime::Thread<void> thread) {
  TAVRIC_ERROR(kTarget, "helper thread did not finish within the teardown bound — transferred to the finalizer",
               {"label", label});
  finalizer().add(ThreadClaim{label, std::move(thread)});
}

namespace testing {
std::size_t pending() { return finalizer().pending(); }
void wait_until_at_most(std::size_t n) { finalizer().wait_until_at_most(n); }
}  // namespace testing

}  // namespace tavric_host::chain_finalizer
