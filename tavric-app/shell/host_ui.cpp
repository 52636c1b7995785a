#include "tavric-app/shell/host_ui.h"

#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "tavric-app/shell/platform.h"

namespace tavric_app {

namespace {

namespace ps = ::platform::shell;

struct PageSlot {
  std::mutex mu;
  std::string page = "overview";
};

PageSlot& page_slot() {
  static PageSlot s;
  return s;
}

// A page name as a JSON string.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

void open_window_on_main(const ps::App& app, const std::string& label, const std::string& page,
                         const std::string& title, double width, double height) {
  // A window on screen brings the Dock icon back; the last one closing
  // takes it away again.
  platform::mac::set_activation_policy(platform::mac::ActivationPolicy::regular);
  if (!app.has_window(label)) {
    // Only the host window can be resized; the update window keeps its layout.
    auto created = app.create_window(ps::WindowSpec{
        .label = label, .page = page, .title = title, .width = width, .height = height, .resizable = label == "host"});
    if (!created) {
      // With no other window the program goes back to the menu bar only.
      platform::mac::windows_destroyed(app);
      TAVRIC_WARN("tavric_app", "could not create Tavric window", {"window", label},
                  {"error", created.error().message});
      return;
    }
  }
  if (auto shown = platform::mac::foreground_window(app, label); !shown) {
    TAVRIC_WARN("tavric_app", "could not present Tavric window", {"window", label}, {"error", shown.error()});
  }
}

namespace host_ui {

void open(const ps::App& app, std::string page) {
  auto posted = app.run_on_main([app, page = std::move(page)] {
    {
      PageSlot& s = page_slot();
      std::lock_guard lock(s.mu);
      s.page = page;
    }
    const std::string label(kLabel);
    open_window_on_main(app, label, "host.html", "Tavric Desktop", 885, 630);
    (void)app.emit(label, std::string(kPageEvent), json_text(page));
  });
  if (!posted) {
    TAVRIC_WARN("tavric_app::host_ui", "could not schedule Tavric window", {"error", posted.error().message});
  }
}

std::string page() {
  PageSlot& s = page_slot();
  std::lock_guard lock(s.mu);
  return s.page;
}

namespace testing {
void reset_page() {
  PageSlot& s = page_slot();
  std::lock_guard lock(s.mu);
  s.page = "overview";
}
}  // namespace testing

}  // namespace host_ui
}  // namespace tavric_app
