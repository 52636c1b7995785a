// The chain finalizer: what did not stop within a shutdown bound is handed
// here instead of being waited for or dropped. Its thread
// "tavric-chain-finalizer" (started at the first transfer, never joined)
// keeps every capture producer and helper thread and joins each as soon as
// it can: a producer is retried with a 1 s join per pass and retired once
// joined; a thread is only checked, and joined once it has finished.
//
//   if (!chain->join_within(3s)) chain_finalizer::transfer_chain(chain);
//   chain_finalizer::transfer_thread("chain-observer", std::move(observer));
//
// Transfers never block the caller.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "host/chains/chain_core/owned_chain.h"
#include "platform/runtime/thread.h"

namespace tavric_host::chain_finalizer {

void transfer_chain(std::shared_ptr<chain_core::OwnedChain> chain);
// `label` must be static text.
void transfer_thread(std::string_view label, platform::runtime::Thread<void> thread);

namespace testing {
// Claims still held.
std::size_t pending();
// Returns once at most `n` claims are held (the finalizer signals each
// release).
void wait_until_at_most(std::size_t n);
}  // namespace testing

}  // namespace tavric_host::chain_finalizer
