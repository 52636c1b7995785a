/*
 * Drives the dispatcher against the CoreGraphics test doubles and checks both the events it posts
 * and the state it keeps. The fixture gives each test two displays and a clock that moves only
 * when told to. Tests send messages through `run`, read back the posted events, and often clear
 * the event record after their set-up steps so that only the messages under test are counted.
 * Failures of event creation, of permission and of window raising are switched on through the
 * doubles.
 */
#include "host/desktop/input_mac/mac_input_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/event.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::input_mac {
namespace {

namespace cg = platform::mac::coregraphics;
using input::ClientMessage;
using input_dispatch::DispatchOutcome;
using T = cg::EventType;
using namespace std::chrono_literals;

ClientMessage move(double x, double y, double w, double h) {
  return ClientMessage(ClientMessage::PointerMove{x, y, w, h});
}
ClientMessage rel(double dx, double dy) { return ClientMessage(ClientMessage::PointerMoveRel{dx, dy}); }
ClientMessage button(std::uint32_t b, std::uint32_t s) { return ClientMessage(ClientMessage::PointerButton{b, s}); }
ClientMessage key(std::uint32_t c, std::uint32_t s) { return ClientMessage(ClientMessage::Key{c, s}); }
ClientMessage mods(std::uint32_t d) { return ClientMessage(ClientMessage::Mods{d}); }
ClientMessage text(std::string t) { return ClientMessage(ClientMessage::Text{std::move(t)}); }
ClientMessage axis(std::uint32_t a, double v, std::optional<input::PointerPosition> at = std::nullopt) {
  ClientMessage::PointerAxis m;
  m.axis = a;
  m.v = v;
  m.at = at;
  return ClientMessage(m);
}

// The resolved display is always 1; the dispatcher code under test reads just the process and the
// window. Window 0 gives an aim without a window.
control::AimResolution aim_at(std::int32_t pid, std::uint64_t window) {
  return control::AimResolution{.resolved = {control::ResolvedAim::Display{1}}, .owner_pid = pid, .window = window};
}

// Empty means the field was never set on the event, which is a different result from a click state
// of 0.
std::optional<std::int64_t> click_state(const cg::Event& e) {
  auto it = e.fields.find(cg::EventField::MouseClickState);
  return it == e.fields.end() ? std::nullopt : std::optional(it->second);
}

// Some tests call `SetUp` again part-way to get a fresh backend with no click history, held
// buttons or posted events.
class MacInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cg::testing::reset();
    cg::testing::reset_events();
    platform::mac::accessibility::testing::reset();
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 1000, 800}, .main = true});
    cg::testing::add_display({.id = 2, .bounds = {1000, 0, 1920, 1080}});
    now_ = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
    // The lambda holds its own share of the time point instead of `this`, so `advance` changes the
    // time that the backend reads.
    auto clock = now_;
    backend_ = MacInputDispatch::create([clock] { return *clock; });
    ASSERT_TRUE(backend_);
  }
  DispatchOutcome run(const ClientMessage& m) { return backend_->dispatch(m); }
  std::vector<cg::Event> posted() { return cg::testing::posted(); }
  void advance(std::chrono::milliseconds d) { *now_ += d; }

  std::shared_ptr<std::chrono::steady_clock::time_point> now_;
  std::optional<MacInputDispatch> backend_;
};

TEST_F(MacInputTest, StartsOnTheMainDisplay) {
  EXPECT_EQ(backend_->target(), (TargetRect{0, 0, 1000, 800}));
  EXPECT_EQ(backend_->pointer(), (cg::Point{0, 0}));
  EXPECT_TRUE(backend_->trusted());
}

TEST_F(MacInputTest, MovesMapViewerCoordinatesOntoTheTarget) {
  struct Case {
    const char* what;
    ClientMessage m;
    cg::Point at;
  };
  // The target is 1000 by 800. For the first case, 50/100 of 1000 is 500 and 25/100 of 800 is 200.
  // With a width of 0 taken as 1, x = 0.5 also gives 500.
  std::vector<Case> cases;
  cases.push_back({"scaled", move(50, 25, 100, 100), {500, 200}});
  cases.push_back({"zero width divides by one", move(0.5, 10, 0, 100), {500, 80}});
  cases.push_back({"negative height divides by one", move(50, 0.25, 100, -3), {500, 200}});
  cases.push_back({"not clamped", move(200, 0, 100, 100), {2000, 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cg::testing::reset_events();
    ASSERT_EQ(run(c.m), DispatchOutcome::Applied);
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0].type, T::MouseMoved);
    EXPECT_EQ(posted()[0].location, c.at);
    EXPECT_EQ(backend_->pointer(), c.at);
  }
}

TEST_F(MacInputTest, MultiClickNeedsUnder500MsAndUnder5Points) {
  struct Case {
    const char* what;
    std::chrono::milliseconds gap;
    double dx;
    double dy;
    std::int64_t second_clicks;
  };
  // Each limit is tried on both sides. The first case is 4.9 points off on both axes, almost 7
  // along the diagonal, and still counts, because the axes are compared separately.
  const std::vector<Case> cases = {
      {"499 ms, 4.9 pt", 499ms, 4.9, 4.9, 2},
      {"500 ms", 500ms, 0, 0, 1},
      {"5.0 pt across", 100ms, 5.0, 0, 1},
      {"5.0 pt down", 100ms, 0, -5.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh backend per case, or the clicks of one case could continue into the next.
    SetUp();
    // The frame has the size of the display, so viewer coordinates and screen points are the same
    // numbers.
    run(move(100, 100, 1000, 800));
    run(button(272, 1));
    run(button(272, 0));
    advance(c.gap);
    run(move(100 + c.dx, 100 + c.dy, 1000, 800));
    cg::testing::reset_events();
    run(button(272, 1));
    run(button(272, 0));
    const auto e = posted();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, T::LeftMouseDown);
    EXPECT_EQ(click_state(e[0]), c.second_clicks);
    EXPECT_EQ(click_state(e[1]), c.second_clicks);  // the release repeats it
  }
}

TEST_F(MacInputTest, DragsAfterADoubleClickCarryItRelativeDragsDoNot) {
  // Two presses 100 ms apart at the same point make a click count of 2, and the second is left
  // held, so the moves that follow are drags.
  run(button(272, 1));
  run(button(272, 0));
  advance(100ms);
  run(button(272, 1));
  cg::testing::reset_events();
  run(move(10, 10, 1000, 800));
  run(rel(3, 4));
  const auto e = posted();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].type, T::LeftMouseDragged);
  EXPECT_EQ(click_state(e[0]), 2);
  EXPECT_EQ(e[1].type, T::LeftMouseDragged);
  EXPECT_EQ(click_state(e[1]), std::nullopt);
  EXPECT_EQ(e[1].fields.at(cg::EventField::MouseDeltaX), 3);

  // Right drag; a middle button alone moves plainly; right and middle never
  // carry a click state.
  SetUp();
  // The five events are right down, right drag, right up, middle down and a plain move, which is
  // why index 2 goes unchecked and the middle press sits at 3.
  run(button(273, 1));
  run(move(1, 1, 1000, 800));
  run(button(273, 0));
  run(button(274, 1));
  run(move(2, 2, 1000, 800));
  const auto f = posted();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].type, T::RightMouseDown);
  EXPECT_EQ(f[0].button, 1u);
  EXPECT_EQ(click_state(f[0]), std::nullopt);
  EXPECT_EQ(f[1].type, T::RightMouseDragged);
  EXPECT_EQ(f[3].type, T::OtherMouseDown);
  EXPECT_EQ(f[3].button, 2u);
  EXPECT_EQ(f[4].type, T::MouseMoved);
  EXPECT_EQ(backend_->held_buttons(), kHeldMiddle);
}

TEST_F(MacInputTest, ModifierChangesPostOnlyTheKeysThatChanged) {
  ASSERT_EQ(run(mods(0x01)), DispatchOutcome::Applied);
  cg::testing::reset_events();
  // Shift is already down, so going from 0x01 to 0x41 presses just Command.
  ASSERT_EQ(run(mods(0x41)), DispatchOutcome::Applied);
  auto e = posted();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, T::KeyDown);
  EXPECT_EQ(e[0].keycode, 55);
  // The Shift flag 0x20000 plus the Command flag 0x100000: the event already includes the key it
  // presses.
  EXPECT_EQ(e[0].flags, 0x120000u);

  cg::testing::reset_events();
  ASSERT_EQ(run(mods(0)), DispatchOutcome::Applied);
  e = posted();
  ASSERT_EQ(e.size(), 2u);
  // Releases follow the table's order, Shift before Command. The first one therefore still carries
  // the Command flag, and the second carries none.
  EXPECT_EQ(e[0].type, T::KeyUp);
  EXPECT_EQ(e[0].keycode, 56);
  EXPECT_EQ(e[0].flags, 0x100000u);
  EXPECT_EQ(e[1].keycode, 55);
  EXPECT_EQ(e[1].flags, 0u);
  EXPECT_EQ(backend_->flags(), 0u);

  // Key and button events carry the stored flags.
  run(mods(0x04));
  cg::testing::reset_events();
  run(key(30, 1));
  run(button(272, 1));
  EXPECT_EQ(posted()[0].flags, 0x40000u);
  // Evdev key 30 is A, whose macOS key code is 0, so a zero here is a real mapping and not an
  // unset field.
  EXPECT_EQ(posted()[0].keycode, 0);
  EXPECT_EQ(posted()[1].flags, 0x40000u);
}

TEST_F(MacInputTest, UnsupportedMessagesPostNothing) {
  std::vector<ClientMessage> cases;
  cases.push_back(key(42, 1));  // left Shift travels as "mods"
  // Only 0 and 1 are accepted as key states; 2, which evdev uses for autorepeat, is refused.
  cases.push_back(key(30, 2));
  cases.push_back(text(""));
  // Bit 0x02 has no entry in the modifier table, so the whole message is refused instead of the
  // bit being ignored.
  cases.push_back(mods(0x02));
  cases.push_back(button(275, 1));
  cases.push_back(button(272, 2));
  cases.push_back(axis(2, 3));
  // The position has a width of 0, which the finite and positive check rejects.
  cases.push_back(axis(0, 3, input::PointerPosition{1, 1, 0, 10}));
  // A kind of message that no branch handles falls through to the final refusal.
  cases.push_back(ClientMessage(ClientMessage::PointerClick{}));
  for (const auto& m : cases) {
    SCOPED_TRACE(m.kind_name());
    EXPECT_FALSE(backend_->is_supported(m));
    EXPECT_EQ(run(m), DispatchOutcome::Unsupported);
  }
  EXPECT_TRUE(posted().empty());
}

TEST_F(MacInputTest, ScrollsInPixels) {
  ASSERT_EQ(run(axis(0, 0.4, input::PointerPosition{5, 5, 10, 10})), DispatchOutcome::Applied);
  EXPECT_TRUE(posted().empty());  // rounds to nothing at a position
  // The same amount with no position is posted, although it also rounds to 0.
  ASSERT_EQ(run(axis(0, 0.4)), DispatchOutcome::Applied);
  ASSERT_EQ(run(axis(1, -2.5, input::PointerPosition{20, 5, 10, 10})), DispatchOutcome::Applied);
  const auto e = posted();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].wheel_count, 1u);
  EXPECT_EQ(e[0].wheel1, 0);
  EXPECT_EQ(e[1].wheel_count, 2u);
  EXPECT_EQ(e[1].wheel1, 0);
  // The horizontal amount arrives on the second wheel.
  EXPECT_EQ(e[1].wheel2, -3);                       // half away from zero
  EXPECT_EQ(e[1].location, (cg::Point{999, 400}));  // pinned inside the target
  // A scroll at a position sets the event's location but leaves the tracked pointer where it was.
  EXPECT_EQ(backend_->pointer(), (cg::Point{0, 0}));
}

TEST_F(MacInputTest, TargetRectOfZeroWidthIsOnePointWide) {
  ASSERT_EQ(run(ClientMessage(ClientMessage::SetTargetRect{300, 200, 0, 50})), DispatchOutcome::Applied);
  EXPECT_EQ(backend_->target(), (TargetRect{300, 200, 1, 50}));
  run(rel(40, 10));
  // From (0, 0) the move asks for (40, 10). The new rectangle allows x = 300 only and y from 200
  // to 249, so both go to its near edge.
  EXPECT_EQ(backend_->pointer().x, 300);
  EXPECT_EQ(backend_->pointer().y, 200);  // both pinned into the new rectangle

  ASSERT_EQ(run(ClientMessage(ClientMessage::SetDisplay{2})), DispatchOutcome::Applied);
  EXPECT_EQ(backend_->target(), (TargetRect{1000, 0, 1920, 1080}));
  // A display that does not exist has no bounds: relative moves pin to its origin.
  ASSERT_EQ(run(ClientMessage(ClientMessage::SetDisplay{9})), DispatchOutcome::Applied);
  // With an empty rectangle the upper bound is -1, below the lower bound of 0, and `pin` then
  // returns the lower one.
  EXPECT_EQ(run(rel(5, 5)), DispatchOutcome::Applied);
  EXPECT_EQ(backend_->pointer(), (cg::Point{0, 0}));
}

TEST_F(MacInputTest, LongTextIsTypedInPairsOfAtMostTwentyUnits) {
  // 19 ASCII letters then an emoji (a surrogate pair) then more: the pair
  // must not be split across events.
  const std::string t = std::string(19, 'a') + "\xF0\x9F\x98\x80" + std::string(25, 'b');
  ASSERT_EQ(run(text(t)), DispatchOutcome::Applied);
  const auto e = posted();
  // 46 units make three runs: the 19 letters, because a 20th unit would be half of the emoji; then
  // the pair with 18 letters; then the last 7. Each run is a key down and a key up.
  ASSERT_EQ(e.size(), 6u);
  std::u16string typed;
  for (std::size_t i = 0; i < e.size(); i += 2) {
    EXPECT_EQ(e[i].type, T::KeyDown);
    EXPECT_EQ(e[i + 1].type, T::KeyUp);
    EXPECT_EQ(e[i].unicode, e[i + 1].unicode);
    EXPECT_LE(e[i].unicode.size(), cg::kUnicodeStringLimit);
    // Typed text doesn't carry the stored modifier flags.
    EXPECT_EQ(e[i].flags, 0u);
    typed += e[i].unicode;
  }
  EXPECT_EQ(e[0].unicode.size(), 19u);
  // Joining the key-down strings gives back the whole text, so nothing was lost or doubled at the
  // run edges.
  EXPECT_EQ(typed, std::u16string(19, u'a') + u"\U0001F600" + std::u16string(25, u'b'));
}

TEST_F(MacInputTest, ANullEventLeavesTheStateUntouched) {
  // Gives every field a value other than its starting one, so that a handler which resets or
  // overwrites it shows up below.
  run(mods(0x01));
  run(move(10, 10, 1000, 800));
  run(button(272, 1));
  const auto pointer = backend_->pointer();
  const auto flags = backend_->flags();
  const auto clicks = backend_->click_count();
  cg::testing::reset_events();
  cg::testing::set_creation_fails(true);
  std::vector<ClientMessage> cases;
  cases.push_back(move(500, 500, 1000, 800));
  cases.push_back(rel(10, 10));
  cases.push_back(button(272, 0));
  // A second left press within the time limit would raise the click count if it were stored before
  // the event exists.
  cases.push_back(button(272, 1));
  cases.push_back(mods(0x48));
  cases.push_back(key(30, 1));
  cases.push_back(text("hello"));
  cases.push_back(axis(0, 3));
  for (const auto& m : cases) EXPECT_EQ(run(m), DispatchOutcome::Failed) << m.kind_name();
  cg::testing::set_creation_fails(false);
  // "mods" and "text" make every event first: a failure part-way posts none.
  cg::testing::fail_creations(1, 1);
  // Going from 0x01 to 0x4C takes four events: a release of Shift and presses of Control,
  // Alternate and Command.
  EXPECT_EQ(run(mods(0x4C)), DispatchOutcome::Failed);
  cg::testing::fail_creations(1, 3);
  // 30 letters make runs of 20 and 10, so four events are needed before the first may be posted.
  EXPECT_EQ(run(text(std::string(30, 'x'))), DispatchOutcome::Failed);
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(backend_->pointer(), pointer);
  EXPECT_EQ(backend_->flags(), flags);
  EXPECT_EQ(backend_->applied_mods(), 0x01);
  EXPECT_EQ(backend_->click_count(), clicks);
  // The failed release must leave the left button marked as held, since no release was posted.
  EXPECT_EQ(backend_->held_buttons(), kHeldLeft);
}

TEST_F(MacInputTest, WithoutTrustEverySupportedMessageFails) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  cg::testing::set_accessibility_trusted(false);
  // Made after trust is withdrawn, and with no clock given, so it uses the default one.
  auto untrusted = MacInputDispatch::create();
  ASSERT_TRUE(untrusted);
  cg::testing::set_accessibility_trusted(true);  // granted later: not seen
  EXPECT_EQ(untrusted->dispatch(move(1, 1, 2, 2)), DispatchOutcome::Failed);
  // Unsupported messages keep their own answer, because support is checked before trust.
  EXPECT_EQ(untrusted->dispatch(key(42, 1)), DispatchOutcome::Unsupported);
  const auto aim = aim_at(0, 0);
  // A scroll with a position doesn't pass through `dispatch`, so its own trust check is tried
  // separately.
  EXPECT_EQ(untrusted->dispatch_with_target(axis(0, 3, input::PointerPosition{1, 1, 2, 2}), aim),
            DispatchOutcome::Failed);
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(log->count("input: Accessibility permission NOT granted"), 1u);
  platform::log::testing::reset_global();

  // Without an event source there is no backend at all, unlike missing permission, which still
  // yields one.
  cg::testing::set_source_creation_fails(true);
  EXPECT_FALSE(MacInputDispatch::create());
}

TEST_F(MacInputTest, AimedScrollRaisesACoveredWindowOnce) {
  const auto w = cg::testing::add_window({.owner_pid = 42, .bounds = {0, 0, 1000, 800}});
  cg::testing::add_window({.owner_pid = 43, .bounds = {0, 0, 500, 800}});  // in front, covers the left half
  const auto aim = aim_at(42, w);
  const auto raises = input_dispatch::RAISE_CALLS.load();
  // The point maps to (100, 80), in the left half that the other window covers.
  EXPECT_EQ(backend_->dispatch_with_target(axis(0, 2, input::PointerPosition{1, 1, 10, 10}), aim),
            DispatchOutcome::Applied);
  EXPECT_EQ(input_dispatch::RAISE_CALLS.load(), raises + 1);
  EXPECT_EQ(cg::testing::windows().front().id, w);
  // Uncovered now: no further raise.
  EXPECT_EQ(backend_->dispatch_with_target(axis(0, 2, input::PointerPosition{1, 1, 10, 10}), aim),
            DispatchOutcome::Applied);
  EXPECT_EQ(input_dispatch::RAISE_CALLS.load(), raises + 1);
  EXPECT_EQ(posted().size(), 2u);

  cg::testing::set_ax_actions_fail(true);
  // Covers the target again, so this scroll needs a raise, and the raise now fails.
  cg::testing::add_window({.owner_pid = 43, .bounds = {0, 0, 500, 800}});
  EXPECT_EQ(backend_->dispatch_with_target(axis(0, 2, input::PointerPosition{1, 1, 10, 10}), aim),
            DispatchOutcome::Failed);
  // Still the two earlier events: the failed scroll was dropped, not sent to the window in front.
  EXPECT_EQ(posted().size(), 2u);
}

TEST_F(MacInputTest, ChunksNeverSplitASurrogatePair) {
  // The literal is split before "c" because c is a hex digit and would otherwise be read as part
  // of the \x80 escape.
  const auto chunks = utf16_chunks(
      "ab\xF0\x9F\x98\x80"
      "c",
      3);
  ASSERT_EQ(chunks.size(), 2u);
  // The limit of 3 would end this run on the first half of the emoji, so it stops after two units;
  // the pair and the c then fill the next run exactly.
  EXPECT_EQ(chunks[0], u"ab");
  EXPECT_EQ(chunks[1], u"\U0001F600c");
  // C3 A9 decodes to one unit, and the stray FF becomes U+FFFD.
  EXPECT_EQ(utf16_chunks("caf\xC3\xA9\xFF", 20), std::vector<std::u16string>{u"caf\u00E9\uFFFD"});
}

}  // namespace
}  // namespace tavric_host::input_mac
