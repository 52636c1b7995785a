#include "host/native_source_work/recovery_target.h"

#include <memory>
#include <mutex>

namespace tavric_host::native_source_work {
namespace {
std::mutex g_mu;
std::shared_ptr<RecoveryTargetResolver> g_resolver;  // guarded by g_mu
}  // namespace

void install_recovery_target_resolver(RecoveryTargetResolver resolver) {
  std::lock_guard lock(g_mu);
  g_resolver = resolver ? std::make_shared<RecoveryTargetResolver>(std::move(resolver)) : nullptr;
}

RecoveryTarget recovery_encoder_target(const std::vector<Encoding>& work, std::optional<std::uint64_t> native_receipt,
                                       std::uint64_t now_us) {
  std::shared_ptr<RecoveryTargetResolver> resolver;
  {
    std::lock_guard lock(g_mu);
    resolver = g_resolver;
  }
  if (!resolver) return std::nullopt;
  return (*resolver)(work, native_receipt, now_us);
}

}  // namespace tavric_host::native_source_work
