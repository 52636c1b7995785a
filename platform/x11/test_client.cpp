#include "platform/x11/test_client.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace platform::x11 {

struct TestClient::Conn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
};

TestClient::TestClient(const std::string& display) : conn_(new Conn) {
  conn_->c = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(conn_->c)) conn_->screen = xcb_setup_roots_iterator(xcb_get_setup(conn_->c)).data;
}

TestClient::~TestClient() {
  xcb_disconnect(conn_->c);
  delete conn_;
}

bool TestClient::connected() const { return conn_->screen != nullptr && !xcb_connection_has_error(conn_->c); }
std::uint32_t TestClient::root() const { return conn_->screen ? conn_->screen->root : 0; }

void TestClient::sync() { std::free(xcb_get_input_focus_reply(conn_->c, xcb_get_input_focus(conn_->c), nullptr)); }

std::uint32_t TestClient::atom(const char* name) {
  auto* r = xcb_intern_atom_reply(conn_->c, xcb_intern_atom(conn_->c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

void TestClient::fill_root(Rect r, std::uint32_t rgb) {
  if (!connected()) return;
  const xcb_gcontext_t gc = xcb_generate_id(conn_->c);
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
  xcb_change_property(conn_->c, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
  sync();
}

void TestClient::set_cards(std::uint32_t w, const char* property, const char* type,
                           const std::vector<std::uint32_t>& items) {
  if (!connected()) return;
  xcb_change_property(conn_->c, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 32,
                      static_cast<std::uint32_t>(items.size()), items.data());
  sync();
}

}  // namespace platform::x11
