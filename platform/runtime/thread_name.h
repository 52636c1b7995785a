// Lends the calling thread a name for a scope. A library that starts worker
// threads of its own when it opens (an encoder, say) gives them its
// creator's name; opening it inside this scope names the workers after the
// library, so per-thread accounting finds them, and the creator gets its own
// name back when the scope ends.
//
//   {
//     const platform::runtime::ScopedThreadName naming("vt-encoder");
//     open_encoder();   // its threads are "vt-encoder"
//   }
//
// The name is cut to the 15 bytes Linux keeps. When the thread's name cannot
// be read or set, nothing changes.
#pragma once

#include <string_view>

namespace platform::runtime {

class ScopedThreadName {
 public:
  explicit ScopedThreadName(std::string_view name);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  char saved_[16] = {};
  bool renamed_ = false;
};

}  // namespace platform::runtime
