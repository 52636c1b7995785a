/*
 * Turns decoded viewer messages into CoreGraphics mouse, scroll and keyboard events. A message is
 * first checked for support, then for trust, and then goes to one handler by kind. Each posting
 * handler creates its events, fills them in, posts them and only then stores new state, so an
 * early return leaves the fields untouched. The handlers meet in that state: the stored modifier
 * flags go onto key and button events, the held buttons choose the type of a move, and the target
 * rectangle places moves and scrolls. Raising, reaching and resizing windows goes through separate
 * helpers that act on an aim's owner process and window number.
 */
#include "host/desktop/input_mac/mac_input_dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/capture/window_query/window_query.h"
#include "host/desktop/window_reach/window_reach.h"
#include "host/desktop/window_resize/window_resize.h"
#include "host/media/chain_api/chain_port.h"
#include "host/viewer_control/input/accessibility.h"
#include "host/viewer_control/input/evdev_keys.h"
#include "platform/log/log.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::input_mac {
namespace {

namespace cg = platform::mac::coregraphics;
using input::ClientMessage;
using input_dispatch::DispatchOutcome;

constexpr const char* kTarget = "tavric_host::input_mac";

// The viewer sends Linux evdev button codes, while CoreGraphics numbers the same buttons 0, 1 and
// 2; `pointer_button` translates between them.
constexpr std::uint32_t kLeft = 272;
constexpr std::uint32_t kRight = 273;
constexpr std::uint32_t kMiddle = 274;
// The union of the bits in `kModifiers`. Change both together: a bit allowed here but absent from
// the table would be accepted and stored in `applied_mods_` without any key event.
constexpr std::uint32_t kModsMask = 0x01 | 0x04 | 0x08 | 0x40;

// Ties one bit of the viewer's modifier mask to the macOS virtual key that is pressed for it and
// the event flag it sets while down.
struct Modifier {
  std::uint8_t bit;
  std::uint16_t key;
  std::uint64_t flag;
};
// Table order is posting order in `mods`, so when several modifiers change at once Shift goes
// first and Command last.
constexpr std::array<Modifier, 4> kModifiers = {{
    {0x01, 56, cg::kFlagShift},
    {0x04, 59, cg::kFlagControl},
    {0x08, 58, cg::kFlagAlternate},
    {0x40, 55, cg::kFlagCommand},
}};

// Compared with a gap already cut down to whole milliseconds, so 499.9 ms still counts as 499 and
// continues the click, while 500 ms does not.
constexpr std::chrono::milliseconds kMultiClickMs{499};
// Exclusive, and tested on each axis by itself: 4.9 points off both ways still continues a
// multi-click, 5.0 on one axis does not.
constexpr double kMultiClickDistance = 5.0;

// Half away from zero, saturating; NaN counts as 0.
template <typename I>
I round_saturating(double v) {
  // Casting a NaN or an out-of-range double to an integer is undefined behaviour, so both are
  // dealt with before the final cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // For a 64-bit type the maximum rounds up to 2^63 when made a double, one more than fits; `>=`
  // keeps that value from reaching the cast.
  if (r >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

// Pins into [lo, hi]; an empty range (a rectangle under one point) pins to lo.
double pin(double v, double lo, double hi) {
  // `std::clamp` requires lo <= hi. A rectangle of width 0 at x = 0 gives hi = -1, and the result
  // is then 0. Written as a negation, the test also catches a NaN bound.
  if (!(hi >= lo)) return lo;
  return std::clamp(v, lo, hi);
}

// Window number 0 stands for an aim without a window.
bool has_window(const control::AimResolution& aim) { return aim.window != 0; }

// The counter goes up before the range check, so it counts attempts and not successes. A number
// above 32 bits is refused, since narrowing it could name some other window.
bool raise_window(const control::AimResolution& aim) {
  input_dispatch::RAISE_CALLS.fetch_add(1, std::memory_order_relaxed);
  if (aim.window > std::numeric_limits<std::uint32_t>::max()) return false;
  return window_query::raise_window(aim.owner_pid, static_cast<std::uint32_t>(aim.window));
}

// Adapts the macOS reach helper to the interface that `AimResolution::make_reachable` calls back
// into. The reason for a failure is logged here because the interface can only return an empty
// optional.
class Reach final : public control::WindowReach {
 public:
  std::optional<control::GlobalRect> bring_on_screen(std::int32_t owner_pid, std::uint64_t window) override {
    const auto r = window_reach::mac(owner_pid, window);
    if (!r) {
      TAVRIC_INFO(kTarget, "input: window reach failed", {"reason", r.error()});
      return std::nullopt;
    }
    return control::GlobalRect{r->x, r->y, r->width, r->height};
  }
};

// The sizes are divisors in `post_scroll`, so zero and negative ones are refused along with
// infinities and NaN.
bool finite_position(const input::PointerPosition& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.w) && std::isfinite(p.h) && p.w > 0 && p.h > 0;
}

// Decodes by lead byte. A byte that starts no complete sequence becomes one U+FFFD and the scan
// moves on by one byte, so the text after it is still decoded. A complete sequence with a
// forbidden value becomes a single U+FFFD for its whole length.
std::u16string utf16_of(std::string_view utf8) {
  std::u16string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  // Checks the bound before reading, so a sequence cut off at the end of the text is treated as
  // invalid instead of being read past the end.
  const auto cont = [&](std::size_t k) { return k < utf8.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < utf8.size()) {
    const unsigned char c = byte(i);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      len = 3;
      // Drops overlong forms and encoded surrogates. A lone surrogate let through here would upset
      // the pair check in `utf16_chunks`.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair. U+1F600 less 0x10000 is 0xF600; its top ten bits
      // are 0x3D and its low ten 0x200, giving D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::vector<std::u16string> utf16_chunks(std::string_view utf8, std::size_t limit) {
  const std::u16string all = utf16_of(utf8);
  std::vector<std::u16string> out;
  // With a limit of 1, a run holding just a high surrogate would shrink to 0 units and the loop
  // would never advance.
  limit = std::max<std::size_t>(limit, 2);
  std::size_t i = 0;
  while (i < all.size()) {
    std::size_t n = std::min(limit, all.size() - i);
    // Never end a run on a high surrogate whose low half follows.
    if (n < all.size() - i && all[i + n - 1] >= 0xD800 && all[i + n - 1] <= 0xDBFF) --n;
    out.push_back(all.substr(i, n));
    i += n;
  }
  return out;
}

// The pointer is taken to be at the rectangle's origin until the first move. The last press
// position has no effect until `last_left_press_` holds a time.
MacInputDispatch::MacInputDispatch(cg::EventSource source, Clock clock, bool trusted, TargetRect rect,
                                   std::shared_ptr<chain_api::ChainDirectory> chains)
    : source_(source),
      clock_(std::move(clock)),
      chains_(std::move(chains)),
      trusted_(trusted),
      rect_(rect),
      pointer_{rect.x, rect.y},
      last_left_press_at_{rect.x, rect.y} {}

std::optional<MacInputDispatch> MacInputDispatch::create(Clock clock,
                                                         std::shared_ptr<chain_api::ChainDirectory> chains) {
  auto source = cg::event_source_create_hid_system_state();
  if (!source) {
    TAVRIC_ERROR(kTarget, "input: CGEventSource creation failed");
    return std::nullopt;
  }
  const bool trusted = input::has_accessibility();
  if (!trusted) {
    TAVRIC_WARN(kTarget,
                "input: Accessibility permission NOT granted — injected events will be refused. Grant it to the app "
                "running this host in System Settings → Privacy & Security → Accessibility, then restart.");
  }
  // An empty `Clock` would throw when called, so the steady clock stands in for it. Tests pass
  // their own to control click timing.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  const cg::Rect main = cg::display_bounds(cg::main_display_id());
  TAVRIC_INFO(kTarget, "input injector ready");
  return MacInputDispatch(*source, std::move(clock), trusted, {main.x, main.y, main.width, main.height},
                          std::move(chains));
}

// Holds the preconditions the handlers lean on: `pointer_button` treats any button other than left
// and right as the middle one, and `mods` narrows its mask to eight bits. Loosen a check here only
// together with its handler.
bool MacInputDispatch::is_supported(const ClientMessage& message) {
  if (message.is<ClientMessage::PointerMove>() || message.is<ClientMessage::PointerMoveRel>() ||
      message.is<ClientMessage::SetDisplay>() || message.is<ClientMessage::SetTargetRect>()) {
    return true;
  }
  if (const auto* b = message.get_if<ClientMessage::PointerButton>()) {
    return b->s <= 1 && (b->b == kLeft || b->b == kRight || b->b == kMiddle);
  }
  if (const auto* a = message.get_if<ClientMessage::PointerAxis>()) {
    // A scroll without a position is fine; one with a position must have a usable frame.
    return a->axis <= 1 && (!a->at || finite_position(*a->at));
  }
  if (const auto* k = message.get_if<ClientMessage::Key>()) {
    // Keys with no macOS key code in the mapping are refused here.
    return k->s <= 1 && input::evdev_to_cgkeycode(k->c).has_value();
  }
  if (const auto* m = message.get_if<ClientMessage::Mods>()) return (m->d & ~kModsMask) == 0;
  if (const auto* t = message.get_if<ClientMessage::Text>()) return !t->text.empty();
  return false;
}

DispatchOutcome MacInputDispatch::dispatch(const ClientMessage& message) {
  // Support is tested before trust, so an unknown message answers `Unsupported` even when
  // permission is missing.
  if (!is_supported(message)) return DispatchOutcome::Unsupported;
  if (!trusted_) return DispatchOutcome::Failed;
  if (const auto* m = message.get_if<ClientMessage::PointerMove>()) return pointer_move(*m);
  if (const auto* m = message.get_if<ClientMessage::PointerMoveRel>()) return pointer_move_rel(*m);
  if (const auto* m = message.get_if<ClientMessage::PointerButton>()) return pointer_button(*m);
  if (const auto* m = message.get_if<ClientMessage::PointerAxis>())
    return post_scroll(m->axis != 0, m->at, nullptr, m->v);
  if (const auto* m = message.get_if<ClientMessage::Key>()) return key(*m);
  if (const auto* m = message.get_if<ClientMessage::Mods>()) return mods(*m);
  if (const auto* m = message.get_if<ClientMessage::Text>()) return text(*m);
  if (const auto* m = message.get_if<ClientMessage::SetDisplay>()) return set_display(*m);
  if (const auto* m = message.get_if<ClientMessage::SetTargetRect>()) return set_target_rect(*m);
  return DispatchOutcome::Unsupported;
}

// The aim matters only to a scroll with a position, because that is the one event which may need a
// covered window raised first. Everything else takes the plain path, which makes the same support
// and trust checks.
DispatchOutcome MacInputDispatch::dispatch_with_target(const ClientMessage& message,
                                                       const control::AimResolution& aim) {
  const auto* a = message.get_if<ClientMessage::PointerAxis>();
  if (a == nullptr || !a->at) return dispatch(message);
  if (!is_supported(message)) return DispatchOutcome::Unsupported;
  if (!trusted_) return DispatchOutcome::Failed;
  return post_scroll(a->axis != 0, a->at, &aim, a->v);
}

DispatchOutcome MacInputDispatch::dispatch_gnome_window(const ClientMessage&) { return DispatchOutcome::Unsupported; }

input_dispatch::ResizeResult MacInputDispatch::resize_gnome_window(std::uint64_t, std::uint32_t, std::uint32_t) {
  return std::unexpected(std::string("unsupported"));
}

DispatchOutcome MacInputDispatch::raise(const control::AimResolution& aim) {
  // An aim at no window has nothing to raise, which counts as success.
  if (!has_window(aim)) return DispatchOutcome::Applied;
  return raise_window(aim) ? DispatchOutcome::Applied : DispatchOutcome::Failed;
}

DispatchOutcome MacInputDispatch::make_reachable(control::AimResolution& aim) {
  // The adapter lives only for this call. The aim is passed by non-const reference, so the call
  // may update it.
  Reach reach;
  return aim.make_reachable(reach) ? DispatchOutcome::Applied : DispatchOutcome::Failed;
}

input_dispatch::ResizeResult MacInputDispatch::resize(const control::AimResolution& aim, std::uint32_t width,
                                                      std::uint32_t height) {
  if (!has_window(aim)) return std::unexpected(std::string("unsupported"));
  const auto r = window_resize::mac(aim.owner_pid, aim.window, width, height);
  // The error is copied into a string of its own for the caller.
  if (!r) return std::unexpected(std::string(r.error()));
  return *r;
}

void MacInputDispatch::note_window_resize(const control::AimResolution& aim, std::uint32_t sid, std::uint32_t width,
                                          std::uint32_t height) {
  if (!has_window(aim) || aim.window > std::numeric_limits<std::uint32_t>::max()) return;
  // Does nothing without a chain directory or when no chain is found for this stream.
  if (auto chain = chains_ ? chains_->find(sid) : nullptr) {
    chain->note_window_resize(static_cast<std::uint32_t>(aim.window), {width, height});
  }
}

// Left wins when both left and right are held. A held middle button alone still gives a plain
// move.
cg::EventType MacInputDispatch::move_type() const noexcept {
  if ((held_ & kHeldLeft) != 0) return cg::EventType::LeftMouseDragged;
  if ((held_ & kHeldRight) != 0) return cg::EventType::RightMouseDragged;
  return cg::EventType::MouseMoved;
}

// Scales from the viewer's frame to the target: x = 50 in a frame 100 wide over a 1000 point
// target lands 500 points in. The result isn't pinned, so a point outside the frame lands outside
// the target.
DispatchOutcome MacInputDispatch::pointer_move(const ClientMessage::PointerMove& m) {
  // A zero or negative size would divide by zero or mirror the axis, so it counts as 1.
  const double w = m.w > 0 ? m.w : 1.0;
  const double h = m.h > 0 ? m.h : 1.0;
  const cg::Point at{rect_.x + m.x / w * rect_.width, rect_.y + m.y / h * rect_.height};
  const auto type = move_type();
  auto e = cg::event_create_mouse_event(source_, type, at, 0);
  if (!e) return DispatchOutcome::Failed;
  // Keeps a drag that follows a double click marked as such, as when selecting text by words.
  // Single-click drags carry no click state.
  if (type == cg::EventType::LeftMouseDragged && click_count_ >= 2) {
    cg::event_set_integer_value_field(*e, cg::EventField::MouseClickState, click_count_);
  }
  cg::event_post_hid(*e);
  pointer_ = at;
  return DispatchOutcome::Applied;
}

// Adds the movement to the last known pointer and keeps the sum inside the target. The far edge is
// size minus one: a display 1000 wide at 0 allows x from 0 to 999.
DispatchOutcome MacInputDispatch::pointer_move_rel(const ClientMessage::PointerMoveRel& m) {
  const cg::Point at{pin(pointer_.x + m.dx, rect_.x, rect_.x + rect_.width - 1),
                     pin(pointer_.y + m.dy, rect_.y, rect_.y + rect_.height - 1)};
  auto e = cg::event_create_mouse_event(source_, move_type(), at, 0);
  if (!e) return DispatchOutcome::Failed;
  // The deltas carry the requested movement, not the pinned one, so a program reading them still
  // sees motion when the pointer is stopped at an edge.
  cg::event_set_integer_value_field(*e, cg::EventField::MouseDeltaX, round_saturating<std::int64_t>(m.dx));
  cg::event_set_integer_value_field(*e, cg::EventField::MouseDeltaY, round_saturating<std::int64_t>(m.dy));
  cg::event_post_hid(*e);
  pointer_ = at;
  return DispatchOutcome::Applied;
}

DispatchOutcome MacInputDispatch::pointer_button(const ClientMessage::PointerButton& m) {
  const bool press = m.s != 0;
  cg::EventType type{};
  std::uint32_t button = 0;
  std::uint32_t bit = 0;
  switch (m.b) {
    case kLeft:
      type = press ? cg::EventType::LeftMouseDown : cg::EventType::LeftMouseUp;
      bit = kHeldLeft;
      break;
    case kRight:
      type = press ? cg::EventType::RightMouseDown : cg::EventType::RightMouseUp;
      button = 1;
      bit = kHeldRight;
      break;
    default:
      type = press ? cg::EventType::OtherMouseDown : cg::EventType::OtherMouseUp;
      button = 2;
      bit = kHeldMiddle;
      break;
  }
  std::int64_t clicks = 0;
  std::optional<std::chrono::steady_clock::time_point> press_time;
  if (m.b == kLeft && press) {
    const auto now = clock_();
    bool continues = false;
    // A press continues the run only if it is near the previous left press in both time and place.
    // A negative gap, from a clock that went back, starts a new run.
    if (last_left_press_) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_left_press_);
      continues = since >= std::chrono::milliseconds(0) && since <= kMultiClickMs &&
                  std::fabs(pointer_.x - last_left_press_at_.x) < kMultiClickDistance &&
                  std::fabs(pointer_.y - last_left_press_at_.y) < kMultiClickDistance;
    }
    clicks = continues ? click_count_ + 1 : 1;
    press_time = now;
  } else if (m.b == kLeft) {
    // The release repeats the count of its press, so the down and up of a double click both say 2.
    clicks = click_count_;
  }
  auto e = cg::event_create_mouse_event(source_, type, pointer_, button);
  if (!e) return DispatchOutcome::Failed;
  cg::event_set_flags(*e, flags_);
  if (clicks >= 1) cg::event_set_integer_value_field(*e, cg::EventField::MouseClickState, clicks);
  cg::event_post_hid(*e);
  // Click history is stored only after posting; a press that couldn't be created doesn't count
  // towards a multi-click.
  if (press_time) {
    click_count_ = clicks;
    last_left_press_ = press_time;
    last_left_press_at_ = pointer_;
  }
  held_ = press ? (held_ | bit) : (held_ & ~bit);
  return DispatchOutcome::Applied;
}

// Rounds to whole pixels and posts one event. It never moves `pointer_`, so later relative moves
// and clicks still start from the last pointer move.
DispatchOutcome MacInputDispatch::post_scroll(bool horizontal, const std::optional<input::PointerPosition>& position,
                                              const control::AimResolution* aim, double value) {
  const std::int32_t v = round_saturating<std::int32_t>(value);
  // A zero scroll at a position stops here, before it could raise a window. Without a position the
  // zero event is still posted.
  if (v == 0 && position) return DispatchOutcome::Applied;
  // The horizontal amount belongs to the second wheel, so that event declares two wheels and
  // leaves the first at 0.
  auto e = horizontal ? cg::event_create_scroll_wheel_event(source_, 2, 0, v)
                      : cg::event_create_scroll_wheel_event(source_, 1, v, 0);
  if (!e) return DispatchOutcome::Failed;
  if (position) {
    const double px = position->w > 0 ? std::clamp(position->x / position->w, 0.0, 1.0) : 0.0;
    const double py = position->h > 0 ? std::clamp(position->y / position->h, 0.0, 1.0) : 0.0;
    // The fraction is clamped to 0..1 and the offset to size minus one. With x at 20 in a frame of
    // 10, the fraction is 1 and 1000 points become 999, still inside the target.
    const cg::Point at{rect_.x + std::min(rect_.width * px, std::max(rect_.width - 1, 0.0)),
                       rect_.y + std::min(rect_.height * py, std::max(rect_.height - 1, 0.0))};
    if (aim != nullptr && has_window(*aim) && aim->window <= std::numeric_limits<std::uint32_t>::max()) {
      const auto window = static_cast<std::uint32_t>(aim->window);
      // Raises only when something covers the point, then looks again, since a raise that reports
      // success may still leave it covered. Failing here keeps the scroll from going to the window
      // on top.
      if (!window_query::window_uncovered_at(window, at.x, at.y)) {
        if (!raise_window(*aim) || !window_query::window_uncovered_at(window, at.x, at.y)) {
          return DispatchOutcome::Failed;
        }
      }
    }
    cg::event_set_location(*e, at);
  }
  cg::event_post_hid(*e);
  return DispatchOutcome::Applied;
}

DispatchOutcome MacInputDispatch::key(const ClientMessage::Key& m) {
  const auto code = input::evdev_to_cgkeycode(m.c);
  if (!code) return DispatchOutcome::Unsupported;
  auto e = cg::event_create_keyboard_event(source_, *code, m.s != 0);
  if (!e) return DispatchOutcome::Failed;
  cg::event_set_flags(*e, flags_);
  cg::event_post_hid(*e);
  return DispatchOutcome::Applied;
}

DispatchOutcome MacInputDispatch::mods(const ClientMessage::Mods& m) {
  std::vector<cg::EventRef> events;
  // Starts from the stored flags and changes with each key, so every event shows the modifiers as
  // they are just after that key.
  std::uint64_t running = flags_;
  for (const auto& mod : kModifiers) {
    const bool was = (applied_mods_ & mod.bit) != 0;
    const bool now = (m.d & mod.bit) != 0;
    if (was == now) continue;
    auto e = cg::event_create_keyboard_event(source_, mod.key, now);
    if (!e) return DispatchOutcome::Failed;  // nothing posted yet
    running = now ? (running | mod.flag) : (running & ~mod.flag);
    cg::event_set_flags(*e, running);
    events.push_back(std::move(e));
  }
  for (const auto& e : events) cg::event_post_hid(*e);
  // Rebuilds the flags from the whole mask, which keeps `flags_` and `applied_mods_` describing
  // the same set of modifiers.
  std::uint64_t flags = 0;
  for (const auto& mod : kModifiers) {
    if ((m.d & mod.bit) != 0) flags |= mod.flag;
  }
  flags_ = flags;
  applied_mods_ = static_cast<std::uint8_t>(m.d);
  return DispatchOutcome::Applied;
}

DispatchOutcome MacInputDispatch::text(const ClientMessage::Text& m) {
  // Every pair is made before any is posted, so a failure types nothing.
  std::vector<cg::EventRef> events;
  for (const auto& chunk : utf16_chunks(m.text, cg::kUnicodeStringLimit)) {
    // The key code is just a carrier; the attached string is what gets typed. Both halves of the
    // pair carry the same string.
    auto down = cg::event_create_keyboard_event(source_, 0, true);
    if (!down) return DispatchOutcome::Failed;
    auto up = cg::event_create_keyboard_event(source_, 0, false);
    if (!up) return DispatchOutcome::Failed;
    cg::event_keyboard_set_unicode_string(*down, chunk);
    cg::event_keyboard_set_unicode_string(*up, chunk);
    events.push_back(std::move(down));
    events.push_back(std::move(up));
  }
  for (const auto& e : events) cg::event_post_hid(*e);
  return DispatchOutcome::Applied;
}

DispatchOutcome MacInputDispatch::set_display(const ClientMessage::SetDisplay& m) {
  // A display without bounds leaves an empty rectangle, and relative moves then pin to its origin.
  // `pointer_` isn't touched; the next move brings it into the new target.
  const cg::Rect b = cg::display_bounds(m.id);
  rect_ = {b.x, b.y, b.width, b.height};
  TAVRIC_INFO(kTarget, "input: target display set", {"id", m.id}, {"w", b.width}, {"h", b.height});
  return DispatchOutcome::Applied;
}

DispatchOutcome MacInputDispatch::set_target_rect(const ClientMessage::SetTargetRect& m) {
  // Sizes are at least 1, so a zero-width rectangle pins relative moves to a single column.
  rect_ = {m.x, m.y, std::max(m.w, 1.0), std::max(m.h, 1.0)};
  TAVRIC_INFO(kTarget, "input: target rect set (window capture)", {"x", m.x}, {"y", m.y}, {"w", m.w}, {"h", m.h});
  return DispatchOutcome::Applied;
}

}  // namespace tavric_host::input_mac
