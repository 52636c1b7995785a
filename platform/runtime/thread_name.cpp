/*
 * Cuts thread names to the length the kernel accepts, and sets them on the calling thread either
 * lastingly or for a scope.
 */
#include "platform/runtime/internal/thread_name.h"
#include "platform/runtime/thread_name.h"

#include <pthread.h>

namespace platform::runtime::internal {

std::string kernel_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  // With 14 ASCII bytes before a two-byte character, index 15 is a continuation byte, so 14 bytes
  // are kept.
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string n = kernel_thread_name(name);
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace platform::runtime::internal

namespace platform::runtime {

ScopedThreadName::ScopedThreadName(std::string_view name) {
  if (pthread_getname_np(pthread_self(), saved_, sizeof saved_) == 0) {
    // Stays false if either call fails, so the destructor never writes back a name that was not
    // read.
    renamed_ = pthread_setname_np(pthread_self(), internal::kernel_thread_name(name).c_str()) == 0;
  }
}

ScopedThreadName::~ScopedThreadName() {
  if (renamed_) (void)pthread_setname_np(pthread_self(), saved_);
}

}  // namespace platform::runtime
