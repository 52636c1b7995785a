// Structured logging facade used by every component.
//
// An event has a target (the module path that emits it), a level, a fixed
// message and key/value fields:
//
//   TAVRIC_INFO("tavric_host::registration", "registered", {"host", name}, {"port", 8080});
//
// The macros cache the filter decision per call site, so an event that the
// filter drops costs a couple of relaxed loads, evaluates none of its
// arguments and allocates nothing. Events that pass are handed synchronously
// to the process-wide Receiver (see receiver.h). This header stays light on
// purpose: it is included nearly everywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::log {

// Ordered from least to most verbose; a filter level lets through every level
// at or below it. `off` passes nothing.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level) noexcept;

// A field value. Text is borrowed: it only has to outlive the logging call.
class Value {
 public:
  enum class Kind : std::uint8_t { boolean, signed_int, unsigned_int, floating, text };

  constexpr Value(bool v) noexcept : kind_(Kind::boolean), b_(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) constexpr Value(T v) noexcept
      : kind_(Kind::signed_int), i_(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) constexpr Value(T v) noexcept
      : kind_(Kind::unsigned_int), u_(v) {}
  constexpr Value(double v) noexcept : kind_(Kind::floating), f_(v) {}
  constexpr Value(float v) noexcept : kind_(Kind::floating), f_(v) {}
  constexpr Value(std::string_view v) noexcept : kind_(Kind::text), s_(v) {}
  constexpr Value(const char* v) noexcept : kind_(Kind::text), s_(v) {}
  Value(const std::string& v) noexcept : kind_(Kind::text), s_(v) {}

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool as_bool() const noexcept { return b_; }
  constexpr std::int64_t as_signed() const noexcept { return i_; }
  constexpr std::uint64_t as_unsigned() const noexcept { return u_; }
  constexpr double as_double() const noexcept { return f_; }
  constexpr std::string_view as_text() const noexcept { return s_; }

 private:
  Kind kind_;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
    std::string_view s_;
  };
};

struct Field {
  std::string_view key;
  Value value;
};

// The static description of one logging statement.
struct Callsite {
  std::string_view target;
  Level level;
};

namespace detail {
// Bumped whenever the global filter changes; call sites re-decide on mismatch.
extern std::atomic<std::uint32_t> filter_generation;
// The most verbose level any directive enables: a cheap first cut.
extern std::atomic<std::uint8_t> max_level;
bool decide(const Callsite& site) noexcept;
}  // namespace detail

// Per-call-site cache of the filter's decision, tagged with the generation it
// was made under.
class Interest {
 public:
  bool enabled(const Callsite& site) noexcept {
    if (static_cast<std::uint8_t>(site.level) > detail::max_level.load(std::memory_order_relaxed)) {
      return false;
    }
    const std::uint32_t generation = detail::filter_generation.load(std::memory_order_acquire);
    const std::uint32_t cached = state_.load(std::memory_order_relaxed);
    if ((cached >> 1) == generation) {
      return (cached & 1U) != 0;
    }
    const bool on = detail::decide(site);
    state_.store((generation << 1) | (on ? 1U : 0U), std::memory_order_relaxed);
    return on;
  }

 private:
  // Generation 0 means "never decided": real generations start at 1.
  std::atomic<std::uint32_t> state_{0};
};

// Hands one event to the process-wide receiver. Call through the macros.
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) noexcept;

}  // namespace platform::log

#define TAVRIC_LOG(level_, target_, message_, ...)                                    \
  do {                                                                                \
    static constexpr ::platform::log::Callsite tavric_log_site_{(target_), (level_)}; \
    static ::platform::log::Interest tavric_log_interest_;                            \
    if (tavric_log_interest_.enabled(tavric_log_site_)) {                             \
      ::platform::log::emit(tavric_log_site_, (message_), {__VA_ARGS__});             \
    }                                                                                 \
  } while (false)

#define TAVRIC_ERROR(target_, ...) TAVRIC_LOG(::platform::log::Level::error, target_, __VA_ARGS__)
#define TAVRIC_WARN(target_, ...) TAVRIC_LOG(::platform::log::Level::warn, target_, __VA_ARGS__)
#define TAVRIC_INFO(target_, ...) TAVRIC_LOG(::platform::log::Level::info, target_, __VA_ARGS__)
#define TAVRIC_DEBUG(target_, ...) TAVRIC_LOG(::platform::log::Level::debug, target_, __VA_ARGS__)
#define TAVRIC_TRACE(target_, ...) TAVRIC_LOG(::platform::log::Level::trace, target_, __VA_ARGS__)
