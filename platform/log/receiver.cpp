/*
 * Holds the process-wide receiver, filter, span listener and clock, and answers the call sites
 * that ask whether they are enabled. Changes are made under one mutex and end by bumping the
 * filter generation, which makes each call site ask again. Delivering an event takes no lock here:
 * it loads the receiver and clock atomically and calls the receiver on the logging thread.
 */
#include "platform/log/receiver.h"

#include <mutex>
#include <vector>

#include "platform/log/span.h"

namespace platform::log {
namespace detail {
// Starts at 1 so a never-decided call site (state 0) always re-decides.
std::atomic<std::uint32_t> filter_generation{1};
// Equals Level::off, so call sites reject every event until a filter is installed.
std::atomic<std::uint8_t> max_level{0};
}  // namespace detail

namespace {

// The mutex guards the plain members. The atomics can also be read without it, which is how emit()
// and span_listener() work.
struct Global {
  std::mutex mutex;
  bool installed = false;
  Filter filter{Level::off};
  std::atomic<Receiver*> receiver{nullptr};
  std::atomic<SpanListener*> spans{nullptr};
  // Receivers and listeners are never destroyed: a thread may be inside
  // on_event while the global is swapped, and an open span reports its
  // closing to the listener it opened under.
  std::vector<std::shared_ptr<Receiver>> keep_alive;
  std::vector<std::shared_ptr<SpanListener>> keep_listeners;
  std::atomic<ClockFn> clock{nullptr};
};

Global& global() {
  static auto* g = new Global;  // never destroyed: events may come during exit
  return *g;
}

// The caller must hold g.mutex. A null receiver is allowed and switches delivery off.
void swap_in(Global& g, std::shared_ptr<Receiver> receiver, Filter filter) {
  // Takes the raw pointer before the shared pointer is moved into keep_alive, which then owns the
  // object for good.
  g.receiver.store(receiver.get(), std::memory_order_release);
  if (receiver) g.keep_alive.push_back(std::move(receiver));
  g.filter = std::move(filter);
  detail::max_level.store(static_cast<std::uint8_t>(g.filter.max_level()), std::memory_order_relaxed);
  // Call sites tag their answer with the generation they read. One cached under generation 1 is
  // stored as 2 or 3, and no longer matches once this makes it 2.
  detail::filter_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

bool detail::decide(const Callsite& site) noexcept {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  // Relaxed is enough because the pointer is changed only under the mutex held here.
  return g.receiver.load(std::memory_order_relaxed) != nullptr && g.filter.allows(site.target, site.level);
}

bool detail::decide_span(const Callsite& site) noexcept {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  return g.spans.load(std::memory_order_relaxed) != nullptr && g.filter.allows(site.target, site.level);
}

SpanListener* detail::span_listener() noexcept { return global().spans.load(std::memory_order_acquire); }

void set_span_listener(std::shared_ptr<SpanListener> listener) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  g.spans.store(listener.get(), std::memory_order_release);
  if (listener) g.keep_listeners.push_back(std::move(listener));
  // The filter is unchanged, but decide_span() also depends on whether a listener exists, so
  // cached answers must expire.
  detail::filter_generation.fetch_add(1, std::memory_order_release);
}

bool install_global(std::shared_ptr<Receiver> receiver, Filter filter) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  // The first installation wins. A refused call leaves the current receiver and filter untouched.
  if (g.installed) return false;
  g.installed = true;
  swap_in(g, std::move(receiver), std::move(filter));
  return true;
}

void set_clock(ClockFn clock) noexcept { global().clock.store(clock, std::memory_order_relaxed); }

void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) noexcept {
  Global& g = global();
  Receiver* receiver = g.receiver.load(std::memory_order_acquire);
  // The receiver may have been removed after the call site was found enabled.
  if (receiver == nullptr) return;
  const ClockFn clock = g.clock.load(std::memory_order_relaxed);
  // The event only borrows the message and fields, which works because on_event() runs before this
  // function returns.
  const Event event{clock ? clock() : std::chrono::system_clock::now(),    site.level,       site.target, message,
                    std::span<const Field>(fields.begin(), fields.size()), current_span_id()};
  receiver->on_event(event);
}

void testing::replace_global(std::shared_ptr<Receiver> receiver, Filter filter) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  // Replaces whatever is there without checking, and makes a later install_global() return false.
  g.installed = true;
  swap_in(g, std::move(receiver), std::move(filter));
}

void testing::reset_global() {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  // Lets install_global() succeed again. Earlier receivers stay in keep_alive, since another
  // thread may still be inside one.
  g.installed = false;
  swap_in(g, nullptr, Filter(Level::off));
}

}  // namespace platform::log
