// The ordered drain of the actor host: the actor first, then the session
// roots, then the owners; each joined before the next is touched.
#include <chrono>
#include <sstream>
#include <utility>
#include <variant>

#include "host/assembly/host_control_facade/actor_host.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade {

namespace rt = platform::runtime;

namespace {

template <typename T>
std::string debug_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

platform::log::Level exit_event_level(const hc::actor_loop::ActorStatus& status, std::string_view exit_kind) noexcept {
  const bool asked_for = status.kind == hc::actor_loop::ActorStatus::Kind::Halted && status.halt &&
                         std::holds_alternative<hc::runtime::ShutdownHalt>(*status.halt);
  return asked_for && exit_kind == "halted" ? platform::log::Level::info : platform::log::Level::error;
}

rt::Task<std::expected<DesktopExitReport, std::string>> ActorHost::drain(std::unique_ptr<ActorHost> host,
                                                                         DrainReason reason) {
  const bool console = reason == DrainReason::Console;
  auto& actor = *host->actor_;

  // The window watch goes first: once its drop returns no sweep touches a stream.
  host->window_watch_.reset();

  // 1-2. The actor stops and publishes its exit.
  actor.lifecycle.request_shutdown();
  const hc::actor_loop::ActorStatus status = co_await actor.wait();

  // 3. The session roots: sealed, stopped, drained and joined.
  if (!host->context_.roots) rt::panic("production registered roots");
  std::optional<std::string> roots_error;
  if (auto roots = co_await host->context_.roots->shutdown(); !roots) roots_error = std::move(roots.error());

  // 4. Quality registrations must be gone with the roots.
  bool quality_drained = true;
  if (host->quality_) {
    host->quality_->seal();
    quality_drained = host->quality_->drained();
  }

  // 5-6. The synthetic world answers what it can and reports what it held.
  host->world_->settle();
  std::optional<tavric_host_control::synthetic_world::SyntheticSummary> summary;
  if (!console) {
    summary = host->world_->summary();
    for (const auto& line : host->world_->exit_report()) {
      TAVRIC_WARN(kTarget, "synthetic port set at exit", {"line", line});
    }
  }

  // 7. The actor task, and its exit record.
  std::optional<hc::actor_loop::ActorExit> exit_record;
  {
    auto record = co_await actor.join();
    if (!console) exit_record.emplace(std::move(record));
  }

  // 8. The input owner: sealed, its thread joined; what it held is released.
  std::optional<std::string> input_error;
  if (host->input_) {
    if (auto report = co_await host->input_->seal_and_join(); !report) input_error = std::move(report.error());
    host->input_.reset();
  }

  // 9. The deadline owner: sealed, its thread finished, then joined.
  std::optional<std::string> deadline_error;
  if (host->deadlines_) {
    if (auto receipt = co_await host->deadlines_->seal_and_join(); !receipt)
      deadline_error = std::move(receipt.error());
  }

  // 10-11. The exit kind and the exit event.
  std::string_view exit_kind = "console";
  if (exit_record) {
    exit_kind = std::holds_alternative<hc::actor_loop::UnexpectedExit>(*exit_record) ? "unexpected" : "halted";
  }
  if (summary) {
    switch (reason) {
      case DrainReason::TrayExited:
        TAVRIC_INFO(kTarget, "host actor drained after its tray exited", {"status", debug_text(status)},
                    {"summary", debug_text(*summary)}, {"exit_kind", exit_kind});
        break;
      case DrainReason::ServingEnded:
        if (exit_event_level(status, exit_kind) == platform::log::Level::info) {
          TAVRIC_INFO(kTarget, "host actor exited", {"status", debug_text(status)}, {"summary", debug_text(*summary)},
                      {"exit_kind", exit_kind});
        } else {
          TAVRIC_ERROR(kTarget, "host actor exited", {"status", debug_text(status)}, {"summary", debug_text(*summary)},
                       {"exit_kind", exit_kind});
        }
        break;
      case DrainReason::Console:
        rt::panic("internal error: entered unreachable code: console drains have no desktop exit report");
    }
  }

  // 12. The first error, in the fixed order.
  std::optional<std::string> error;
  if (roots_error) {
    error = std::move(roots_error);
  } else if (!console && !quality_drained) {
    error = "quality registrations survived root drain";
  } else if (input_error) {
    error = std::move(input_error);
  } else if (deadline_error) {
    error = std::move(deadline_error);
  } else if (console && host->quality_ && !host->quality_->drained()) {
    error = "Quality registrations survived console shutdown";
  }

  // 13. What remains goes: the exit record (and with it the actor's ports,
  // which stop the window observer), then the observer is joined so the
  // process keeps no thread of the host.
  exit_record.reset();
  host->actor_.reset();
  auto observer = std::move(host->observer_);
  host.reset();
  if (observer) {
    while (!observer->is_finished()) co_await rt::sleep(std::chrono::milliseconds(1));
    (void)observer->join();
  }

  if (error) co_return std::unexpected(std::move(*error));
  co_return DesktopExitReport{status, exit_kind};
}

}  // namespace tavric_host::host_control_facade
