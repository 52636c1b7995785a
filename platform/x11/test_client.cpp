/*
 * Acts on an X display through its own xcb connection, so the server sees it as a separate
 * program. Methods that change server state queue their requests and finish with sync(), because
 * xcb buffers output and a request may otherwise still be unsent on return. Queries wait for their
 * reply instead and free it. A failed connection leaves the screen null, and callers then get
 * zero, an empty result or nothing. For input, map a window, pass it to listen(), then collect
 * events with next_input().
 */
#include "platform/x11/test_client.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

namespace platform::x11 {

// Keeps the xcb types out of the header. A null screen means that connecting failed.
struct TestClient::Conn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
};

TestClient::TestClient(const std::string& display) : conn_(new Conn) {
  conn_->c = xcb_connect(display.c_str(), nullptr);
  // Takes the first screen. The pointer leads into setup data owned by the connection, so it is
  // valid until xcb_disconnect().
  if (!xcb_connection_has_error(conn_->c)) conn_->screen = xcb_setup_roots_iterator(xcb_get_setup(conn_->c)).data;
}

TestClient::~TestClient() {
  // xcb_connect() returns an object even on failure, and that object must be disconnected too.
  xcb_disconnect(conn_->c);
  delete conn_;
}

// The screen test catches a failed connect, the error test a connection lost later, as when the
// server is killed.
bool TestClient::connected() const { return conn_->screen != nullptr && !xcb_connection_has_error(conn_->c); }
std::uint32_t TestClient::root() const { return conn_->screen ? conn_->screen->root : 0; }

// The server handles one client's requests in order, so a reply to this cheap query proves that
// those queued before it are done. Waiting for the reply also flushes them.
void TestClient::sync() { std::free(xcb_get_input_focus_reply(conn_->c, xcb_get_input_focus(conn_->c), nullptr)); }

std::uint32_t TestClient::atom(const char* name) {
  // The 0 is only_if_exists: an unknown name is created, not refused.
  auto* r = xcb_intern_atom_reply(conn_->c, xcb_intern_atom(conn_->c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

void TestClient::fill_root(Rect r, std::uint32_t rgb) {
  if (!connected()) return;
  const xcb_gcontext_t gc = xcb_generate_id(conn_->c);
  // Values must follow the order of their mask bits, foreground before subwindow mode. Including
  // inferiors makes the fill cover child windows instead of being clipped by them.
  const std::uint32_t values[] = {rgb, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  xcb_create_gc(conn_->c, gc, root(), XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
  const xcb_rectangle_t rect{static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                             static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)};
  xcb_poly_fill_rectangle(conn_->c, root(), gc, 1, &rect);
  xcb_free_gc(conn_->c, gc);
  sync();
}

std::uint32_t TestClient::window(Rect r, std::uint32_t rgb) {
  if (!connected()) return 0;
  const xcb_window_t w = xcb_generate_id(conn_->c);
  const std::uint32_t values[] = {rgb};
  xcb_create_window(conn_->c, XCB_COPY_FROM_PARENT, w, root(), static_cast<std::int16_t>(r.x),
                    static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                    static_cast<std::uint16_t>(r.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_->screen->root_visual,
                    XCB_CW_BACK_PIXEL, values);
  sync();
  // The id is made on the client side, so it comes back even if the server refused the window.
  return w;
}

void TestClient::map(std::uint32_t w) {
  if (!connected()) return;
  xcb_map_window(conn_->c, w);
  sync();
}

void TestClient::destroy(std::uint32_t w) {
  if (!connected()) return;
  xcb_destroy_window(conn_->c, w);
  sync();
}

void TestClient::set_text(std::uint32_t w, const char* property, const char* type, const std::string& text) {
  if (!connected()) return;
  // Format 8 makes the length a count of bytes, with no terminating zero sent. The two atom()
  // calls finish their round trips before this request is queued.
  xcb_change_property(conn_->c, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
  sync();
}

void TestClient::set_cards(std::uint32_t w, const char* property, const char* type,
                           const std::vector<std::uint32_t>& items) {
  if (!connected()) return;
  // Format 32 makes the length a count of items, not bytes.
  xcb_change_property(conn_->c, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 32,
                      static_cast<std::uint32_t>(items.size()), items.data());
  sync();
}

bool TestClient::auto_repeat() {
  auto* r = xcb_get_keyboard_control_reply(conn_->c, xcb_get_keyboard_control(conn_->c), nullptr);
  const bool on = r != nullptr && r->global_auto_repeat != XCB_AUTO_REPEAT_MODE_OFF;
  std::free(r);
  return on;
}

std::vector<std::uint32_t> TestClient::keysyms(std::uint8_t keycode) {
  if (!connected()) return {};
  auto* r = xcb_get_keyboard_mapping_reply(conn_->c, xcb_get_keyboard_mapping(conn_->c, keycode, 1), nullptr);
  if (!r) return {};
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  // The keysyms lie inside the reply, so they are copied before it is freed. Trailing zeros are
  // padding and get trimmed; zeros in between stay, because a keysym's index tells its shift
  // level.
  std::vector<std::uint32_t> out(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
  std::free(r);
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

std::pair<std::int16_t, std::int16_t> TestClient::pointer() {
  if (!connected()) return {};
  auto* r = xcb_query_pointer_reply(conn_->c, xcb_query_pointer(conn_->c, root()), nullptr);
  if (!r) return {};
  const std::pair<std::int16_t, std::int16_t> at{r->root_x, r->root_y};
  std::free(r);
  return at;
}

void TestClient::listen(std::uint32_t w) {
  if (!connected()) return;
  const std::uint32_t mask[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE};
  xcb_change_window_attributes(conn_->c, w, XCB_CW_EVENT_MASK, mask);
  // X refuses the focus to a window that is not viewable, so map() has to come first.
  xcb_set_input_focus(conn_->c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  sync();
}

std::optional<InputEvent> TestClient::next_input(std::chrono::milliseconds wait) {
  if (!connected()) return std::nullopt;
  // A fixed deadline keeps unrelated events from extending the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The queue is emptied before polling: an event xcb has already read from the socket would not
    // wake poll().
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_->c)) {
      // Masks off the bit that marks events sent by another client. Errors of earlier requests
      // arrive here as type 0 and are dropped with the other unwanted events.
      const int type = ev->response_type & 0x7f;
      std::optional<InputEvent> got;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        // Key and button events share one layout.
        const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev);
        const InputEvent::Kind kind = type == XCB_KEY_PRESS      ? InputEvent::Kind::key_press
                                      : type == XCB_KEY_RELEASE  ? InputEvent::Kind::key_release
                                      : type == XCB_BUTTON_PRESS ? InputEvent::Kind::button_press
                                                                 : InputEvent::Kind::button_release;
        got = InputEvent{kind, k->detail, k->event_x, k->event_y};
      }
      std::free(ev);
      if (got) return got;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(conn_->c)) return std::nullopt;
    pollfd p{xcb_get_file_descriptor(conn_->c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void TestClient::set_cursor(std::uint32_t w, std::uint16_t glyph, const std::string& name) {
  if (!connected()) return;
  const xcb_font_t font = xcb_generate_id(conn_->c);
  xcb_open_font(conn_->c, font, 6, "cursor");
  const xcb_cursor_t cursor = xcb_generate_id(conn_->c);
  // In the cursor font a shape's mask follows it, so glyph 152 uses mask 153. The colours are
  // black on white.
  xcb_create_glyph_cursor(conn_->c, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xffff, 0xffff, 0xffff);
  // XFixes expects a client to negotiate the version before other requests; the answer itself is
  // not used.
  std::free(xcb_xfixes_query_version_reply(conn_->c, xcb_xfixes_query_version(conn_->c, 5, 0), nullptr));
  if (!name.empty()) xcb_xfixes_set_cursor_name(conn_->c, cursor, static_cast<std::uint16_t>(name.size()), name.data());
  const std::uint32_t values[] = {cursor};
  xcb_change_window_attributes(conn_->c, w, XCB_CW_CURSOR, values);
  // Frees just the id: the server keeps the cursor while the window uses it.
  xcb_free_cursor(conn_->c, cursor);
  xcb_close_font(conn_->c, font);
  sync();
}

}  // namespace platform::x11
