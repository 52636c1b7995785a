#include "host/capture_mac/install.h"

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capture_mac::install {
namespace {

constexpr std::string_view kInstallTarget = "tavric_host::capture_mac::install";

constinit platform::env::Switch<bool> g_host_lanczos("TAVRIC_HOST_LANCZOS", testing::host_lanczos_rule);

}  // namespace

std::optional<std::uint64_t> ScaledRequest::request(const std::optional<ScaledConfig>& config, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (config != config_) {
    config_ = config;
    ++revision_;  // wraps
    retry_after_.reset();
  }
  if (retry_after_ && now < *retry_after_) return std::nullopt;
  return revision_;
}

void ScaledRequest::failed(std::uint64_t revision, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (revision == revision_) retry_after_ = now + SCALED_RETRY_GATE;
}

std::pair<std::uint64_t, std::optional<ScaledConfig>> ScaledRequest::identity() const {
  std::lock_guard lock(mu_);
  return {revision_, config_};
}

bool scaled_replacement_current(bool source_current,
                                const std::pair<std::uint64_t, std::optional<ScaledConfig>>& requested,
                                const std::optional<ScaledConfig>& wanted, std::uint64_t scaled_epoch,
                                std::uint64_t ticket_revision, const ScaledConfig& ticket_config,
                                std::uint64_t ticket_epoch) {
  return source_current && requested.first == ticket_revision && requested.second == ticket_config &&
         wanted == ticket_config && scaled_epoch == ticket_epoch;
}

bool RetirementChannel::send(std::shared_ptr<ScaledBase> session) {
  {
    std::lock_guard lock(mu_);
    if (sent_ || closed_) return false;
    sent_ = true;
    value_ = std::move(session);
  }
  cv_.notify_all();
  return true;
}

std::shared_ptr<ScaledBase> RetirementChannel::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sent_; });
  return std::exchange(value_, nullptr);
}

void RetirementChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void WorkerRetirement::finish(std::shared_ptr<ScaledBase> session) {
  auto to = std::exchange(return_to_, nullptr);
  if (!to) return;
  if (to->send(session)) return;
  // Destroying a session here could wait on VideoToolbox on the capture
  // queue; leaking it is the lesser harm.
  TAVRIC_ERROR(kInstallTarget, "VT retirement worker unavailable; retaining orphaned resources");
  if (session) new std::shared_ptr<ScaledBase>(std::move(session));  // NOLINT: deliberately leaked
}

ScaledInstallCtx::~ScaledInstallCtx() {
  if (retirement.pending()) retirement.finish(std::move(replacement));
}

void PendingScaledInstall::put(std::unique_ptr<ScaledInstallCtx> ticket) {
  {
    std::lock_guard lock(mu_);
    if (ticket_) platform::runtime::panic("lifecycle permit bounds ready scaled replacements");
    ticket_ = std::move(ticket);
  }
  ready_.store(true, std::memory_order_release);
}

std::unique_ptr<ScaledInstallCtx> PendingScaledInstall::take() {
  if (!ready_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mu_);
  ready_.store(false, std::memory_order_relaxed);
  return std::move(ticket_);
}

std::optional<InstallKind> InstallServiceTurn::choose(bool ll_ready, bool scaled_ready) {
  if (ll_ready && (!scaled_ready || ll_next_.load(std::memory_order_relaxed))) {
    ll_next_.store(false, std::memory_order_relaxed);
    return InstallKind::Ll;
  }
  if (scaled_ready) {
    ll_next_.store(true, std::memory_order_relaxed);
    return InstallKind::Scaled;
  }
  return std::nullopt;
}

bool host_lanczos_enabled() { return g_host_lanczos.get(); }

namespace testing {
bool host_lanczos_rule(const platform::env::Value& v) { return v.text() != "0"; }
ScopedLanczos::ScopedLanczos(std::optional<bool> on) : previous_(g_host_lanczos.exchange_override(on)) {}
ScopedLanczos::~ScopedLanczos() { g_host_lanczos.exchange_override(previous_); }
}  // namespace testing

}  // namespace tavric_host::capture_mac::install
