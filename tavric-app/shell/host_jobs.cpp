// The asynchronous page commands: each reads its arguments, then runs its
// host work as one job on the shell runtime's blocking pool. A job's
// follow-up (a status refresh, an activity entry) runs only after its host
// call succeeded and never changes its answer.
#include "tavric-app/shell/host_jobs.h"

#include <future>
#include <mutex>
#include <string>

#include "host/web/local_control/approvals.h"
#include "host/web/local_control/routes.h"
#include "host/web/wt_cert/wt_cert.h"
#include "strict-json/write.h"
#include "tavric-app/desktop/autostart.h"
#include "tavric-app/desktop/caffeinate.h"
#include "tavric-app/shell/dispatch.h"
#include "tavric-app/shell/host_actions.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/page_args.h"
#include "tavric-app/shell/platform.h"

namespace tavric_app::shell {

namespace {

namespace ipc = tavric_tray_ipc;

constexpr std::string_view kNull = "null";

// The error of both default route controls, so a page that asks for a change too early gets a
// sentence to show.
constexpr std::string_view kNoRoutes = "the host's access routes are not part of this run";

// Until the program hands its local controls over, a change is refused.
RouteControls no_routes() {
  return RouteControls{
      .set_route = [](ipc::Route, bool, bool) -> std::expected<ipc::RouteChange, std::string> {
        return std::unexpected(std::string(kNoRoutes));
      },
      .set_passkey_minutes = [](std::uint16_t) -> std::expected<void, std::string> {
        return std::unexpected(std::string(kNoRoutes));
      },
  };
}

struct RouteSlot {
  std::mutex mu;
  RouteControls controls = no_routes();
};

RouteSlot& route_slot() {
  static RouteSlot s;
  return s;
}

// Returns a copy, so the lock is released before the host call runs and a slow change does not
// block a replacement of the controls.
RouteControls route_controls() {
  RouteSlot& s = route_slot();
  std::lock_guard lock(s.mu);
  return s.controls;
}

// The default identity controls, which call the local_control functions directly. revoke takes its
// strings by value and moves them on, because its result is a task that is awaited later.
IdentityControls state_folder_identities() {
  namespace lc = tavric_host::local_control;
  return IdentityControls{
      .approved_accounts = [] { return lc::approved_accounts(); },
      .preauthorize = [](std::string_view email, std::string_view provider,
                         std::string_view subject) { return lc::preauthorize(email, provider, subject); },
      .revoke = [](std::string provider,
                   std::string subject) { return lc::revoke(nullptr, std::move(provider), std::move(subject)); },
  };
}

// One mutex guards all three members. Until they are set, cert is null and the support functions
// are empty, and the jobs that use them check for that.
struct HostSlot {
  std::mutex mu;
  IdentityControls identities = state_folder_identities();
  std::shared_ptr<const tavric_host::wt_cert::CertPublication> cert;
  SupportCommands support;
};

HostSlot& host_slot() {
  static HostSlot s;
  return s;
}

IdentityControls identity_controls() {
  HostSlot& s = host_slot();
  std::lock_guard lock(s.mu);
  return s.identities;
}

// The caller's shared pointer keeps the publication alive even if set_cert_publication replaces it
// meanwhile.
std::shared_ptr<const tavric_host::wt_cert::CertPublication> cert_publication() {
  HostSlot& s = host_slot();
  std::lock_guard lock(s.mu);
  return s.cert;
}

SupportCommands support_commands() {
  HostSlot& s = host_slot();
  std::lock_guard lock(s.mu);
  return s.support;
}

// Turns plain text into a JSON string, quotes and escapes included, since a job's answer is JSON.
std::string json_text(std::string_view text) {
  strict_json::write::Writer w;
  w.string(text);
  return std::move(w).take();
}

// Passes an argument's read error on as the command's own error, whatever type was read. Call it
// only after the read has failed, as it takes error() unchecked.
template <typename T>
std::expected<PageJob, std::string> failed(const std::expected<T, std::string>& read) {
  return std::unexpected(read.error());
}

// The job of an action that succeeds with null, followed by a status refresh.
PageJob refreshed(std::function<std::expected<void, std::string>()> action) {
  return [action = std::move(action)]() -> Outcome {
    if (auto r = action(); !r) return std::unexpected(r.error());
    // Reached only on success. It can block for up to five seconds, and a tick that does not come
    // in time still leaves the answer null.
    host_ui::refresh_status();
    return std::string(kNull);
  };
}

std::expected<PageJob, std::string> add_screen_pick(const PageArgs&) {
  // Picking a window to share is not offered here: there is never a pick.
  return PageJob([] { return Outcome(std::string(kNull)); });
}

std::expected<PageJob, std::string> get_access_info(const PageArgs&) {
  // Short-held locks only, but the table runs every job the same way.
  return PageJob([]() -> Outcome {
    // With no status yet the page still gets an answer, built from an empty access value.
    auto tick = host_ui::status();
    return to_json(access_info(tick ? tick->access : std::nullopt));
  });
}

// Arguments are read before the job is made, so a bad one is refused without any host work. The
// job captures plain values and not args, because it runs after this function has returned.
std::expected<PageJob, std::string> set_route(const PageArgs& args) {
  auto route = args.route("route");
  if (!route) return failed(route);
  auto on = args.boolean("on");
  if (!on) return failed(on);
  auto confirmed = args.optional_boolean("confirmed");
  if (!confirmed) return failed(confirmed);
  // A call without "confirmed" counts as not confirmed. The host may then answer with a confirm
  // change, and the page has to call again with confirmed true to go through.
  return PageJob([route = *route, on = *on, confirmed = confirmed->value_or(false)]() -> Outcome {
    auto change = route_controls().set_route(route, on, confirmed);
    if (!change) return std::unexpected(change.error());
    // A change that asks for confirmation changed nothing.
    if (change->kind == ipc::RouteChange::Kind::applied) host_ui::refresh_status();
    // Both kinds are successful answers; the page tells applied from confirm by the JSON.
    return ipc::to_json(*change);
  });
}

std::expected<PageJob, std::string> set_passkey_minutes(const PageArgs& args) {
  auto minutes = args.nonzero_u16("minutes");
  if (!minutes) return failed(minutes);
  // The controls are looked up when the job runs, not when the arguments are read, so it uses the
  // ones installed at that time.
  return refreshed([m = *minutes] { return route_controls().set_passkey_minutes(m); });
}

std::expected<PageJob, std::string> get_cert_fp(const PageArgs&) {
  return PageJob([]() -> Outcome {
    auto published = cert_publication();
    // Two cases answer null: no publication has been handed over, or it has no fingerprint to
    // give.
    auto fingerprint = published ? published->cert_fingerprint() : std::nullopt;
    return fingerprint ? json_text(*fingerprint) : std::string(kNull);
  });
}

std::expected<PageJob, std::string> list_paired(const PageArgs&) {
  return PageJob([]() -> Outcome { return ipc::to_json(identity_controls().approved_accounts()); });
}

// Makes a task instead of a job because the revocation is awaited. The failed helper yields the
// job type, so read errors are returned by hand here.
std::expected<PageTask, std::string> revoke_paired(const PageArgs& args) {
  auto provider = args.text("provider");
  if (!provider) return std::unexpected(provider.error());
  auto subject = args.text("subject");
  if (!subject) return std::unexpected(subject.error());
  // The coroutine uses its captures after the co_await, so whoever runs this PageTask must keep it
  // alive until the coroutine has finished.
  return PageTask([provider = *provider, subject = *subject]() -> ::platform::runtime::Task<Outcome> {
    // A local copy of the function lives in the coroutine frame, so replacing the identity
    // controls during the wait does not destroy it.
    auto revoke = identity_controls().revoke;
    auto revoked = co_await revoke(provider, subject);
    if (!revoked) co_return Outcome(std::unexpected(revoked.error()));
    host_ui::activity("Account approval removed", provider);
    co_return Outcome(std::string(kNull));
  });
}

std::expected<PageJob, std::string> preauthorize_identity(const PageArgs& args) {
  auto email = args.text("email");
  if (!email) return failed(email);
  auto provider = args.text("provider");
  if (!provider) return failed(provider);
  auto subject = args.text("subject");
  if (!subject) return failed(subject);
  return PageJob([email = *email, provider = *provider, subject = *subject]() -> Outcome {
    if (auto r = identity_controls().preauthorize(email, provider, subject); !r) return std::unexpected(r.error());
    // Only the activity entry trims the address; preauthorize above gets the text as the page sent
    // it.
    host_ui::activity("Account preauthorized", std::string(tavric_host::local_control::trim_white_space(email)));
    return std::string(kNull);
  });
}

std::expected<PageJob, std::string> send_logs(const PageArgs& args) {
  auto reply_email = args.optional_text("replyEmail");
  if (!reply_email) return failed(reply_email);
  // A missing reply address is not an error: the empty optional is handed on to the sender.
  return PageJob([reply_email = *reply_email]() -> Outcome {
    auto send = support_commands().send_logs;
    // Calling an empty std::function would throw, so an unset command is answered with an error
    // first.
    if (!send) return std::unexpected(std::string("`host_ui_send_logs` is not part of this build"));
    auto reference = send(reply_email);
    if (!reference) return std::unexpected(reference.error());
    return json_text(*reference);
  });
}

std::expected<PageJob, std::string> diagnostics(const PageArgs&) {
  return PageJob([]() -> Outcome {
    // Taken as a copy when the job runs, so support commands set after start are picked up.
    auto prepare = support_commands().diagnostics;
    if (!prepare) return std::unexpected(std::string("`host_ui_diagnostics` is not part of this build"));
    auto text = prepare();
    if (!text) return std::unexpected(text.error());
    return json_text(*text);
  });
}

// The answer when the posted closure was dropped before it ran, so the setting was not touched.
constexpr std::string_view kSleepUnchanged = "The app could not change the sleep setting.";

// The keep-awake child and the stored choice change on the main thread, in
// order with everything else there; this job only waits for the answer.
Outcome change_sleep_on_main(bool on) {
  auto app = platform::app();
  if (!app) return std::unexpected(std::string("the app's event loop is not running"));
  auto slot = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = slot->get_future();
  // A closure the loop drops without running breaks the promise: no result.
  auto posted = app->run_on_main([slot, on] { slot->set_value(caffeinate::change_prevent_sleep(on)); });
  if (!posted) return std::unexpected(posted.error().message);
  // Gives up this side's reference, leaving the closure as the promise's only owner. Without it a
  // dropped closure would not break the promise, and get() below would wait forever.
  slot.reset();
  try {
    auto changed = answer.get();
    // The change itself can fail too; its error goes to the page unchanged, apart from the two
    // cases where the closure could not be posted or never ran.
    if (!changed) return std::unexpected(changed.error());
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kSleepUnchanged));
  }
  return std::string(kNull);
}

std::expected<PageJob, std::string> set_prevent_sleep(const PageArgs& args) {
  auto on = args.boolean("on");
  if (!on) return failed(on);
  return PageJob([on = *on] { return change_sleep_on_main(on); });
}

std::expected<PageJob, std::string> set_start_at_login(const PageArgs& args) {
  auto on = args.boolean("on");
  if (!on) return failed(on);
  // Unlike the sleep setting, this runs directly on the job's own thread and is not posted to the
  // main one.
  return PageJob([on = *on]() -> Outcome {
    if (auto r = autostart::imp::set_enabled(on); !r) return std::unexpected(r.error());
    return std::string(kNull);
  });
}

std::expected<PageJob, std::string> start_at_login(const PageArgs&) {
  // The status is asked for anew on each call and answered as a JSON string.
  return PageJob([]() -> Outcome { return json_text(autostart::to_string(autostart::imp::login_status())); });
}

std::expected<PageJob, std::string> send_file(const PageArgs&) {
  return PageJob([]() -> Outcome {
    // Returns nothing, so the page gets null both when a file was sent and when the chooser was
    // cancelled.
    host_ui::send_file();
    return std::string(kNull);
  });
}

std::expected<PageJob, std::string> stop_extra(const PageArgs&) {
  // A partial stop is an error, so it answers with the sentence from host_ui::stop_extra and skips
  // the refresh.
  return refreshed([] { return host_ui::stop_extra(); });
}

std::expected<PageJob, std::string> set_access(const PageArgs& args) {
  auto on = args.boolean("on");
  if (!on) return failed(on);
  // A pause the owner declines is a success, so it too refreshes and answers null; the page learns
  // the real state from the published status, not from this answer.
  return refreshed([on = *on] { return host_ui::set_access(on); });
}

std::expected<PageJob, std::string> snapshot(const PageArgs&) {
  return PageJob([] { return Outcome(host_ui::to_json(host_ui::snapshot())); });
}

// Maps the name a page calls to the function that reads its arguments. A row fills the job reader
// or, as revoke_paired does, leaves it null and fills the task reader that follows.
constexpr AsyncCommand kAsync[] = {
    {"add_screen_pick", add_screen_pick},
    {"get_access_info", get_access_info},
    {"host_ui_set_route", set_route},
    {"host_ui_set_passkey_minutes", set_passkey_minutes},
    {"get_cert_fp", get_cert_fp},
    {"list_paired", list_paired},
    {"revoke_paired", nullptr, revoke_paired},
    {"preauthorize_identity", preauthorize_identity},
    {"host_ui_send_logs", send_logs},
    {"host_ui_diagnostics", diagnostics},
    {"host_ui_set_prevent_sleep", set_prevent_sleep},
    {"host_ui_set_start_at_login", set_start_at_login},
    {"host_ui_start_at_login", start_at_login},
    {"host_ui_send_file", send_file},
    {"host_ui_stop_extra", stop_extra},
    {"host_ui_set_access", set_access},
    {"host_ui_snapshot", snapshot},
};

}  // namespace

// The view stays valid for the whole run, as the table is a constant with static storage.
std::span<const AsyncCommand> async_commands() { return kAsync; }

// Adapts a LocalControl to the RouteControls the jobs use. Both closures hold the shared pointer,
// so the object lives at least as long as the controls or any copy a running job took.
RouteControls local_routes(const std::shared_ptr<tavric_host::local_control::LocalControl>& local) {
  return RouteControls{
      .set_route = [local](ipc::Route route, bool on, bool confirmed) -> std::expected<ipc::RouteChange, std::string> {
        auto change = local->set_route(route, on, confirmed);
        if (!change) return std::unexpected(change.error());
        using Status = tavric_host::local_control::RouteChange::Status;
        // The count is kept in both cases, and any status other than applied becomes a confirm.
        return change->status == Status::applied ? ipc::RouteChange::applied(change->count)
                                                 : ipc::RouteChange::confirm(change->count);
      },
      .set_passkey_minutes = [local](std::uint16_t minutes) { return local->set_passkey_minutes(minutes); },
  };
}

// Members left empty get the refusing defaults, so the jobs can call them without a check. Passing
// {} therefore puts the initial state back, which the test reset relies on.
void set_route_controls(RouteControls controls) {
  const RouteControls fallback = no_routes();
  if (!controls.set_route) controls.set_route = fallback.set_route;
  if (!controls.set_passkey_minutes) controls.set_passkey_minutes = fallback.set_passkey_minutes;
  RouteSlot& s = route_slot();
  std::lock_guard lock(s.mu);
  s.controls = std::move(controls);
}

// Fills each missing member on its own, so a caller may replace one function and keep the state
// folder's for the others.
void set_identity_controls(IdentityControls controls) {
  const IdentityControls fallback = state_folder_identities();
  if (!controls.approved_accounts) controls.approved_accounts = fallback.approved_accounts;
  if (!controls.preauthorize) controls.preauthorize = fallback.preauthorize;
  if (!controls.revoke) controls.revoke = fallback.revoke;
  HostSlot& s = host_slot();
  std::lock_guard lock(s.mu);
  s.identities = std::move(controls);
}

// Null is allowed and takes the publication away, after which get_cert_fp answers null.
void set_cert_publication(std::shared_ptr<const tavric_host::wt_cert::CertPublication> published) {
  HostSlot& s = host_slot();
  std::lock_guard lock(s.mu);
  s.cert = std::move(published);
}

// No defaults are filled in here: an empty member stays empty, and its job then reports that the
// command is not part of this build.
void set_support_commands(SupportCommands commands) {
  HostSlot& s = host_slot();
  std::lock_guard lock(s.mu);
  s.support = std::move(commands);
}

namespace testing {
void reset_route_controls() { set_route_controls({}); }
// Covers the identity, certificate and support settings; the route controls have their own reset
// above.
void reset_host_jobs() {
  set_identity_controls({});
  set_cert_publication(nullptr);
  set_support_commands({});
}
}  // namespace testing

}  // namespace tavric_app::shell
