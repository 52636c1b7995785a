/*
 * Keeps a recorded span as a heap-allocated state shared by counted handles, and tracks the
 * entered span through a cell that can be swapped. Opening takes a fresh id and reports it to the
 * listener with the entered span as parent, but does not enter it. Entering writes the id into the
 * current cell, and the guard later puts the old id back. The last handle to go reports the close
 * and frees the state.
 */
#include "platform/log/span.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace platform::log {
namespace detail {

struct SpanState {
  std::atomic<std::uint32_t> refs{1};
  std::uint64_t id = 0;
  SpanListener* listener = nullptr;
  // The declared field keys (static text).
  std::vector<std::string_view> keys;
};

namespace {
// Starts at 1 because id 0 means "no span".
std::atomic<std::uint64_t> next_span_id{1};
thread_local std::uint64_t thread_span = 0;
thread_local std::uint64_t* span_cell_ptr = nullptr;
}  // namespace

std::uint64_t* swap_span_cell(std::uint64_t* cell) noexcept {
  std::uint64_t* prev = span_cell_ptr;
  span_cell_ptr = cell;
  return prev;
}

std::uint64_t& span_cell() noexcept { return span_cell_ptr != nullptr ? *span_cell_ptr : thread_span; }

}  // namespace detail

std::uint64_t current_span_id() noexcept { return detail::span_cell(); }

Span::Span(const Span& o) noexcept : s_(o.s_) {
  // Relaxed is enough: the handle being copied already keeps the count above zero.
  if (s_ != nullptr) s_->refs.fetch_add(1, std::memory_order_relaxed);
}

// Needs a non-null s_, which the destructor checks before calling.
void Span::release() noexcept {
  detail::SpanState* s = std::exchange(s_, nullptr);
  // Acquire-release makes what other threads did through their handles visible to the one that
  // deletes the state.
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  s->listener->on_close(s->id);
  delete s;
}

Span Span::open(const SpanSite& site, std::initializer_list<SpanField> fields) {
  SpanListener* listener = detail::span_listener();
  // The listener can be removed after the call site's check, so it is looked up again here.
  if (listener == nullptr) return {};
  auto* s = new detail::SpanState;
  s->id = detail::next_span_id.fetch_add(1, std::memory_order_relaxed);
  s->listener = listener;
  s->keys.reserve(fields.size());
  for (const SpanField& f : fields) s->keys.push_back(f.key);
  Span span;
  span.s_ = s;
  listener->on_open(SpanOpened{s->id, current_span_id(), site.site.level, site.site.target, site.name,
                               std::span<const SpanField>(fields.begin(), fields.size())});
  return span;
}

std::uint64_t Span::id() const noexcept { return s_ != nullptr ? s_->id : 0; }

bool Span::has_field(std::string_view key) const noexcept {
  if (s_ == nullptr) return false;
  for (std::string_view k : s_->keys) {
    if (k == key) return true;
  }
  return false;
}

void Span::record(std::string_view key, Value value) const noexcept {
  if (!has_field(key)) return;
  s_->listener->on_record(s_->id, Field{key, value});
}

EnteredSpan::EnteredSpan(const Span& span) noexcept : span_(span) {
  if (span_.s_ == nullptr) return;
  cell_ = &detail::span_cell();
  prev_ = std::exchange(*cell_, span_.s_->id);
}

EnteredSpan::~EnteredSpan() {
  // The cell is the one entered, not whatever runs now: a task's frames may
  // be destroyed outside the task.
  if (cell_ != nullptr) *cell_ = prev_;
}

}  // namespace platform::log
