/*
 * Holds one replaceable provider function behind a mutex and calls it for each request.
 */
#include "host/native_policy/primary_source_work.h"

#include <mutex>

namespace tavric_host::native_policy {
namespace {

std::mutex provider_mutex;
SourceWorkProvider provider;

}  // namespace

std::vector<native_source_work::Work> primary_source_work() {
  // Copied under the lock but called outside it, so a provider may itself install another without
  // deadlocking.
  SourceWorkProvider current;
  {
    std::lock_guard guard(provider_mutex);
    current = provider;
  }
  return current ? current() : std::vector<native_source_work::Work>{};
}

void install_primary_source_work(SourceWorkProvider next) {
  std::lock_guard guard(provider_mutex);
  provider = std::move(next);
}

}  // namespace tavric_host::native_policy
