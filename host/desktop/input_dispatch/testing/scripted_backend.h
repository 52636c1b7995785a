// A backend for tests that writes down what it is asked to post, in a short
// text form ("b272 0", "k15 0", "m0", "mv", "rect 1,2,3,4", "disp 1", ...),
// and answers from a script (Applied unless told otherwise).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/desktop/input_dispatch/input_dispatch.h"

namespace tavric_host::input_dispatch::testing {

class ScriptedBackend final : public InputDispatch {
 public:
  std::vector<std::string> seen;
  std::function<DispatchOutcome(const std::string&)> answer = [](const std::string&) {
    return DispatchOutcome::Applied;
  };
  int raises = 0;
  DispatchOutcome raise_answer = DispatchOutcome::Applied;

  static std::string text_of(const input::ClientMessage& m) {
    using M = input::ClientMessage;
    const auto n = [](double v) { return std::to_string(static_cast<long long>(v)); };
    if (const auto* b = m.get_if<M::PointerButton>()) return "b" + std::to_string(b->b) + " " + std::to_string(b->s);
    if (const auto* k = m.get_if<M::Key>()) return "k" + std::to_string(k->c) + " " + std::to_string(k->s);
    if (const auto* d = m.get_if<M::Mods>()) return "m" + std::to_string(d->d);
    if (m.is<M::PointerMove>()) return "mv";
    if (const auto* r = m.get_if<M::SetTargetRect>()) {
      return "rect " + n(r->x) + "," + n(r->y) + "," + n(r->w) + "," + n(r->h);
    }
    if (const auto* d = m.get_if<M::SetDisplay>()) return "disp " + std::to_string(d->id);
    return std::string(m.kind_name());
  }

  DispatchOutcome dispatch(const input::ClientMessage& m) override {
    const std::string s = text_of(m);
    seen.push_back(s);
    return answer(s);
  }
  DispatchOutcome dispatch_with_target(const input::ClientMessage& m, const control::AimResolution&) override {
    return dispatch(m);
  }
  DispatchOutcome dispatch_gnome_window(const input::ClientMessage&) override { return DispatchOutcome::Unsupported; }
  ResizeResult resize_gnome_window(std::uint64_t, std::uint32_t, std::uint32_t) override {
    return std::unexpected(std::string("unsupported"));
  }
  bool raw_focus_barrier() override { return false; }
  bool is_supported(const input::ClientMessage&) override { return true; }
  DispatchOutcome raise(const control::AimResolution&) override {
    ++raises;
    return raise_answer;
  }
  DispatchOutcome make_reachable(control::AimResolution&) override { return DispatchOutcome::Applied; }
  ResizeResult resize(const control::AimResolution&, std::uint32_t, std::uint32_t) override {
    return std::unexpected(std::string("unsupported"));
  }
  void note_window_resize(const control::AimResolution&, std::uint32_t, std::uint32_t, std::uint32_t) override {}
};

}  // namespace tavric_host::input_dispatch::testing
