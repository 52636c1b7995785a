/*
 * A thread-local depth counter decides whether a panic throws or aborts; both scope classes raise
 * it on entry and lower it on exit, so nested scopes keep capturing until the outermost one ends.
 */
#include "platform/runtime/panic.h"

#include "platform/runtime/testing/panic_capture.h"

#include <cstdlib>

#include "platform/log/log.h"

namespace platform::runtime {
namespace {
thread_local int catch_depth = 0;
}

namespace internal {
PanicCatchScope::PanicCatchScope() noexcept { ++catch_depth; }
PanicCatchScope::~PanicCatchScope() { --catch_depth; }
}  // namespace internal

namespace testing {
PanicCapture::PanicCapture() noexcept { ++catch_depth; }
PanicCapture::~PanicCapture() { --catch_depth; }
}  // namespace testing

bool panic_is_caught() noexcept { return catch_depth > 0; }

void panic(std::string_view text) {
  if (catch_depth > 0) throw Panic(std::string(text));
  TAVRIC_ERROR("platform::runtime", "fatal assertion on a plain thread", {"panic", text});
  std::abort();
}

std::string panic_text(const std::exception_ptr& e) {
  // Panic derives from std::exception, so its handler must come first to be reached; the last
  // handler covers thrown values of other types.
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.text();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "non-standard exception";
  }
}

}  // namespace platform::runtime
