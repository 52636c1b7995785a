#include "platform/mac/coregraphics/x_desktop.h"

#include <mutex>
#include <utility>

#include "platform/env/env.h"

namespace platform::mac::coregraphics::x_desktop {

namespace {

struct Shared {
  std::mutex mu;
  std::string name;
  std::shared_ptr<x11::Display> display;
};

Shared& shared() {
  static Shared* s = new Shared();  // capture threads may query it at exit
  return *s;
}

}  // namespace

std::optional<std::string> selected() {
  const auto value = env::read("TAVRIC_X11_DISPLAY");
  const auto text = value.text();
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

std::expected<std::shared_ptr<x11::Display>, std::string> connection() {
  const auto name = selected();
  if (!name) return std::unexpected(std::string("no X display is selected (TAVRIC_X11_DISPLAY is unset)"));
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (s.display && s.name == *name && !s.display->lost()) return s.display;
  s.display.reset();
  auto opened = x11::Display::open(*name);
  if (!opened) return std::unexpected(opened.error());
  s.name = *name;
  s.display = std::move(*opened);
  return s.display;
}

std::expected<std::vector<testing::DisplaySpec>, std::string> displays() {
  auto monitors = with_connection([](x11::Display& d) { return d.monitors(); });
  if (!monitors) return std::unexpected(monitors.error());
  std::vector<testing::DisplaySpec> out;
  DirectDisplayId id = 1;
  for (const auto& m : *monitors) {
    out.push_back({.id = id,
                   .bounds = {static_cast<double>(m.bounds.x), static_cast<double>(m.bounds.y),
                              static_cast<double>(m.bounds.width), static_cast<double>(m.bounds.height)},
                   .pixel_width = m.bounds.width,
                   .pixel_height = m.bounds.height,
                   .main = id == 1});
    ++id;
  }
  return out;
}

std::expected<std::vector<testing::WindowState>, std::string> windows() {
  auto clients = with_connection([](x11::Display& d) { return d.client_windows(); });
  if (!clients) return std::unexpected(clients.error());
  std::vector<testing::WindowState> out;
  for (const auto& c : *clients) {
    testing::WindowSpec spec;
    spec.owner_pid = c.pid;
    spec.has_owner = c.pid != 0 || !c.class_name.empty();
    spec.owner_name = c.class_name;
    if (!c.title.empty()) spec.title = c.title;
    spec.bounds = {static_cast<double>(c.frame.x), static_cast<double>(c.frame.y), static_cast<double>(c.frame.width),
                   static_cast<double>(c.frame.height)};
    spec.on_screen = c.viewable;
    out.push_back({c.id, std::move(spec)});
  }
  return out;
}

std::expected<WindowId, std::string> active_window() {
  return with_connection([](x11::Display& d) { return d.active_window(); });
}

std::expected<void, std::string> activate(WindowId id) {
  return with_connection([id](x11::Display& d) { return d.activate_window(id); });
}

std::expected<x11::Rect, std::string> monitor(DirectDisplayId id) {
  auto monitors = with_connection([](x11::Display& d) { return d.monitors(); });
  if (!monitors) return std::unexpected(monitors.error());
  if (id == 0 || id > monitors->size())
    return std::unexpected("the X display " + selected().value_or("") + " has no monitor for display " +
                           std::to_string(id));
  return (*monitors)[id - 1].bounds;
}

}  // namespace platform::mac::coregraphics::x_desktop
