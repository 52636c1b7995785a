// Drives decoded viewer messages through the reference dispatcher into the
// macOS backend, with platform failures injected at random, and checks after
// every step that the held-input ledger holds exactly the presses that were
// posted and not released (read back from the recorded CoreGraphics events).
// The fuzz target and a seeded test share it.
//
//   LedgerHarness h;
//   while (more) if (auto fault = h.step(next_bytes)) report(*fault);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/desktop/input_dispatch/dispatch.h"
#include "host/desktop/input_mac/mac_input_dispatch.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/input/evdev_keys.h"
#include "platform/mac/coregraphics/event.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::input_mac::testing {

class LedgerHarness {
 public:
  static constexpr std::size_t kStepBytes = 6;

  LedgerHarness() {
    namespace cg = platform::mac::coregraphics;
    cg::testing::reset();
    cg::testing::reset_events();
    cg::testing::add_display({.id = 1, .bounds = {0, 0, 1440, 900}, .main = true});
    stream_mgr::testing::reset();
    stream_mgr::StreamDesc d;
    d.source = stream_mgr::SourceSel::display(1);
    d.sid = stream_mgr::StreamId(1);
    d.state = stream_mgr::StreamState::active();
    d.confirm_gen = 1;
    stream_mgr::testing::insert_row(d);
    backend_ = MacInputDispatch::create([this] { return now_; });
    for (std::uint32_t code = 1; code <= input::kEvdevTableSize; ++code) {
      if (auto k = input::evdev_to_cgkeycode(code)) evdev_of_[*k] = code;
    }
  }

  // One step from `kStepBytes` bytes; a description of the broken invariant,
  // or none.
  std::optional<std::string> step(std::span<const std::uint8_t> b) {
    namespace cg = platform::mac::coregraphics;
    now_ += std::chrono::milliseconds(b[5] * 4);
    if ((b[0] & 0x80) != 0) cg::testing::fail_creations(1 + (b[0] & 0x01), b[1] % 4);
    input_dispatch::DispatchContext ctx{
        .backend = *backend_, .ledger = ledger_, .authority = authority_, .state = state_, .now = [this] {
          return now_;
        }};
    const std::uint64_t epoch = authority_.epoch();
    switch ((b[0] >> 4) & 0x7) {
      case 0:
      case 1:
      case 2:
        input_dispatch::dispatch_item(input::InjectorItem{input::InjectorItem::Input{message(b), epoch}}, ctx);
        break;
      case 3:
      case 4: {
        std::vector<input::ClientMessage> ops;
        ops.push_back(message(b));
        ops.push_back(message(b.subspan(1)));
        input_dispatch::dispatch_item(
            input::InjectorItem{input::RoutedPointerBatch{std::move(ops), 1, 1, (b[2] & 1) != 0, epoch}}, ctx);
        break;
      }
      case 5: input_dispatch::dispatch_item(input::InjectorItem{input::InjectorItem::ReleaseAll{epoch}}, ctx); break;
      default:  // stale input must post nothing
        input_dispatch::dispatch_item(input::InjectorItem{input::InjectorItem::Input{message(b), epoch + 1}}, ctx);
        break;
    }
    cg::testing::fail_creations(0);
    return check();
  }

 private:
  input::ClientMessage message(std::span<const std::uint8_t> b) {
    using M = input::ClientMessage;
    const double x = b[2] * 4.0;
    const double y = b[3] * 4.0;
    switch (b[1] % 9) {
      case 0: return M(M::PointerMove{x, y, 1024, 1024});
      case 1: return M(M::PointerMoveRel{static_cast<double>(static_cast<std::int8_t>(b[2])), 3});
      case 2:
      case 3: return M(M::PointerButton{272u + b[2] % 4u, static_cast<std::uint32_t>(b[3] % 2)});
      case 4:
      case 5: return M(M::Key{static_cast<std::uint32_t>(b[2] % 120), static_cast<std::uint32_t>(b[3] % 3)});
      case 6: return M(M::Mods{static_cast<std::uint32_t>(b[2] & 0x4D)});
      case 7: return M(M::Text{std::string(b[2] % 24, 'x')});
      default: {
        M::PointerAxis a;
        a.axis = b[2] % 2;
        a.v = static_cast<std::int8_t>(b[3]) / 3.0;
        return M(a);
      }
    }
  }

  // What the recorded events say is down.
  std::optional<std::string> check() {
    namespace cg = platform::mac::coregraphics;
    const auto events = cg::testing::posted();
    for (std::size_t i = seen_; i < events.size(); ++i) {
      const auto& e = events[i];
      switch (e.type) {
        case cg::EventType::LeftMouseDown: buttons_.insert(272); break;
        case cg::EventType::RightMouseDown: buttons_.insert(273); break;
        case cg::EventType::OtherMouseDown: buttons_.insert(274); break;
        case cg::EventType::LeftMouseUp: buttons_.erase(272); break;
        case cg::EventType::RightMouseUp: buttons_.erase(273); break;
        case cg::EventType::OtherMouseUp: buttons_.erase(274); break;
        case cg::EventType::KeyDown:
        case cg::EventType::KeyUp: {
          if (!e.unicode.empty()) break;  // typed text
          const auto it = evdev_of_.find(e.keycode);
          if (it == evdev_of_.end()) break;  // a modifier key
          if (e.type == cg::EventType::KeyDown) {
            keys_.insert(it->second);
          } else {
            keys_.erase(it->second);
          }
          break;
        }
        default: break;
      }
    }
    seen_ = events.size();
    const auto held = ledger_.all_applied_buttons();
    const auto keys = ledger_.all_keys();
    if (std::set<std::uint32_t>(held.begin(), held.end()) != buttons_)
      return "ledger buttons differ from the posted ones";
    if (std::set<std::uint32_t>(keys.begin(), keys.end()) != keys_) return "ledger keys differ from the posted ones";
    if (ledger_.applied_mods() != backend_->applied_mods()) return "ledger modifiers differ from the applied ones";
    return std::nullopt;
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::optional<MacInputDispatch> backend_;
  input::ReferenceHeld ledger_;
  input_authority::Authority authority_;
  input_dispatch::ReferenceState state_;
  std::map<std::uint16_t, std::uint32_t> evdev_of_;
  std::set<std::uint32_t> buttons_;
  std::set<std::uint32_t> keys_;
  std::size_t seen_ = 0;
};

}  // namespace tavric_host::input_mac::testing
