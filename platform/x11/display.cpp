/*
 * Drives one X server over an xcb connection: captures pixels, lists monitors and windows, posts
 * input, reads the cursor and collects damage. Opening fails unless the root stores 32-bit RGB
 * pixels and the server has DAMAGE; XTEST, XFIXES, MIT-SHM and RandR are noted as flags that later
 * calls test. Calls that use the connection hold one mutex and check for a remembered loss before
 * sending anything. Damage and cursor calls drain the same event queue into shared state, so
 * either one keeps what the other needs. Captures go through a reusable shared segment, or as
 * bands of plain image requests when sharing fails.
 */
#include "platform/x11/display.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/x11/internal/core_cursors.h"

namespace platform::x11 {

namespace {

// Owns a reply that xcb allocated with malloc and frees it when the scope ends, early returns
// included. A null reply is allowed, but `->` does not check for it, so test the object before
// reading a field.
template <typename T>
struct Freed {
  T* p = nullptr;
  Freed(T* q) : p(q) {}  // NOLINT(google-explicit-constructor): wraps a reply in place
  ~Freed() { std::free(p); }
  // A copy would free the same reply twice. `Freed<X> r = call()` still compiles because the
  // object is built in place from the pointer.
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Turns the code left by a failed connect into the end of open()'s message. The default also
// covers the general socket error, which is what a server that is not running gives.
std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension it needs is missing";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return "the server is not running or refused the connection";
  }
}

}  // namespace

// The state behind a Display. The methods here take no lock: the caller holds `mu`, which is not
// recursive, so none of them may call a public Display method. `name` is set while opening and not
// changed afterwards, which is why it can be read without the lock.
struct Display::Impl {
  std::string name;
  std::mutex mu;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint8_t root_depth = 0;
  bool shm = false;
  bool randr = false;
  std::uint8_t damage_event = 0;
  xcb_damage_damage_t damage = 0;
  bool xtest = false;
  bool xfixes = false;
  std::uint8_t xfixes_event = 0;
  // Keycodes the keymap leaves empty, read at the first typed character.
  std::optional<std::vector<xcb_keycode_t>> spare;
  std::size_t next_spare = 0;
  bool cursor_watched = false;
  // Starts true so that the first cursor() call fetches an image instead of returning the empty
  // `cursor` above.
  bool cursor_changed = true;
  Cursor cursor;
  // The cursor font's glyphs, rendered at the first unnamed cursor.
  std::optional<std::vector<internal::CoreGlyph>> core_glyphs;
  // Rectangles reported but not yet handed out. Whichever call drains the events adds to it,
  // cursor() included, and take_damaged() empties it.
  std::vector<Rect> damaged;
  // The root's size at the last round trip that asked it (damage is clipped
  // to it when no round trip is made).
  std::optional<Size> known_size;
  // The shared segment MIT-SHM images land in, grown as captures need.
  int shm_id = -1;
  // Non-null exactly while a segment is mapped here; segment() tests it together with `shm_size`
  // before reusing the mapping.
  std::uint8_t* shm_addr = nullptr;
  std::size_t shm_size = 0;
  // The server's handle for the same segment; 0 means there is nothing to detach on its side.
  xcb_shm_seg_t shm_seg = 0;
  // Set at the first loss noticed and not cleared again, so later calls keep giving the same
  // error.
  std::optional<std::string> failure;

  // The segment goes first because detaching it needs the connection. This also cleans up after an
  // open() that returned early, when only some fields are set.
  ~Impl() {
    drop_segment();
    if (conn) xcb_disconnect(conn);
  }

  std::string lost_text() const { return "the X display " + name + " was lost (the server closed the connection)"; }

  // Checks the connection after a round trip; remembers a loss.
  std::optional<std::string> broken() {
    // This asks xcb for its error state and makes no round trip itself, so a server that has gone
    // away shows here only after some read or write has failed.
    if (failure) return failure;
    if (xcb_connection_has_error(conn)) failure = lost_text();
    return failure;
  }

  // Releases both sides of the segment and resets every field, so it can be called when nothing or
  // only half is set up. The server is told to detach only over a working connection; the local
  // mapping is undone either way.
  void drop_segment() {
    if (shm_seg != 0 && conn && !xcb_connection_has_error(conn)) xcb_shm_detach(conn, shm_seg);
    shm_seg = 0;
    if (shm_addr) shmdt(shm_addr);
    shm_addr = nullptr;
    shm_size = 0;
    shm_id = -1;
  }

  // A segment of at least `size` bytes attached on both sides; false when the
  // server cannot share memory with us (a remote display).
  bool segment(std::size_t size) {
    // A segment is kept once it is large enough. After a 1920x1080 capture, 8294400 bytes, an
    // 800x600 one needs 1920000 and uses the same memory; a larger area replaces the segment.
    if (shm_addr && shm_size >= size) return true;
    drop_segment();
    shm_id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_id < 0) return false;
    void* addr = shmat(shm_id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr): shmat's failure value
      shmctl(shm_id, IPC_RMID, nullptr);
      shm_id = -1;
      return false;
    }
    shm_addr = static_cast<std::uint8_t*>(addr);
    shm_size = size;
    shm_seg = xcb_generate_id(conn);
    // The checked form waits for the server's verdict. That wait is needed twice: a server that
    // cannot attach must be found out before an image is requested, and the removal mark below
    // must come after the server has attached by id.
    auto cookie = xcb_shm_attach_checked(conn, shm_seg, static_cast<std::uint32_t>(shm_id), 0);
    xcb_generic_error_t* err = xcb_request_check(conn, cookie);
    // Marked for removal now: it goes when both sides detach, even if we crash.
    shmctl(shm_id, IPC_RMID, nullptr);
    if (err) {
      std::free(err);
      // The server never attached this id, so it is cleared to keep drop_segment() from sending a
      // detach for it.
      shm_seg = 0;
      drop_segment();
      return false;
    }
    return true;
  }

  // Takes what xcb can read without waiting for the server. Callers that need everything up to now
  // make a round trip first, since events sent before a reply are queued by the time that reply is
  // returned.
  void drain_events() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      // The top bit only marks events that another client sent, so it is masked off before
      // comparing. Errors of unchecked requests have type 0, match neither branch and are just
      // freed.
      const int type = ev->response_type & 0x7f;
      if (damage != 0 && type == damage_event + XCB_DAMAGE_NOTIFY) {
        const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
        damaged.push_back({d->area.x, d->area.y, d->area.width, d->area.height});
      } else if (xfixes && type == xfixes_event + XCB_XFIXES_CURSOR_NOTIFY) {
        cursor_changed = true;
      }
      std::free(ev);
    }
  }

  // Posts one event through XTEST; `type` is the core event code. The root is named only for
  // motion, where it makes x and y positions on that root.
  std::expected<void, std::string> fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    if (auto lost = broken()) return std::unexpected(*lost);
    if (!xtest) return std::unexpected("the X display " + name + " lacks the XTEST extension: input cannot be posted");
    xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
    // Nothing here waits for a reply, so without the flush the event would sit in xcb's buffer
    // until a later call sent it.
    xcb_flush(conn);
    if (auto lost = broken()) return std::unexpected(*lost);
    return {};
  }

  // Gives the atom for a name, creating it if needed, at the price of one round trip. None comes
  // back when there is no reply, so a lost connection has to be checked for separately.
  xcb_atom_t atom(const char* text) {
    Freed<xcb_intern_atom_reply_t> r = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(text)), text), nullptr);
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // A property's bytes (format 8) or 32-bit items, empty when unset.
  std::vector<std::uint8_t> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    // The length limit counts 4-byte units: 65536 of them read at most 256 KiB, and a longer value
    // is cut there. Empty also stands for a failed read, such as a window that has closed or a
    // lost server, so callers check broken() afterwards.
    Freed<xcb_get_property_reply_t> r =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, prop, type, 0, 1U << 16), nullptr);
    if (!r || r->type == XCB_ATOM_NONE) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(r.p));
    return {bytes, bytes + xcb_get_property_value_length(r.p)};
  }

  // Asks the server for the root's size and stores it for clipping damage. On failure the earlier
  // size stays. The reply also serves as a barrier: events sent before it have reached xcb's
  // queue.
  std::expected<Size, std::string> size_locked() {
    Freed<xcb_get_geometry_reply_t> g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr);
    if (!g) return std::unexpected(broken().value_or(lost_text()));
    known_size = Size{g->width, g->height};
    return *known_size;
  }

  // Damage reports so far clipped to `size`, and forgotten.
  std::vector<Rect> take_damaged(Size size) {
    std::vector<Rect> out;
    out.reserve(damaged.size());
    for (const Rect& r : damaged) {
      // The sums are done in 64 bits so that position plus width cannot overflow. A report at x =
      // -5 with width 20 gives x0 = 0 and x1 = 15, so 15 columns remain; one wholly outside ends
      // with x1 <= x0 and is dropped.
      const std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, size.width);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, size.height);
      if (x1 > x0 && y1 > y0)
        out.push_back({static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                       static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
    }
    damaged.clear();
    return out;
  }

  // Starts the damage watch on the first call: true when it was started now.
  bool watch_damage() {
    if (damage != 0) return false;
    // Watched from the first call on: a connection that never asks must not
    // queue a report of every drawing on the screen.
    damage = xcb_generate_id(conn);
    // At this level the server reports every drawing's rectangle whether or not the area is
    // already damaged, so nothing here has to subtract damage to keep reports coming. The request
    // is only buffered; the callers' next round trip sends it.
    xcb_damage_create(conn, damage, root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    return true;
  }
};

Display::Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Display::~Display() = default;

// Connects, checks what captures depend on, then probes the optional extensions. Each early return
// destroys `impl`, which closes the connection. An empty name falls back to DISPLAY, and messages
// show the name that was actually used.
std::expected<std::unique_ptr<Display>, std::string> Display::open(std::string_view name) {
  std::string shown(name);
  if (shown.empty()) {
    const char* env = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): read-only use
    shown = env ? env : "";
  }
  if (shown.empty()) return std::unexpected(std::string("no X display named: the display name and DISPLAY are empty"));
  auto impl = std::make_unique<Impl>();
  impl->name = shown;
  int screen_no = 0;
  impl->conn = xcb_connect(shown.c_str(), &screen_no);
  if (const int code = xcb_connection_has_error(impl->conn); code != 0)
    return std::unexpected("cannot open the X display " + shown + ": " + connection_error_text(code));
  // xcb_connect took the screen number from the name, so for ":1.2" this walks two steps, to the
  // third root.
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected("cannot open the X display " + shown + ": it has no such screen");
  impl->root = it.data->root;
  impl->root_depth = it.data->root_depth;
  if (impl->root_depth != 24 && impl->root_depth != 32)
    return std::unexpected("the X display " + shown + " has depth " + std::to_string(impl->root_depth) +
                           "; only 24- and 32-bit true colour can be captured");

  // Captures copy 32-bit pixels as they come: the root's depth must be stored
  // 32 bits a pixel with red, green and blue in the usual bytes.
  bool packed = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(impl->conn)); f.rem > 0; xcb_format_next(&f))
    if (f.data->depth == impl->root_depth) packed = f.data->bits_per_pixel == 32;
  bool rgb = false;
  // The depth alone does not tell the channel order, so the root's own visual is looked up among
  // all depths and its masks compared. If it is not found, `rgb` stays false and opening fails.
  for (auto d = xcb_screen_allowed_depths_iterator(it.data); d.rem > 0; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == it.data->root_visual)
        rgb = v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
  if (!packed || !rgb)
    return std::unexpected("the X display " + shown + " stores pixels in a layout other than 32-bit RGB");

  const auto* damage_ext = xcb_get_extension_data(impl->conn, &xcb_damage_id);
  if (!damage_ext || !damage_ext->present)
    return std::unexpected("the X display " + shown + " lacks the DAMAGE extension");
  // The version exchange is more than a probe: the server expects it before a client's other
  // DAMAGE requests, so watch_damage() relies on it.
  Freed<xcb_damage_query_version_reply_t> dv = xcb_damage_query_version_reply(
      impl->conn, xcb_damage_query_version(impl->conn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr);
  if (!dv) return std::unexpected("the X display " + shown + " refused the DAMAGE extension");
  impl->damage_event = damage_ext->first_event;

  if (const auto* ext = xcb_get_extension_data(impl->conn, &xcb_test_id); ext && ext->present) {
    Freed<xcb_test_get_version_reply_t> tv =
        xcb_test_get_version_reply(impl->conn, xcb_test_get_version(impl->conn, 2, 2), nullptr);
    impl->xtest = static_cast<bool>(tv);
  }
  if (const auto* ext = xcb_get_extension_data(impl->conn, &xcb_xfixes_id); ext && ext->present) {
    // Cursor names need version 2.
    Freed<xcb_xfixes_query_version_reply_t> fv =
        xcb_xfixes_query_version_reply(impl->conn, xcb_xfixes_query_version(impl->conn, 5, 0), nullptr);
    impl->xfixes = fv && fv->major_version >= 2;
    impl->xfixes_event = ext->first_event;
  }

  if (const auto* ext = xcb_get_extension_data(impl->conn, &xcb_shm_id); ext && ext->present) {
    Freed<xcb_shm_query_version_reply_t> sv =
        xcb_shm_query_version_reply(impl->conn, xcb_shm_query_version(impl->conn), nullptr);
    impl->shm = static_cast<bool>(sv);
  }
  if (const auto* ext = xcb_get_extension_data(impl->conn, &xcb_randr_id); ext && ext->present) {
    Freed<xcb_randr_query_version_reply_t> rv =
        xcb_randr_query_version_reply(impl->conn, xcb_randr_query_version(impl->conn, 1, 5), nullptr);
    // Monitor lists arrived with RandR 1.5. Under an older version monitors() reports the whole
    // root as one screen.
    impl->randr = rv && (rv->major_version > 1 || rv->minor_version >= 5);
  }
  xcb_flush(impl->conn);
  if (auto lost = impl->broken()) return std::unexpected(*lost);
  return std::unique_ptr<Display>(new Display(std::move(impl)));
}

const std::string& Display::name() const noexcept { return impl_->name; }

// Sends nothing, so it tells of a loss that xcb has already run into; a server that has just died
// may still read as present.
bool Display::lost() {
  std::lock_guard lock(impl_->mu);
  return impl_->broken().has_value();
}

std::expected<Size, std::string> Display::root_size() {
  std::lock_guard lock(impl_->mu);
  if (auto lost = impl_->broken()) return std::unexpected(*lost);
  return impl_->size_locked();
}

// Lists the active monitors, primary first. The result of a successful call has at least one
// entry, and its first is marked primary.
std::expected<std::vector<Monitor>, std::string> Display::monitors() {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  std::vector<Monitor> out;
  if (m.randr) {
    Freed<xcb_randr_get_monitors_reply_t> r =
        xcb_randr_get_monitors_reply(m.conn, xcb_randr_get_monitors(m.conn, m.root, 1), nullptr);
    if (!r) return std::unexpected(m.broken().value_or(m.lost_text()));
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.p); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
      Monitor mon;
      Freed<xcb_get_atom_name_reply_t> n =
          xcb_get_atom_name_reply(m.conn, xcb_get_atom_name(m.conn, it.data->name), nullptr);
      if (n) mon.name.assign(xcb_get_atom_name_name(n.p), static_cast<std::size_t>(xcb_get_atom_name_name_length(n.p)));
      mon.bounds = {it.data->x, it.data->y, it.data->width, it.data->height};
      mon.primary = it.data->primary != 0;
      if (mon.bounds.width > 0 && mon.bounds.height > 0) out.push_back(std::move(mon));
    }
  }
  if (out.empty()) {
    auto size = m.size_locked();
    if (!size) return std::unexpected(size.error());
    out.push_back({"screen", {0, 0, size->width, size->height}, true});
  }
  // The stable form keeps the server's order within each group: A, B (primary), C becomes B, A, C.
  std::stable_partition(out.begin(), out.end(), [](const Monitor& x) { return x.primary; });
  // A server that marks none (Xvfb) still has a main screen: the first.
  out.front().primary = true;
  return out;
}

// Describes the windows that the window manager lists on the root, last entry first, so the
// topmost comes first when the stacking list is there. Each window costs several round trips, and
// it can close between any two of them; the later reads therefore cope with missing replies.
std::expected<std::vector<ClientWindow>, std::string> Display::client_windows() {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  // The stacking order when the manager publishes it (bottom to top), else
  // the mapping order.
  auto ids = m.property(m.root, m.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  if (ids.empty()) ids = m.property(m.root, m.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  const xcb_atom_t net_name = m.atom("_NET_WM_NAME"), utf8 = m.atom("UTF8_STRING"), net_pid = m.atom("_NET_WM_PID");
  std::vector<ClientWindow> out;
  // Items are 4 bytes each, so 12 bytes give indexes 2, 1, 0. The decrement inside the test lets
  // the unsigned counter stop at 0 without wrapping.
  for (std::size_t i = ids.size() / 4; i-- > 0;) {
    xcb_window_t w = 0;
    std::memcpy(&w, ids.data() + i * 4, 4);
    Freed<xcb_get_geometry_reply_t> g = xcb_get_geometry_reply(m.conn, xcb_get_geometry(m.conn, w), nullptr);
    if (!g) continue;  // gone since the list was read
    ClientWindow cw;
    cw.id = w;
    Freed<xcb_translate_coordinates_reply_t> t =
        xcb_translate_coordinates_reply(m.conn, xcb_translate_coordinates(m.conn, w, m.root, 0, 0), nullptr);
    // Geometry positions are relative to the parent, which a window manager often makes a frame of
    // its own. Translating the window's origin gives root coordinates; the parent-relative ones
    // are used only if that reply is missing.
    cw.frame = {t ? t->dst_x : g->x, t ? t->dst_y : g->y, g->width, g->height};
    Freed<xcb_get_window_attributes_reply_t> a =
        xcb_get_window_attributes_reply(m.conn, xcb_get_window_attributes(m.conn, w), nullptr);
    cw.viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    auto title = m.property(w, net_name, utf8);
    if (title.empty()) title = m.property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    cw.title.assign(title.begin(), title.end());
    const auto cls = m.property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    // "instance\0class\0": the class is the second string.
    if (auto nul = std::find(cls.begin(), cls.end(), 0); nul != cls.end()) {
      // For "xterm\0XTerm\0" the first zero is at 5, so the class is read from 6 up to the next
      // zero. Without a second zero the rest of the bytes is taken.
      cw.class_name.assign(nul + 1, std::find(nul + 1, cls.end(), 0));
    }
    if (const auto pid = m.property(w, net_pid, XCB_ATOM_CARDINAL); pid.size() >= 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, pid.data(), 4);
      cw.pid = static_cast<std::int32_t>(v);
    }
    out.push_back(std::move(cw));
  }
  // A connection lost midway looks like windows that have gone, so without this check a shortened
  // list would pass for a full one.
  if (auto lost = m.broken()) return std::unexpected(*lost);
  return out;
}

// Gives 0 when the manager publishes no active window or the value is shorter than one id. The
// second loss check keeps a dead server from being reported as 0.
std::expected<std::uint32_t, std::string> Display::active_window() {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  const auto bytes = m.property(m.root, m.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (auto lost = m.broken()) return std::unexpected(*lost);
  std::uint32_t w = 0;
  if (bytes.size() >= 4) std::memcpy(&w, bytes.data(), 4);
  return w;
}

// Asks the window manager through a message to the root; the event masks used are the ones a
// manager selects there. Success means that the server accepted the message, not that the window
// is active yet.
std::expected<void, std::string> Display::activate_window(std::uint32_t window) {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = m.atom("_NET_ACTIVE_WINDOW");
  ev.data.data32[0] = 2;  // source indication: a pager, which managers obey without focus-stealing checks
  ev.data.data32[1] = XCB_CURRENT_TIME;
  const auto cookie = xcb_send_event_checked(
      m.conn, 0, m.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
      reinterpret_cast<const char*>(&ev));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): xcb's event buffer
  if (xcb_generic_error_t* err = xcb_request_check(m.conn, cookie)) {
    std::free(err);
    return std::unexpected("the X display " + m.name + " refused a window activation");
  }
  if (auto lost = m.broken()) return std::unexpected(*lost);
  return {};
}

// Copies `area` of a window, or of the root when `window` is 0, into `dst` as opaque 32-bit
// pixels. `dst` must hold height - 1 strides plus one row of width * 4 bytes; bytes between the
// row's end and the stride are left alone. An empty area succeeds without a request. After an
// error in the banded path, the earlier bands are already written.
std::expected<void, std::string> Display::capture(std::uint32_t window, Rect area, std::uint8_t* dst,
                                                  std::size_t stride) {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  if (area.width == 0 || area.height == 0) return {};
  if (stride < static_cast<std::size_t>(area.width) * 4)
    return std::unexpected(std::string("capture: the destination rows are narrower than the area"));
  const xcb_drawable_t drawable = window == 0 ? m.root : window;
  const std::size_t row = static_cast<std::size_t>(area.width) * 4;
  // Copies ZPixmap rows (32 bits a pixel, blue in the low byte on this
  // little-endian host) with the padding byte made opaque, in one pass of
  // whole pixels the compiler vectorises.
  auto copy_rows = [&](const std::uint8_t* src, std::uint32_t first, std::uint32_t rows) {
    for (std::uint32_t y = 0; y < rows; ++y) {
      // The source counts from the start of its band, the destination from the top of the area.
      // With first = 17, y = 2 and a stride of 8192, the row lands at 19 * 8192 = 155648.
      std::uint8_t* d = dst + (first + y) * stride;
      const std::uint8_t* s = src + y * row;
      for (std::size_t x = 0; x < row; x += 4) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, s + x, 4);
        pixel |= 0xff000000U;
        std::memcpy(d + x, &pixel, 4);
      }
    }
  };
  // Frees the error it is given, so callers must not touch it afterwards. A loss takes precedence
  // over the error code, because a dead connection yields no reply and no error either; the code
  // is then 0.
  const auto refused = [&](xcb_generic_error_t* err) {
    const int code = err ? err->error_code : 0;
    std::free(err);
    if (auto lost = m.broken()) return *lost;
    return "the X display " + m.name + " refused the capture of " +
           (window == 0 ? "the root" : "window " + std::to_string(window)) + " (X error " + std::to_string(code) + ")";
  };
  if (m.shm && m.segment(static_cast<std::size_t>(area.height) * row)) {
    xcb_generic_error_t* err = nullptr;
    Freed<xcb_shm_get_image_reply_t> r = xcb_shm_get_image_reply(
        m.conn,
        xcb_shm_get_image(m.conn, drawable, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                          static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height), ~0U,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, m.shm_seg, 0),
        &err);
    // A refusal, such as an area reaching outside the drawable, is returned as it is; the plain
    // path is used only when no segment could be had.
    if (!r) return std::unexpected(refused(err));
    // The reply arrives after the server has filled the segment, and the lock held here keeps
    // another capture from overwriting it during the copy.
    copy_rows(m.shm_addr, 0, area.height);
    return {};
  }
  // No shared memory: plain image requests, in bands that fit one reply.
  const std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(m.conn)) * 4;
  // If the maximum is 262140 bytes and the area 1920 pixels wide, a row is 7680 bytes: 262140 /
  // 7680 = 34, halved to 17 rows a band. The floor of 1 keeps the loop moving when a single row
  // exceeds that share.
  const std::uint32_t band = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(max_bytes / row / 2));
  for (std::uint32_t y = 0; y < area.height; y += band) {
    const std::uint32_t rows = std::min(band, area.height - y);
    xcb_generic_error_t* err = nullptr;
    Freed<xcb_get_image_reply_t> r = xcb_get_image_reply(
        m.conn,
        xcb_get_image(m.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y + static_cast<std::int32_t>(y)),
                      static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(rows), ~0U),
        &err);
    if (!r) return std::unexpected(refused(err));
    // copy_rows() reads rows * row bytes without a bound of its own, so a shorter reply has to be
    // stopped here.
    if (static_cast<std::size_t>(xcb_get_image_data_length(r.p)) < rows * row)
      return std::unexpected("the X display " + m.name + " sent an image of another pixel format");
    copy_rows(xcb_get_image_data(r.p), y, rows);
  }
  return {};
}

// X carries positions as 16-bit signed numbers. Clamping sends 40000 as 32767, where a bare cast
// would wrap it to -25536.
std::expected<void, std::string> Display::fake_motion(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(impl_->mu);
  constexpr std::int32_t lo = std::numeric_limits<std::int16_t>::min(), hi = std::numeric_limits<std::int16_t>::max();
  return impl_->fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(std::clamp(x, lo, hi)),
                     static_cast<std::int16_t>(std::clamp(y, lo, hi)));
}

std::expected<void, std::string> Display::fake_button(std::uint8_t button, bool press) {
  std::lock_guard lock(impl_->mu);
  return impl_->fake(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, 0, 0);
}

std::expected<void, std::string> Display::fake_key(std::uint8_t keycode, bool press) {
  std::lock_guard lock(impl_->mu);
  return impl_->fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0);
}

// Types a character that may be on no key: binds it to an empty keycode, then presses and releases
// that key. The requests share one connection, so the server applies the new mapping before it
// handles the press.
std::expected<void, std::string> Display::fake_character(char32_t c) {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  if (!m.xtest)
    return std::unexpected("the X display " + m.name + " lacks the XTEST extension: input cannot be posted");
  // The list is read once and kept, because these calls fill the empty keycodes themselves and a
  // second reading would no longer find them.
  if (!m.spare) {
    const xcb_setup_t* setup = xcb_get_setup(m.conn);
    // Keycodes lie between 8 and 255, so the count is at most 248 and fits the byte cast below.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Freed<xcb_get_keyboard_mapping_reply_t> r = xcb_get_keyboard_mapping_reply(
        m.conn, xcb_get_keyboard_mapping(m.conn, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    if (!r) return std::unexpected(m.broken().value_or("the X display " + m.name + " did not send its keymap"));
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.p);
    const std::ptrdiff_t per = r->keysyms_per_keycode;
    m.spare.emplace();
    // The test on `per` matters: with zero keysyms per keycode, all_of() on an empty range is true
    // and every key would count as spare.
    for (std::ptrdiff_t k = 0; k < count && per > 0; ++k) {
      const xcb_keysym_t* first = syms + k * per;
      if (std::all_of(first, first + per, [](xcb_keysym_t v) { return v == 0; }))
        m.spare->push_back(static_cast<xcb_keycode_t>(setup->min_keycode + k));
    }
  }
  if (m.spare->empty())
    return std::unexpected("the X display " + m.name + "'s keymap has no empty keycode to type a character with");
  // Latin-1 characters are their own keysyms; the rest are offset Unicode.
  const auto code = static_cast<std::uint32_t>(c);
  // U+00E9 is sent as 0xe9, while U+2713 becomes 0x01002713.
  const xcb_keysym_t sym = (code >= 0x20 && code <= 0x7e) || (code >= 0xa0 && code <= 0xff) ? code : 0x01000000U | code;
  // Takes the spare keys in turn, so a key keeps its character until the others have been used.
  // With three spares, the fourth character rebinds the first key.
  const xcb_keycode_t key = (*m.spare)[m.next_spare++ % m.spare->size()];
  const xcb_keysym_t both[] = {sym, sym};  // the same with Shift held
  xcb_change_keyboard_mapping(m.conn, 1, key, 2, both);
  if (auto r = m.fake(XCB_KEY_PRESS, key, 0, 0); !r) return r;
  return m.fake(XCB_KEY_RELEASE, key, 0, 0);
}

// Returns the cursor on display, fetching its image again only after a change event; otherwise it
// gives back the stored copy. Damage events met while draining are kept for the damage calls.
std::expected<Cursor, std::string> Display::cursor() {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  if (!m.xfixes)
    return std::unexpected("the X display " + m.name + " lacks the XFIXES extension: the cursor cannot be read");
  if (!m.cursor_watched) {
    // The watch is set up before the image is requested, so a change that comes after the fetch
    // raises an event and makes a later call fetch again. In the other order a change between the
    // two would go unnoticed.
    xcb_xfixes_select_cursor_input(m.conn, m.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    m.cursor_watched = true;
    m.cursor_changed = true;
  }
  m.drain_events();
  // Reading the events is where a server that went away shows.
  if (auto lost = m.broken()) return std::unexpected(*lost);
  if (!m.cursor_changed) return m.cursor;
  Freed<xcb_xfixes_get_cursor_image_and_name_reply_t> r =
      xcb_xfixes_get_cursor_image_and_name_reply(m.conn, xcb_xfixes_get_cursor_image_and_name(m.conn), nullptr);
  if (!r) return std::unexpected(m.broken().value_or("the X display " + m.name + " did not send its cursor"));
  Cursor c;
  c.name.assign(xcb_xfixes_get_cursor_image_and_name_name(r.p),
                static_cast<std::size_t>(xcb_xfixes_get_cursor_image_and_name_name_length(r.p)));
  c.serial = r->cursor_serial;
  c.width = r->width;
  c.height = r->height;
  c.xhot = r->xhot;
  c.yhot = r->yhot;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_and_name_cursor_image(r.p);
  const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_and_name_cursor_image_length(r.p));
  // Copies no more pixels than the reply holds or than width * height, whichever is smaller.
  c.argb.assign(pixels, pixels + std::min(count, std::size_t{c.width} * c.height));
  if (c.name.empty()) {
    if (!m.core_glyphs) m.core_glyphs = internal::render_core_glyphs(m.conn, m.root, m.root_depth);
    c.glyph = internal::match_core_glyph(*m.core_glyphs, c);
  }
  // The copy and the flag change only once everything has been read. A failure above leaves the
  // flag set, so the next call tries again.
  m.cursor = std::move(c);
  m.cursor_changed = false;
  return m.cursor;
}

// Hands out and forgets the damage up to this call, clipped to the size just read. Use it when a
// complete answer is worth a round trip; take_reported_damage() is the cheaper form.
std::expected<std::vector<Rect>, std::string> Display::take_damage() {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  m.watch_damage();
  // A round trip, so everything drawn before this call has been reported.
  auto size = m.size_locked();
  if (!size) return std::unexpected(size.error());
  m.drain_events();
  if (auto lost = m.broken()) return std::unexpected(*lost);
  return m.take_damaged(*size);
}

// Like take_damage(), but usually without waiting, so drawing whose report has not arrived yet
// turns up in a later call.
std::expected<std::vector<Rect>, std::string> Display::take_reported_damage() {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  if (auto lost = m.broken()) return std::unexpected(*lost);
  // watch_damage() stands first so that it runs on every call. The call that starts the watch
  // makes a round trip, which sends the request and fills `known_size`; later calls clip to that
  // size until something asks for the root's size again.
  if (m.watch_damage() || !m.known_size) {
    auto size = m.size_locked();
    if (!size) return std::unexpected(size.error());
  } else {
    xcb_flush(m.conn);
  }
  m.drain_events();
  if (auto lost = m.broken()) return std::unexpected(*lost);
  return m.take_damaged(*m.known_size);
}

// For waiting until the server has sent something; -1 after a loss. The connection still owns the
// descriptor, so callers must not read from it or close it. Events that xcb picked up while
// waiting for a reply are already queued and no longer make it readable.
int Display::connection_fd() {
  std::lock_guard lock(impl_->mu);
  if (impl_->broken()) return -1;
  return xcb_get_file_descriptor(impl_->conn);
}

}  // namespace platform::x11
