#include "tavric-app/shell/host_status.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/runtime/poison_mutex.h"
#include "strict-json/write.h"
#include "tavric-app/desktop/caffeinate.h"
#include "tavric-app/shell/shell_context.h"

namespace tavric_app {

namespace {

using strict_json::write::Writer;

void optional_text(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_access_status(Writer& w, const std::optional<tavric_tray_ipc::AccessStatus>& status) {
  if (status) {
    w.raw(tavric_tray_ipc::to_json(*status));
  } else {
    w.null();
  }
}

void write_tick(Writer& w, const Tick& t) {
  w.begin_object().key("text").string(t.text).key("local_url");
  optional_text(w, t.local_url);
  w.key("sessions");
  if (t.sessions) {
    w.number(*t.sessions);
  } else {
    w.null();
  }
  w.key("running").boolean(t.running).key("error").boolean(t.error).key("streams").begin_array();
  for (const auto& s : t.streams) w.string(s);
  w.end_array().key("display").raw(tavric_tray_ipc::to_json(t.display)).key("host_public_key");
  optional_text(w, t.host_public_key);
  w.key("linked_owner_email");
  optional_text(w, t.linked_owner_email);
  w.end_object();
}

void write_access_info(Writer& w, const AccessInfo& a) {
  w.begin_object().key("name");
  optional_text(w, a.name);
  w.key("remote_url");
  optional_text(w, a.remote_url);
  w.key("local_url").string(a.local_url).key("os").string(a.os).key("routes");
  write_access_status(w, a.routes);
  w.end_object();
}

void write_activity(Writer& w, const host_ui::Activity& e) {
  w.begin_object()
      .key("id")
      .number(e.id)
      .key("title")
      .string(e.title)
      .key("detail")
      .string(e.detail)
      .key("unix_seconds")
      .number(e.unix_seconds)
      .end_object();
}

}  // namespace

AccessInfo access_info(const std::optional<tavric_tray_ipc::AccessStatus>& status) {
  AccessInfo info;
  if (!status) return info;
  info.name = status->name;
  info.remote_url = status->edge.url;
  info.local_url = status->lan.url.value_or("");
  info.routes = status;
  return info;
}

std::string viewers_label(std::uint64_t sessions) {
  // Nobody left is said in words, in the activity log as in a notification.
  if (sessions == 0) return "No viewers connected";
  return std::to_string(sessions) + (sessions == 1 ? " viewer connected" : " viewers connected");
}

std::string to_json(const Tick& tick) {
  Writer w;
  write_tick(w, tick);
  return std::move(w).take();
}

std::string to_json(const AccessInfo& info) {
  Writer w;
  write_access_info(w, info);
  return std::move(w).take();
}

namespace host_ui {

namespace {

struct Runtime {
  std::optional<Tick> last_tick;
  std::deque<Activity> activity_log;
  std::uint32_t activity_seq = 0;

  void record(std::string_view title, std::string detail) {
    if (activity_seq != std::numeric_limits<std::uint32_t>::max()) ++activity_seq;
    if (activity_log.size() >= kActivityLimit) activity_log.pop_front();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    activity_log.push_back(Activity{.id = activity_seq,
                                    .title = std::string(title),
                                    .detail = std::move(detail),
                                    .unix_seconds = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)});
  }
};

::platform::runtime::PoisonMutex<Runtime>& runtime() {
  static ::platform::runtime::PoisonMutex<Runtime> rt;
  return rt;
}

std::atomic<int>& service_mode() {
  // -1: never set.
  static std::atomic<int> mode{-1};
  return mode;
}

// The entries a change of tick calls for; the first tick only says what it
// found.
void derive_activity(Runtime& rt, const Tick& tick) {
  if (!rt.last_tick) {
    if (tick.error) {
      rt.record("Host unavailable", tick.text);
    } else if (tick.sessions && *tick.sessions > 0) {
      rt.record("Viewers already connected", viewers_label(*tick.sessions));
    }
    return;
  }
  const Tick& prev = *rt.last_tick;
  // A pause that comes with a failure is told as the failure alone.
  if (prev.sessions && !prev.error && !tick.error && tick.sessions && prev.running != tick.running) {
    rt.record(tick.running ? "Remote access resumed" : "Remote access paused", "");
  }
  if (prev.sessions && tick.sessions && *prev.sessions != *tick.sessions) {
    rt.record(*tick.sessions > *prev.sessions ? "Viewer connected" : "Viewer disconnected",
              viewers_label(*tick.sessions));
  }
  if (tick.error && !prev.error) rt.record("Host unavailable", tick.text);
}

}  // namespace

std::string to_json(const Activity& entry) {
  Writer w;
  write_activity(w, entry);
  return std::move(w).take();
}

std::string to_json(const Snapshot& s) {
  Writer w;
  w.begin_object().key("access");
  write_access_info(w, s.access);
  w.key("status");
  if (s.status) {
    write_tick(w, *s.status);
  } else {
    w.null();
  }
  w.key("activity").begin_array();
  for (const auto& e : s.activity) write_activity(w, e);
  w.end_array().key("version").string(s.version).key("service").boolean(s.service).key("prevent_sleep");
  if (s.prevent_sleep) {
    w.boolean(*s.prevent_sleep);
  } else {
    w.null();
  }
  w.key("can_update").boolean(s.can_update).end_object();
  return std::move(w).take();
}

std::optional<Tick> status() {
  auto g = runtime().lock();
  if (!g) return std::nullopt;
  return (*g)->last_tick;
}

void activity(std::string_view title, std::string detail) {
  auto g = runtime().lock();
  if (!g) return;
  (*g)->record(title, std::move(detail));
}

void update_status(const Tick& tick) {
  auto g = runtime().lock();
  if (!g) return;
  derive_activity(**g, tick);
  (*g)->last_tick = tick;
}

Snapshot snapshot() {
  Snapshot s;
  if (auto g = runtime().lock()) {
    s.status = (*g)->last_tick;
    s.activity.assign((*g)->activity_log.begin(), (*g)->activity_log.end());
  }
  s.access = access_info(s.status ? s.status->access : std::nullopt);
  s.version = std::string(shell::kVersion);
  s.service = service_mode_on();
  s.prevent_sleep = caffeinate::imp::is_on();
  return s;
}

void set_service_mode(bool on) { service_mode().store(on ? 1 : 0); }

bool service_mode_on() { return service_mode().load() == 1; }

namespace testing {

void reset() {
  auto r = runtime().lock_recovered();
  *r.guard = Runtime{};
  runtime().clear_poison();
}

void poison() {
  try {
    auto g = runtime().lock_recovered();
    (void)g;
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
    // The guard saw the failure pass: the lock is poisoned now.
  }
}

}  // namespace testing

}  // namespace host_ui
}  // namespace tavric_app
