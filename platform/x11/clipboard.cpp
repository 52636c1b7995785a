#include "platform/x11/clipboard.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::x11 {

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* text) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(text)), text), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

// ISO 8859-1 (STRING) to UTF-8.
std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// UTF-8 to ISO 8859-1; none when a character has no Latin-1 form.
std::optional<std::string> utf8_to_latin1(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < in.size()) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(in[++i]) & 0x3f)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The most we put in one property: text longer than this goes in parts
// (INCR), as the server takes no request above its maximum and a client
// holds every part it reads in memory.
constexpr std::size_t kLargestPart = std::size_t{256} * 1024;

// What we answer a conversion with.
struct Reply {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 8;
  std::string bytes;  // 32-bit items in the host's order for format 32
};

// Text we are sending another client in parts: the next part goes each time
// it deletes the property, an empty one ends it.
struct Outgoing {
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0;
  xcb_atom_t type = 0;
  std::string bytes;
  std::size_t sent = 0;
};

}  // namespace

struct Clipboard::Impl {
  std::string name;
  xcb_connection_t* conn = nullptr;
  xcb_window_t window = 0;
  std::uint8_t xfixes_event = 0;
  xcb_atom_t clipboard = 0, utf8 = 0, targets = 0, text_atom = 0, incr = 0, property = 0, stop = 0, ping = 0, png = 0;
  std::thread reader;

  std::mutex mu;
  std::condition_variable cv;
  bool gone = false;
  bool owned = false;
  // What we own is a PNG image (in `own_text`'s bytes), offered as image/png only.
  bool own_image = false;
  std::string own_text;
  std::uint64_t foreign = 0;
  // The answer to our latest conversion request.
  std::uint64_t asked = 0;
  xcb_atom_t asked_target = 0;
  std::uint64_t answered = 0;
  std::uint64_t pings = 0;
  std::uint64_t pinged = 0;
  std::optional<std::string> answer;  // the bytes; none: refused
  xcb_atom_t answer_type = 0;
  std::mutex reading;  // one conversion at a time
  // A reply coming in parts: what came so far; `progress` moves with each part.
  bool incoming = false;
  std::string incoming_bytes;
  std::uint64_t progress = 0;
  std::size_t largest_part = kLargestPart;

  // Reader thread only.
  std::vector<Outgoing> outgoing;

  ~Impl() {
    if (reader.joinable()) {
      // Our own message wakes the reader out of its wait.
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = window;
      ev.type = stop;
      xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
      xcb_flush(conn);
      reader.join();
    }
    if (conn) xcb_disconnect(conn);
  }

  std::string lost_text() const { return "the X display " + name + " was lost (the server closed the connection)"; }

  // Our answer for `target`; none for a target we do not offer (or Latin-1
  // asked of text that has no Latin-1 form).
  std::optional<Reply> reply_for(xcb_atom_t target, const std::string& text, bool image) const {
    if (image) {
      if (target == targets) {
        const xcb_atom_t offered[] = {targets, png};
        return Reply{XCB_ATOM_ATOM, 32, std::string(reinterpret_cast<const char*>(offered), sizeof offered)};
      }
      if (target == png) return Reply{png, 8, text};
      return std::nullopt;
    }
    if (target == targets) {
      const xcb_atom_t offered[] = {targets, utf8, text_atom, XCB_ATOM_STRING};
      return Reply{XCB_ATOM_ATOM, 32, std::string(reinterpret_cast<const char*>(offered), sizeof offered)};
    }
    if (target == utf8 || target == text_atom) return Reply{utf8, 8, text};
    if (target != XCB_ATOM_STRING) return std::nullopt;
    auto latin1 = utf8_to_latin1(text);
    if (!latin1) return std::nullopt;
    return Reply{XCB_ATOM_STRING, 8, std::move(*latin1)};
  }

  void put(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint8_t format, const char* data, std::size_t bytes) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, prop, type, format,
                        static_cast<std::uint32_t>(bytes / (format / 8)), data);
  }

  // Starts sending `reply` in parts: the requestor learns the size, and each
  // deletion of the property asks for the next part.
  void send_in_parts(xcb_window_t requestor, xcb_atom_t prop, Reply reply) {
    std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == requestor && o.property == prop; });
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, mask);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(reply.bytes.size(), UINT32_MAX));
    put(requestor, prop, incr, 32, reinterpret_cast<const char*>(&size), 4);
    outgoing.push_back({requestor, prop, reply.type, std::move(reply.bytes), 0});
  }

  // The requestor took the part it was given (deleted `prop`): the next one,
  // or the empty part that ends the transfer.
  void send_next_part(xcb_window_t requestor, xcb_atom_t prop) {
    const auto it = std::ranges::find_if(
        outgoing, [&](const Outgoing& o) { return o.requestor == requestor && o.property == prop; });
    if (it == outgoing.end()) return;
    const std::size_t n = std::min(largest_part, it->bytes.size() - it->sent);
    put(requestor, prop, it->type, 8, it->bytes.data() + it->sent, n);
    it->sent += n;
    if (n == 0) {
      outgoing.erase(it);
      forget(requestor);
    }
  }

  // No more events of `w` once nothing is being sent to it.
  void forget(xcb_window_t w) {
    if (std::ranges::any_of(outgoing, [&](const Outgoing& o) { return o.requestor == w; })) return;
    const std::uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
    xcb_change_window_attributes(conn, w, XCB_CW_EVENT_MASK, none);
  }

  void serve(const xcb_selection_request_event_t& r) {
    xcb_atom_t prop = r.property == XCB_ATOM_NONE ? r.target : r.property;  // an obsolete client names none
    std::string text;
    bool ours = false;
    bool image = false;
    {
      std::lock_guard lock(mu);
      ours = owned && r.selection == clipboard;
      if (ours) text = own_text;
      image = own_image;
    }
    auto reply = ours ? reply_for(r.target, text, image) : std::nullopt;
    if (!reply) {
      prop = XCB_ATOM_NONE;
    } else if (reply->format == 8 && reply->bytes.size() > largest_part) {
      send_in_parts(r.requestor, prop, std::move(*reply));
    } else {
      put(r.requestor, prop, reply->type, reply->format, reply->bytes.data(), reply->bytes.size());
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = prop;
    xcb_send_event(conn, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(conn);
  }

  // A message to ourselves through the server: once the reader has it, it
  // has handled every event the server sent before it.
  void settle(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t id = ++pings;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = ping;
    ev.data.data32[0] = static_cast<std::uint32_t>(id);
    xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn);
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return gone || pinged >= id; });
  }

  void received(const xcb_selection_notify_event_t& n) {
    {
      std::lock_guard lock(mu);
      if (n.target != asked_target) return;  // a late answer to a request given up on
    }
    std::optional<std::string> bytes;
    xcb_atom_t type = XCB_ATOM_NONE;
    if (n.property != XCB_ATOM_NONE) {
      // Read and deleted at once: for a reply in parts the deletion asks for the first.
      if (auto got = take(n.property)) std::tie(type, bytes) = std::move(*got);
    }
    std::lock_guard lock(mu);
    if (type == incr && bytes) {
      incoming = true;
      incoming_bytes.clear();
      ++progress;
      cv.notify_all();
      return;
    }
    answer = std::move(bytes);
    answer_type = type;
    answered = asked;
    cv.notify_all();
  }

  // Our property's value and type, deleted as it is read; none when it is unset.
  std::optional<std::pair<xcb_atom_t, std::string>> take(xcb_atom_t prop) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        conn, xcb_get_property(conn, 1, window, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1U << 28), nullptr);
    if (!r) return std::nullopt;
    std::optional<std::pair<xcb_atom_t, std::string>> out;
    if (r->type != XCB_ATOM_NONE) {
      const auto* v = static_cast<const char*>(xcb_get_property_value(r));
      out.emplace(r->type, std::string(v, v + xcb_get_property_value_length(r)));
    }
    std::free(r);
    return out;
  }

  // The owner put the next part of its reply on our property; an empty part ends it.
  void received_part() {
    {
      std::lock_guard lock(mu);
      if (!incoming) return;
    }
    auto part = take(property);
    if (!part) return;
    std::lock_guard lock(mu);
    if (!incoming) return;
    ++progress;
    if (!part->second.empty()) {
      incoming_bytes += part->second;
      cv.notify_all();
      return;
    }
    incoming = false;
    answer = std::move(incoming_bytes);
    incoming_bytes.clear();
    answer_type = part->first;
    answered = asked;
    cv.notify_all();
  }

  void run() {
    while (xcb_generic_event_t* ev = xcb_wait_for_event(conn)) {
      const int type = ev->response_type & 0x7f;
      if (type == XCB_CLIENT_MESSAGE) {
        const auto* c = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (c->type == stop) {
          std::free(ev);
          return;
        }
        if (c->type == ping) {
          std::lock_guard lock(mu);
          pinged = std::max<std::uint64_t>(pinged, c->data.data32[0]);
          cv.notify_all();
        }
      }
      if (type == XCB_SELECTION_REQUEST) {
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
      } else if (type == XCB_SELECTION_NOTIFY) {
        received(*reinterpret_cast<xcb_selection_notify_event_t*>(ev));
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE) {
          received_part();
        } else if (p->state == XCB_PROPERTY_DELETE) {
          send_next_part(p->window, p->atom);
          xcb_flush(conn);
        }
      } else if (type == XCB_DESTROY_NOTIFY) {
        // A requestor that went away mid-transfer.
        const xcb_window_t gone_window = reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window;
        std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == gone_window; });
      } else if (type == XCB_SELECTION_CLEAR) {
        std::lock_guard lock(mu);
        owned = false;
      } else if (type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* s = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
        // Our own taking is no news; losing it is told by SelectionClear.
        if (s->owner != window) {
          std::lock_guard lock(mu);
          ++foreign;
        }
      }
      std::free(ev);
    }
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  }

  // One conversion of the selection to `target`; the answer's type and bytes.
  std::expected<std::pair<xcb_atom_t, std::optional<std::string>>, std::string> convert(
      xcb_atom_t target, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    const std::uint64_t id = ++asked;
    asked_target = target;
    incoming = false;
    xcb_convert_selection(conn, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(conn);
    // The owner is another program: a bounded wait for its answer, and for
    // each part of an answer in parts.
    for (std::uint64_t seen = progress;;) {
      const bool moved = cv.wait_for(lock, wait, [&] { return gone || answered == id || progress != seen; });
      if (gone) return std::unexpected(lost_text());
      if (answered == id) break;
      if (!moved) {
        const bool partly = incoming;
        incoming = false;
        incoming_bytes.clear();
        return std::unexpected("the owner of the CLIPBOARD on the X display " + name +
                               (partly ? " stopped sending its text" : " did not answer"));
      }
      seen = progress;
    }
    return std::pair{answer_type, answer};
  }
};

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clipboard::~Clipboard() = default;

std::expected<std::unique_ptr<Clipboard>, std::string> Clipboard::open(std::string_view name) {
  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  int screen_no = 0;
  impl->conn = xcb_connect(impl->name.c_str(), &screen_no);
  if (xcb_connection_has_error(impl->conn))
    return std::unexpected("cannot open the X display " + impl->name + " for its clipboard");
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected("cannot open the X display " + impl->name + ": it has no such screen");
  const auto* ext = xcb_get_extension_data(impl->conn, &xcb_xfixes_id);
  xcb_xfixes_query_version_reply_t* fv =
      ext && ext->present
          ? xcb_xfixes_query_version_reply(impl->conn, xcb_xfixes_query_version(impl->conn, 5, 0), nullptr)
          : nullptr;
  const bool xfixes = fv != nullptr;
  std::free(fv);
  if (!xfixes) return std::unexpected("the X display " + impl->name + " lacks the XFIXES extension: no clipboard");
  impl->xfixes_event = ext->first_event;
  impl->clipboard = intern(impl->conn, "CLIPBOARD");
  impl->utf8 = intern(impl->conn, "UTF8_STRING");
  impl->targets = intern(impl->conn, "TARGETS");
  impl->png = intern(impl->conn, "image/png");
  impl->text_atom = intern(impl->conn, "TEXT");
  impl->incr = intern(impl->conn, "INCR");
  impl->property = intern(impl->conn, "TAVRIC_CLIPBOARD");
  impl->stop = intern(impl->conn, "TAVRIC_CLIPBOARD_STOP");
  impl->ping = intern(impl->conn, "TAVRIC_CLIPBOARD_PING");
  impl->window = xcb_generate_id(impl->conn);
  // Property changes on our window tell us when a reply in parts has its next part.
  const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(impl->conn, XCB_COPY_FROM_PARENT, impl->window, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
  // No part larger than the server takes in one request.
  const std::size_t max_request = std::size_t{xcb_get_maximum_request_length(impl->conn)} * 4;
  impl->largest_part = std::clamp<std::size_t>(max_request - 1024, 4096, kLargestPart);
  xcb_xfixes_select_selection_input(impl->conn, impl->window, impl->clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // A round trip: the window and the watch exist before anyone relies on them.
  std::free(xcb_get_input_focus_reply(impl->conn, xcb_get_input_focus(impl->conn), nullptr));
  if (xcb_connection_has_error(impl->conn)) return std::unexpected(impl->lost_text());
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(impl)));
}

std::uint64_t Clipboard::foreign_changes() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->gone) impl_->settle(lock);
  return impl_->foreign;
}

bool Clipboard::lost() {
  std::lock_guard lock(impl_->mu);
  return impl_->gone || xcb_connection_has_error(impl_->conn) != 0;
}

std::expected<void, std::string> Clipboard::set_text(std::string text) { return take(std::move(text), false); }

std::expected<void, std::string> Clipboard::set_png(std::string png) { return take(std::move(png), true); }

std::expected<void, std::string> Clipboard::take(std::string bytes, bool image) {
  auto& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.gone) return std::unexpected(m.lost_text());
    m.own_text = std::move(bytes);
    m.own_image = image;
    m.owned = true;
  }
  xcb_set_selection_owner(m.conn, m.window, m.clipboard, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(m.conn, xcb_get_selection_owner(m.conn, m.clipboard), nullptr);
  const bool took = r && r->owner == m.window;
  std::free(r);
  if (!took) {
    std::lock_guard lock(m.mu);
    m.owned = false;
    if (m.gone || xcb_connection_has_error(m.conn)) return std::unexpected(m.lost_text());
    return std::unexpected("the X display " + m.name + " did not give us the CLIPBOARD");
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> Clipboard::text(std::chrono::milliseconds wait) {
  auto& m = *impl_;
  std::lock_guard reading(m.reading);
  {
    std::lock_guard lock(m.mu);
    if (m.gone) return std::unexpected(m.lost_text());
  }
  // The owner as the server has it now: whether the text is ours is its word.
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(m.conn, xcb_get_selection_owner(m.conn, m.clipboard), nullptr);
  if (!r) return std::unexpected(m.lost_text());
  const xcb_window_t owner = r->owner;
  std::free(r);
  if (owner == XCB_WINDOW_NONE) return std::optional<std::string>{};
  if (owner == m.window) {
    std::lock_guard lock(m.mu);
    if (m.own_image) return std::optional<std::string>{};
    return m.own_text;
  }
  for (const xcb_atom_t target : {m.utf8, xcb_atom_t{XCB_ATOM_STRING}}) {
    auto got = m.convert(target, wait);
    if (!got) return std::unexpected(got.error());
    auto& [type, bytes] = *got;
    if (!bytes) continue;  // refused: the next target
    if (type == XCB_ATOM_STRING) return latin1_to_utf8(*bytes);
    return std::move(*bytes);
  }
  return std::optional<std::string>{};
}

}  // namespace platform::x11
