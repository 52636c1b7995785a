#include "tavric-app/shell/tray_refresh.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "host/platform/install_settings/owner_root.h"
#include "host/platform/state_dir/state_dir.h"
#include "host/platform/velid_id/device_link.h"
#include "host/platform/velid_id/velid_id.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/catalog_adapter/host_facts.h"
#include "host/web/local_control/access.h"
#include "host/web/wt_candidates/wt_candidates.h"
#include "platform/log/log.h"
#include "platform/runtime/thread.h"
#include "tavric-app/engine/serve_error.h"
#include "tavric-app/shell/embedded.h"
#include "tavric-app/shell/setup.h"
#include "tray-ipc/settings.h"

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#endif

namespace tavric_app::shell {

namespace {

namespace ps = ::platform::shell;
namespace ipc = tavric_tray_ipc;
namespace lc = tavric_host::local_control;

constexpr std::chrono::seconds kPeriod{3};
constexpr std::size_t kHelpPosition = 2;

// What the access summary needs of this machine: its LAN address, the
// addresses the edge registration left in the state folder (the allocated
// host name and the access domain), whether access is on, and the
// installation's organisation root.
lc::Organisation organisation_of_state() {
  switch (::tavric_host::install_settings::organisation_status(::tavric_host::state_dir::state_dir())) {
    case ipc::OrganisationStatus::standalone: return lc::Organisation::standalone;
    case ipc::OrganisationStatus::root_configured: return lc::Organisation::root_configured;
    case ipc::OrganisationStatus::unavailable: break;
  }
  return lc::Organisation::unavailable;
}

// One fact the state folder holds, as last read, and the folder's change
// count it was read at.
template <typename T>
struct StateFact {
  std::uint64_t seen = 0;
  std::optional<T> value;
};

// What the ticks read of the state folder, read again only after the folder
// changed: the edge address, the registered name, the organisation and the
// owner's device link.
struct StateFacts {
  explicit StateFacts(const std::optional<std::filesystem::path>& dir)
      : changes(dir ? std::make_unique<FolderChanges>(*dir) : nullptr) {}

  template <typename T, typename Read>
  T fresh(StateFact<T>& fact, Read read) {
    std::lock_guard lock(mu);
    if (!changes || changes->changed(fact.seen) || !fact.value) fact.value = read();
    return *fact.value;
  }

  std::mutex mu;
  std::unique_ptr<FolderChanges> changes;
  StateFact<std::optional<std::string>> edge_url;
  StateFact<std::optional<std::string>> name;
  StateFact<lc::Organisation> organisation;
  StateFact<std::optional<std::string>> owner_email;
  tavric_host::velid_id::DeviceLinkWatch link;
};

class MachineFacts final : public lc::AccessFacts {
 public:
  MachineFacts(LanAddress& lan, StateFacts& state, std::function<bool()> running)
      : lan_(lan), state_(state), running_(std::move(running)) {}
  std::optional<std::string> primary_lan_ip() override { return lan_.get(); }
  std::optional<std::string> remote_access_url() override {
    return state_.fresh(state_.edge_url, [] { return ::tavric_host::wt_candidates::remote_access_url(); });
  }
  bool remote_access_running() override { return running_(); }
  std::optional<std::string> host_name() override {
    return state_.fresh(state_.name, [] { return ::tavric_host::state_dir::read_state("host-name"); });
  }
  lc::Organisation organisation() override { return state_.fresh(state_.organisation, organisation_of_state); }

 private:
  LanAddress& lan_;
  StateFacts& state_;
  std::function<bool()> running_;
};

#if defined(__linux__)
// The kernel's notices of link, address and route changes, read without
// waiting: any notice, or notices lost to a full queue, is a change.
class NetlinkChanges {
 public:
  NetlinkChanges() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  NetlinkChanges(const NetlinkChanges&) = delete;
  NetlinkChanges& operator=(const NetlinkChanges&) = delete;
  ~NetlinkChanges() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool changed() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return true;
    bool any = std::exchange(first_, false);
    std::array<char, 8192> buf{};
    for (;;) {
      const ::ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Drained (or the socket failed: then every later call is a change).
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(fd_);
        fd_ = -1;
        return true;
      }
      return any;
    }
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool first_ = true;
};
#endif

ipc::RouteStatus route_of(const lc::RouteStatus& r) {
  return ipc::RouteStatus{.enabled = r.enabled, .ready = r.ready, .url = r.url, .can_change = r.can_change};
}

ipc::AccessStatus access_of(const lc::AccessStatus& s) {
  ipc::AccessStatus out;
  out.name = s.name;
  out.passkey_minutes = s.passkey_minutes;
  out.lan = route_of(s.lan);
  out.edge = route_of(s.edge);
  out.loopback_url = s.loopback_url;
  out.organisation = s.organisation == "root_configured" ? ipc::OrganisationStatus::root_configured
                     : s.organisation == "standalone"    ? ipc::OrganisationStatus::standalone
                                                         : ipc::OrganisationStatus::unavailable;
  out.enrollment = ipc::enrollment_for(out.organisation);
  return out;
}

bool route_ready(const ipc::RouteStatus& r) { return r.url && r.enabled && r.ready; }

std::vector<std::byte> png_of(std::span<const unsigned char> bytes) {
  std::vector<std::byte> png(bytes.size());
  std::ranges::transform(bytes, png.begin(), [](unsigned char b) { return static_cast<std::byte>(b); });
  return png;
}

}  // namespace

std::optional<std::string> LanAddress::get() {
  std::lock_guard lock(mu_);
  if (changed_() || !probed_) {
    address_ = probe_();
    probed_ = true;
  }
  return address_;
}

#if defined(__linux__)
namespace {
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}  // namespace

FolderChanges::FolderChanges(std::filesystem::path dir) : dir_(std::move(dir)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderChanges::~FolderChanges() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads the queued events; false when the folder is not (or no longer) watched.
bool FolderChanges::drain() {
  if (fd_ < 0) return false;
  if (wd_ < 0) {
    wd_ = ::inotify_add_watch(fd_, dir_.c_str(), kFolderEvents);
    if (wd_ < 0) return false;
    ++generation_;  // whatever happened before the watch is unknown
  }
  alignas(inotify_event) std::array<char, 4096> buf{};
  for (;;) {
    const ::ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return wd_ >= 0;
    ++generation_;
    for (::ssize_t at = 0; at + static_cast<::ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event{};
      std::memcpy(&event, buf.data() + at, sizeof(event));
      // The folder went away or was moved: watch it afresh on the next call
      // (lost events need nothing more: any event at all is a change).
      if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && wd_ >= 0 && event.wd == wd_) {
        (void)::inotify_rm_watch(fd_, wd_);
        wd_ = -1;
      }
      at += static_cast<::ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

bool FolderChanges::changed(std::uint64_t& seen) {
  std::lock_guard lock(mu_);
  if (!drain()) {
    ++generation_;
    seen = generation_;
    return true;
  }
  const bool moved = seen != generation_;
  seen = generation_;
  return moved;
}
#else
FolderChanges::FolderChanges(std::filesystem::path dir) : dir_(std::move(dir)) {}
FolderChanges::~FolderChanges() = default;
bool FolderChanges::drain() { return false; }
bool FolderChanges::changed(std::uint64_t& seen) {
  seen = ++generation_;
  return true;
}
#endif

std::function<bool()> network_change_check() {
#if defined(__linux__)
  auto changes = std::make_shared<NetlinkChanges>();
  return [changes] { return changes->changed(); };
#else
  return [] { return true; };
#endif
}

TickSources tick_sources(const std::shared_ptr<const lc::LocalControl>& controls) {
  auto lan = std::make_shared<LanAddress>([] { return ::tavric_host::primary_lan_ip(); }, network_change_check());
  auto state = std::make_shared<StateFacts>(::tavric_host::state_dir::state_dir());
  return TickSources{
      .access = [controls, lan, state]() -> std::optional<ipc::AccessStatus> {
        MachineFacts facts(*lan, *state, [] { return host_ui::host_controls().is_running(); });
        return access_of(lc::access(*controls, facts));
      },
      .active_sessions = [] { return host_ui::host_controls().active_sessions(); },
      // The host's stream registry, where each opened extra screen has a row.
      .extra_stream_labels = [] { return tavric_host::stream_mgr::extra_stream_labels(); },
      .serve_error = [] { return serve_error(); },
      .is_running = [] { return host_ui::host_controls().is_running(); },
      .host_public_key = [] { return tavric_host::velid_id::current_node_public_key(); },
      // The owner's device link, once an approval saved one.
      .linked_owner_email =
          [state] { return state->fresh(state->owner_email, [&] { return state->link.owner_email(); }); },
  };
}

Tick in_process_tick(const TickSources& sources) {
  Tick t;
  t.access = sources.access();
  if (t.access) t.local_url = t.access->loopback_url;
  t.sessions = sources.active_sessions();
  t.streams = sources.extra_stream_labels();
  if (auto error = sources.serve_error()) {
    t.text = std::move(*error);
    t.error = true;
    t.running = false;
  } else {
    t.running = sources.is_running();
    t.text = t.running ? "Remote access is on" : "Remote access is paused";
  }
  t.host_public_key = sources.host_public_key();
  t.linked_owner_email = sources.linked_owner_email();
  return t;
}

std::span<const unsigned char> tray_icon(int state) { return embedded::tray_state_icon(state); }

int icon_state(const Tick& tick) {
  if (tick.error || !tick.sessions) return 3;
  if (!tick.running) return 2;
  return *tick.sessions > 0 ? 1 : 0;
}

std::string tooltip(const Tick& tick) {
  if (tick.sessions && *tick.sessions > 0) return tick.text + " \u00b7 " + viewers_label(*tick.sessions);
  return tick.text;
}

void notify(const ps::App& app, const std::string& title, const std::string& body) {
  TAVRIC_INFO("tavric_app", "notification", {"title", title}, {"body", body});
  (void)app.notify(ps::Notification{.title = title, .body = body});
}

void TrayRefresh::apply_menu(const Tick& tick) {
  const std::string tray(kTrayId);
  MenuState menu;
  menu.can_toggle = tick.sessions.has_value() && !tick.error;
  menu.running = tick.running;
  menu.linkable = menu.can_toggle && tick.running && tick.access &&
                  (route_ready(tick.access->edge) || route_ready(tick.access->lan));
  menu.can_send = tick.sessions && *tick.sessions > 0;
  menu.can_stop = !tick.streams.empty();
  // Only the refresh thread changes these, so the same state needs no second
  // trip to the UI thread; one that did not apply whole is set again.
  if (applied_menu_ == menu) return;
  bool applied = app_.set_item_enabled(tray, "toggle-run", menu.can_toggle).has_value();
  applied &= app_.set_item_text(tray, "toggle-run", menu.running ? "Pause access" : "Resume access").has_value();
  applied &= app_.set_item_enabled(tray, "copy", menu.linkable).has_value();
  applied &= app_.set_item_enabled(tray, "send-file", menu.can_send).has_value();
  applied &= app_.set_item_enabled(tray, "stop-extra", menu.can_stop).has_value();
  applied_menu_ = applied ? std::optional<MenuState>(menu) : std::nullopt;
}

void TrayRefresh::apply_help(const Tick& tick) {
  const std::string tray(kTrayId);
  const bool wanted = tick.access && tick.access->organisation == ipc::OrganisationStatus::root_configured;
  if (wanted == help_shown_) return;
  auto changed = wanted ? app_.insert_item(tray, help_item(), kHelpPosition) : app_.remove_item(tray, "help");
  if (!changed) {
    TAVRIC_WARN("tavric_app", "could not update the native Get help menu item", {"error", changed.error().message});
    return;
  }
  help_shown_ = wanted;
}

void TrayRefresh::apply_tray(const Tick& tick) {
  const std::string tray(kTrayId);
  const int state = icon_state(tick);
  std::string title = tooltip(tick);
  // Nothing to change: the UI thread is not asked for the tray at all.
  if (applied_title_ == title && last_icon_ == state) return;
  if (!app_.has_tray(tray)) return;
  if (title != last_title_) {
    TAVRIC_INFO("tavric_app", "tray title", {"title", title});
    last_title_ = title;
  }
  if (applied_title_ != title) {
    applied_title_ = app_.set_tooltip(tray, title) ? std::optional<std::string>(title) : std::nullopt;
  }
  if (last_icon_ != state) {
    TAVRIC_INFO("tavric_app", "tray icon", {"state", state});
    (void)app_.set_icon(tray, png_of(tray_icon(state)), true);
    last_icon_ = state;
  }
}

void TrayRefresh::notify_changes(const Tick& tick) {
  if (baseline_ && tick.sessions && *tick.sessions != last_count_) {
    // A settings file that cannot be read does not silence the news.
    const auto stored = ipc::settings::load();
    if (!stored || stored->notify_connections) {
      notify(app_, *tick.sessions > last_count_ ? "Viewer connected" : "Viewer disconnected",
             viewers_label(*tick.sessions));
    }
  }
  if (tick.sessions) {
    last_count_ = *tick.sessions;
    baseline_ = true;
  }
  if (tick.error && !last_error_) notify(app_, "Tavric Desktop can't serve", tick.text);
  last_error_ = tick.error;
}

void TrayRefresh::iterate() {
  const Tick tick = in_process_tick(sources_);
  host_ui::update_status(tick);
  apply_menu(tick);
  apply_help(tick);
  apply_tray(tick);
  notify_changes(tick);
  if (pending_reply_) {
    pending_reply_->set_value();
    pending_reply_.reset();
  }
}

void TrayRefresh::wait(std::chrono::milliseconds period) {
  if (auto request = requests_.recv_for(period)) pending_reply_ = std::move(*request);
}

void TrayRefresh::run() {
  do {
    iterate();
    wait(kPeriod);
  } while (!requests_.interrupted());
}

namespace {

// The program's one refresh thread, joined before the process tears down
// the host state its ticks read.
struct RefreshThread {
  std::mutex mu;
  std::shared_ptr<TrayRefresh> refresh;
  ::platform::runtime::Thread<void> thread;
};

RefreshThread& refresh_thread() {
  static RefreshThread t;
  return t;
}

}  // namespace

void start_tray_refresh(const ps::App& app, TickSources sources) {
  auto refresh = std::make_shared<TrayRefresh>(app, host_ui::status_refresh_requests(), std::move(sources));
  RefreshThread& t = refresh_thread();
  std::lock_guard lock(t.mu);
  t.refresh = refresh;
  t.thread = ::platform::runtime::spawn_thread("tray-refresh", [refresh] { refresh->run(); });
}

void stop_tray_refresh() {
  RefreshThread& t = refresh_thread();
  std::lock_guard lock(t.mu);
  if (!t.refresh) return;
  t.refresh->stop();
  if (t.thread.joinable()) (void)t.thread.join();
  t.refresh.reset();
}

}  // namespace tavric_app::shell
