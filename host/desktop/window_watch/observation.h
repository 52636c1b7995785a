// One look at a captured window, and what the watch made of it.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace tavric_host::window_watch {

struct ObservedRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const ObservedRect&, const ObservedRect&) = default;
};

enum class PauseReason : std::uint8_t { Minimized = 1, NotVisible = 2, SecureDesktop = 3 };

struct Visible {
  ObservedRect rect;
  friend bool operator==(const Visible&, const Visible&) = default;
};
struct Hidden {
  PauseReason reason = PauseReason::NotVisible;
  friend bool operator==(const Hidden&, const Hidden&) = default;
};
struct Missing {
  friend bool operator==(const Missing&, const Missing&) = default;
};
struct Unreadable {
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
using WindowObservation = std::variant<Visible, Hidden, Missing, Unreadable>;

// One watched window stream as the snapshot saw it.
struct WatchRoute {
  std::uint64_t window = 0;
  std::uint32_t stream = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const WatchRoute&, const WatchRoute&) = default;
};

// The outcome of one observation.
struct Applied {
  enum class Kind : std::uint8_t { Moved, Unchanged, Paused, Resuming, Resumed, Gone, Nothing };
  Kind kind = Kind::Nothing;
  ObservedRect rect;                             // Moved
  PauseReason reason = PauseReason::NotVisible;  // Paused
  friend bool operator==(const Applied&, const Applied&) = default;

  static Applied of(Kind kind) {
    Applied a;
    a.kind = kind;
    return a;
  }
  static Applied moved(const ObservedRect& rect) {
    Applied a = of(Kind::Moved);
    a.rect = rect;
    return a;
  }
  static Applied paused(PauseReason reason) {
    Applied a = of(Kind::Paused);
    a.reason = reason;
    return a;
  }

  // A change of stream state (what makes a sweep log and refresh the workspace).
  bool changes_state() const noexcept {
    return kind == Kind::Paused || kind == Kind::Resuming || kind == Kind::Resumed || kind == Kind::Gone;
  }
};

// "Moved", "Paused(NotVisible)", ...
std::string_view kind_name(Applied::Kind kind) noexcept;
std::string_view reason_name(PauseReason reason) noexcept;

}  // namespace tavric_host::window_watch
