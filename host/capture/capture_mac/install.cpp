/*
 * Tracks which scaled configuration is wanted, passes finished encoder replacements to the side
 * that installs them, and decides which kind of install goes next. A revision from ScaledRequest
 * travels with the work, and scaled_replacement_current compares it with the live state before a
 * result counts as current. A finished ticket waits in the single slot of PendingInstall until
 * take() moves it out. A ticket destroyed while its retirement is still pending passes its
 * replacement to that retirement. Optional traces log these stages under a per-process quota.
 */
#include "host/capture/capture_mac/install.h"

#include <chrono>
#include <type_traits>

#include "host/platform/logging/log_budget.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capture_mac::install {
namespace {

constexpr std::string_view kInstallTarget = "tavric_host::capture_mac::install";

// constinit forces constant initialization, so code running during static initialization can
// already use the switch.
constinit platform::env::Switch<bool> g_host_lanczos("TAVRIC_HOST_LANCZOS", testing::host_lanczos_rule);

}  // namespace

// Asking again with an unchanged config returns the same revision, since nothing here records that
// it was already handed out. Null means only that the retry gate is closed; a config of nullopt
// still gets a revision.
std::optional<std::uint64_t> ScaledRequest::request(const std::optional<ScaledConfig>& config, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (config != config_) {
    config_ = config;
    ++revision_;  // wraps
    // The delay belonged to the old config, so a new one may be tried at once.
    retry_after_.reset();
  }
  if (retry_after_ && now < *retry_after_) return std::nullopt;
  return revision_;
}

void ScaledRequest::failed(std::uint64_t revision, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A late failure from a superseded revision must not delay the current config: if revision 4
  // fails after request() has moved to 5, nothing is gated.
  if (revision == revision_) retry_after_ = now + SCALED_RETRY_GATE;
}

// Both values are read under one lock, so the revision always belongs to the config beside it.
std::pair<std::uint64_t, std::optional<ScaledConfig>> ScaledRequest::identity() const {
  std::lock_guard lock(mu_);
  return {revision_, config_};
}

bool scaled_replacement_current(bool source_current,
                                const std::pair<std::uint64_t, std::optional<ScaledConfig>>& requested,
                                const std::optional<ScaledConfig>& wanted, std::uint64_t scaled_epoch,
                                std::uint64_t ticket_revision, const ScaledConfig& ticket_config,
                                std::uint64_t ticket_epoch) {
  // Comparing configs alone would miss a change from A to B and back to A, where the config
  // matches again but the revision has grown by two. An empty optional never equals ticket_config,
  // so a withdrawn request also fails here.
  return source_current && requested.first == ticket_revision && requested.second == ticket_config &&
         wanted == ticket_config && scaled_epoch == ticket_epoch;
}

void log_orphaned_retirement() {
  TAVRIC_ERROR(kInstallTarget, "VT retirement worker unavailable; retaining orphaned resources");
}

ScaledInstallCtx::~ScaledInstallCtx() {
  if (!retirement.pending()) return;
  ScaledLifecycleTrace::event(trace, "install-canceled-retire-handoff");
  retirement.finish(std::move(replacement));
}

LlSwapInstallCtx::~LlSwapInstallCtx() {
  if (!retirement.pending()) return;
  LlInstallTrace::event(trace, "install-canceled-retire-handoff");
  // Ownership moves into a shared_ptr for the handoff, leaving this ticket nothing to destroy
  // itself.
  retirement.finish(std::shared_ptr<encode_vt_mac::VtH264Encoder>(std::move(replacement)));
  // Published after the handoff with release order, so a thread that reads this value with acquire
  // also sees the handoff's writes. The early return above leaves the flag untouched.
  if (completed) completed->store(LL_SWAP_NOT_INSTALLED, std::memory_order_release);
}

namespace {
// The empty tag selects the message by ticket type at compile time, so a further ticket type needs
// its own overload before put() compiles.
constexpr std::string_view overflow_text(std::type_identity<ScaledInstallCtx>) {
  return "lifecycle permit bounds ready scaled replacements";
}
constexpr std::string_view overflow_text(std::type_identity<LlSwapInstallCtx>) {
  return "lifecycle permit bounds ready LL replacements";
}
}  // namespace

template <class Ticket>
void PendingInstall<Ticket>::put(std::unique_ptr<Ticket> ticket) {
  {
    std::lock_guard lock(mu_);
    // The slot holds one ticket. Overwriting it would destroy the waiting ticket and run its
    // retirement handoff under this lock.
    if (ticket_) platform::runtime::panic(overflow_text(std::type_identity<Ticket>{}));
    ticket_ = std::move(ticket);
  }
  // Set only once the slot is filled, so a taker that sees true finds the ticket's contents
  // visible.
  ready_.store(true, std::memory_order_release);
}

template <class Ticket>
std::unique_ptr<Ticket> PendingInstall<Ticket>::take() {
  // Lets a polling caller skip the mutex when nothing is waiting.
  if (!ready_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mu_);
  // Relaxed is enough because the mutex orders this clear against the next put(). A second taker
  // that passed the check above finds the slot already emptied and gets null.
  ready_.store(false, std::memory_order_relaxed);
  return std::move(ticket_);
}

// The template bodies live in this source file, so other files can link only against the ticket
// types instantiated here.
template class PendingInstall<ScaledInstallCtx>;
template class PendingInstall<LlSwapInstallCtx>;

namespace {
constexpr std::uint32_t kLlTraceQuota = 64;
constexpr std::uint32_t kScaledTraceQuota = 64;
std::uint64_t host_mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

std::optional<LlInstallTrace> LlInstallTrace::begin(std::uint32_t sid, std::uint64_t gen, std::uint64_t epoch,
                                                    bool want_ll) {
  if (!base_au_diag::enabled()) return std::nullopt;
  // The quota's lines and one more that says it is spent.
  const auto serial = logging::process_budget(logging::Budget::ll_install_traces).take(kLlTraceQuota + 1);
  // With a quota of 64, serials 0 to 63 yield traces, serial 64 logs the exhaustion notice once,
  // and later calls return quietly.
  if (!serial || *serial == kLlTraceQuota) {
    if (serial) TAVRIC_INFO(kInstallTarget, "BASE LL install diagnostic quota exhausted");
    return std::nullopt;
  }
  const auto id = static_cast<std::uint32_t>(*serial);
  return LlInstallTrace{id, std::chrono::steady_clock::now(), sid, gen, epoch, want_ll};
}

void LlInstallTrace::event(const std::optional<LlInstallTrace>& trace, std::string_view stage, std::uint32_t retries) {
  if (!trace) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - trace->started);
  TAVRIC_INFO(kInstallTarget, "BASE LL install", {"id", static_cast<std::uint64_t>(trace->id)}, {"sid", trace->sid},
              {"gen", trace->gen}, {"epoch", trace->epoch}, {"want_ll", trace->want_ll},
              {"elapsed_us", static_cast<std::uint64_t>(elapsed.count())}, {"host_mono_us", host_mono_us()},
              {"stage", std::string(stage)}, {"retries", retries});
}

std::optional<ScaledLifecycleTrace> ScaledLifecycleTrace::begin(std::uint32_t sid, std::uint64_t revision,
                                                                chain::Dims dims) {
  if (!base_au_diag::enabled()) return std::nullopt;
  const auto serial = logging::process_budget(logging::Budget::scaled_install_traces).take(kScaledTraceQuota + 1);
  if (!serial || *serial == kScaledTraceQuota) {
    if (serial) TAVRIC_INFO(kInstallTarget, "BASE scaled lifecycle diagnostic quota exhausted");
    return std::nullopt;
  }
  const auto id = static_cast<std::uint32_t>(*serial);
  return ScaledLifecycleTrace{id, std::chrono::steady_clock::now(), sid, revision, dims};
}

void ScaledLifecycleTrace::event(const std::optional<ScaledLifecycleTrace>& trace, std::string_view stage) {
  if (!trace) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - trace->started);
  TAVRIC_INFO(kInstallTarget, "BASE scaled lifecycle", {"id", static_cast<std::uint64_t>(trace->id)},
              {"sid", trace->sid}, {"revision", trace->revision}, {"width", trace->dims.first},
              {"height", trace->dims.second}, {"elapsed_us", static_cast<std::uint64_t>(elapsed.count())},
              {"host_mono_us", host_mono_us()}, {"stage", std::string(stage)});
}

void testing::reset_trace_quotas() {
  logging::process_budget(logging::Budget::ll_install_traces).reset();
  logging::process_budget(logging::Budget::scaled_install_traces).reset();
}

// When both kinds are ready they alternate: serving one gives the other the next contested turn.
// Uncontested turns count too, so an LL install served alone lets scaled win the next tie.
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
// Only the exact text "0" turns the switch off; "false" or "00" leaves it on.
bool host_lanczos_rule(const platform::env::Value& v) { return v.text() != "0"; }
// Keeps the override it displaces, so nested scopes unwind correctly when destroyed in reverse
// order.
ScopedLanczos::ScopedLanczos(std::optional<bool> on) : previous_(g_host_lanczos.exchange_override(on)) {}
ScopedLanczos::~ScopedLanczos() { g_host_lanczos.exchange_override(previous_); }
}  // namespace testing

}  // namespace tavric_host::capture_mac::install
