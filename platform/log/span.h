// Spans: named stretches of work that events and other spans nest in.
//
// A span has a target and level (filtered like events), a name and fields;
// some fields may be declared empty when it opens and recorded later. A span
// is recorded only while a span listener is installed and the filter lets its
// target and level through; otherwise it is disabled: it holds nothing,
// allocates nothing, evaluates none of its field arguments, and every
// operation on it does nothing.
//
//   Span span = TAVRIC_SPAN(Level::debug, "velid::rpc::dispatch", "rpc",
//                           {"service", name}, {"principal", platform::log::empty});
//   span.record("principal", "iss|sub");    // only fields the span declared
//   {
//     auto in = span.enter();                // events and spans opened here nest in it
//     TAVRIC_DEBUG("velid::rpc::dispatch", "rpc completed");
//   }
//   span.close();                            // or drop the handle
//
// `Span` is a shared handle: copies share the span, which closes when its last
// handle goes. The entered span belongs to the running code: a thread's own
// word by default; the task runtime keeps one per task, so a span entered in
// a task stays entered across its suspensions and never shows in another task
// (see platform/runtime/span_scope.h). Field keys and the name must be static
// text, like the target.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/log/log.h"

namespace platform::log {

// The value of a field declared without one yet.
struct EmptyValue {};
inline constexpr EmptyValue empty{};

struct SpanField {
  constexpr SpanField(std::string_view k, Value v) noexcept : key(k), value(v) {}
  constexpr SpanField(std::string_view k, EmptyValue) noexcept : key(k) {}
  std::string_view key;
  std::optional<Value> value;  // none: declared empty
};

struct SpanSite {
  Callsite site;
  std::string_view name;
};

struct SpanOpened {
  std::uint64_t id;
  std::uint64_t parent;  // the span entered where it opened; 0: none
  Level level;
  std::string_view target;
  std::string_view name;
  std::span<const SpanField> fields;
};

// Receives every recorded span's opening, later field values and closing, on
// the thread that does each.
class SpanListener {
 public:
  virtual ~SpanListener() = default;
  virtual void on_open(const SpanOpened& span) noexcept = 0;
  virtual void on_record(std::uint64_t id, const Field& field) noexcept = 0;
  virtual void on_close(std::uint64_t id) noexcept = 0;
};

// Installs the process-wide span listener (null removes it). Spans opened
// before keep reporting to the listener they opened under, which is kept
// alive until the process ends.
void set_span_listener(std::shared_ptr<SpanListener> listener);

namespace detail {
struct SpanState;
bool decide_span(const Callsite& site) noexcept;
SpanListener* span_listener() noexcept;

// The word that holds the id of the span the running code has entered. Null
// selects the thread's own word. The task runtime points it at the running
// task's word while it polls the task; returns the previous cell.
std::uint64_t* swap_span_cell(std::uint64_t* cell) noexcept;
std::uint64_t& span_cell() noexcept;
}  // namespace detail

// Per-call-site cache of whether its spans are recorded.
class SpanInterest {
 public:
  bool enabled(const Callsite& site) noexcept {
    if (static_cast<std::uint8_t>(site.level) > detail::max_level.load(std::memory_order_relaxed)) return false;
    const std::uint32_t generation = detail::filter_generation.load(std::memory_order_acquire);
    const std::uint32_t cached = state_.load(std::memory_order_relaxed);
    if ((cached >> 1) == generation) return (cached & 1U) != 0;
    const bool on = detail::decide_span(site);
    state_.store((generation << 1) | (on ? 1U : 0U), std::memory_order_relaxed);
    return on;
  }

 private:
  std::atomic<std::uint32_t> state_{0};
};

class EnteredSpan;

class Span {
 public:
  // A disabled span.
  Span() noexcept = default;
  Span(const Span& o) noexcept;
  Span(Span&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Span& operator=(Span o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Span() {
    if (s_ != nullptr) release();
  }

  // Opens a recorded span under the entered one; call through TAVRIC_SPAN,
  // which checks the site first.
  static Span open(const SpanSite& site, std::initializer_list<SpanField> fields);

  bool is_disabled() const noexcept { return s_ == nullptr; }
  // 0 for a disabled span.
  std::uint64_t id() const noexcept;
  // Whether the span declared `key` when it opened.
  bool has_field(std::string_view key) const noexcept;
  // Records a value of a declared field; any other key is ignored.
  void record(std::string_view key, Value value) const noexcept;
  // Lets go of this handle (the span closes when no handle is left); this
  // handle is disabled from here on.
  void close() noexcept { *this = Span(); }

  // Makes the span the entered one of the running code while the returned
  // guard lives (a disabled span changes nothing).
  EnteredSpan enter() const noexcept;

 private:
  friend class EnteredSpan;
  void release() noexcept;
  detail::SpanState* s_ = nullptr;
};

// A span entered for the guard's lifetime. Strictly nested: keep it on the
// stack or in a coroutine frame.
class [[nodiscard]] EnteredSpan {
 public:
  explicit EnteredSpan(const Span& span) noexcept;
  EnteredSpan(const EnteredSpan&) = delete;
  EnteredSpan& operator=(const EnteredSpan&) = delete;
  ~EnteredSpan();

 private:
  Span span_;
  std::uint64_t* cell_ = nullptr;
  std::uint64_t prev_ = 0;
};

inline EnteredSpan Span::enter() const noexcept { return EnteredSpan(*this); }

// The id of the span the running code has entered, 0 when none.
std::uint64_t current_span_id() noexcept;

}  // namespace platform::log

#define TAVRIC_SPAN(level_, target_, name_, ...)                                                \
  ([&]() -> ::platform::log::Span {                                                             \
    static constexpr ::platform::log::SpanSite tavric_span_site_{{(target_), (level_)}, name_}; \
    static ::platform::log::SpanInterest tavric_span_interest_;                                 \
    if (!tavric_span_interest_.enabled(tavric_span_site_.site)) return {};                      \
    return ::platform::log::Span::open(tavric_span_site_, {__VA_ARGS__});                       \
  }())
