// Fatal assertions ("panics").
//
// A broken invariant calls `panic("text")`. Inside a task, a blocking-pool job
// or a thread started with `spawn_thread`, the panic unwinds only that unit of
// work: destructors run, poisonable mutexes it held become poisoned, and its
// join handle reports `panicked` with the text. Anywhere else (a plain thread,
// main) it is logged and the process aborts.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace platform::runtime {

// The exception a panic unwinds with. Catching it outside the runtime's own
// task and thread boundaries is a mistake: let it reach them.
class Panic : public std::exception {
 public:
  explicit Panic(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Ends the current task or thread (see above). Never returns.
[[noreturn]] void panic(std::string_view text);

// `panic` with the text when `condition` is false.
inline void assert_that(bool condition, std::string_view text) {
  if (!condition) panic(text);
}

// True when a panic on this thread would unwind a runtime unit of work rather
// than abort the process.
bool panic_is_caught() noexcept;

// The text of the exception being handled, for reporting a caught panic:
// a Panic's text, a standard exception's what(), or a fixed text otherwise.
std::string panic_text(const std::exception_ptr& e);

namespace internal {
// Marks a region where panics are captured (a task poll, a pool job, a
// runtime thread's body). Nests.
class PanicCatchScope {
 public:
  PanicCatchScope() noexcept;
  ~PanicCatchScope();
  PanicCatchScope(const PanicCatchScope&) = delete;
  PanicCatchScope& operator=(const PanicCatchScope&) = delete;
};
}  // namespace internal

}  // namespace platform::runtime
