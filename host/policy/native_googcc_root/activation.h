// The latch through which a native session's root task tells the rest of the
// session whether the native RTP path came up. Audio start, the native video
// track and the link tick's native runner wait on it before they touch the
// congestion controller.
//
//   auto activation = native_googcc_root::Activation::make();   // unset
//   auto waiting = activation->ready();                          // subscribes now
//   activation->set_activated();
//   if (auto up = co_await std::move(waiting); !up) log(up.error());
//
// A waiter holds only the channel, never the activation: once every holder of
// an undecided activation is gone, waiters get "native activation closed".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::native_googcc_root {

inline constexpr const char* kLifetimeEnded = "native sender lifetime ended";

class Activation {
 public:
  struct Decision {
    enum class Kind : std::uint8_t { Unset, Activated, Failed };
    Kind kind = Kind::Unset;
    std::string text;  // why it failed
  };

  static std::shared_ptr<Activation> make();
  Activation();
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;

  void set_activated();
  void set_failed(std::string text);
  Decision current() const;

  // Success once activated, the failure text once failed; waits while unset.
  platform::runtime::Task<std::expected<void, std::string>> ready() const;

 private:
  platform::runtime::watch::Sender<Decision> tx_;
};

}  // namespace tavric_host::native_googcc_root
