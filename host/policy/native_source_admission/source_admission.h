// What the capture path asks of native source admission: whether a frame's
// source work is reserved, deferred (with when and on whose publications to
// wake) or not managed at all, and the frame interval it estimates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "host/media/native_source_work/work.h"

namespace tavric_host::native_source_admission {

// Called on a relevant publication; never runs capture work itself.
using ControlWake = std::shared_ptr<const std::function<void()>>;

// A controller whose publications may unblock deferred source work.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void register_wake(ControlWake wake) = 0;
};

class ControlObservation {
 public:
  ControlObservation() = default;
  explicit ControlObservation(std::vector<std::shared_ptr<Controller>> controllers)
      : controllers_(std::move(controllers)) {}
  bool is_empty() const noexcept { return controllers_.empty(); }
  void register_wake(const ControlWake& wake) const {
    for (const auto& controller : controllers_) {
      controller->register_wake(wake);
    }
  }

 private:
  std::vector<std::shared_ptr<Controller>> controllers_;
};

struct Deferral {
  std::chrono::steady_clock::time_point due;
  ControlObservation controls;
};

struct Unmanaged {};
struct Reserved {
  std::vector<native_source_work::Encoding> work;
};
struct Deferred {
  Deferral deferral;
};
using Decision = std::variant<Unmanaged, Reserved, Deferred>;

// One second over the fps cap: 60 fps for no cap, at most 120 fps; whole µs.
std::chrono::microseconds estimated_frame_interval(std::uint32_t fps_cap) noexcept;

}  // namespace tavric_host::native_source_admission
