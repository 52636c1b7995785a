// Custom awaitables: a leaf the runtime polls like its own channels and
// timers, so it works in `select_*`, `timeout` and under cancellation.
//
// Derive from `Awaitable<Self>` and write two members:
//   bool poll(const Waker& w);   // true when ready; otherwise keep `w` and
//                                // wake it once readiness may have changed
//   T await_resume();            // takes the result after a true poll
// `poll` may run any number of times and must be cheap when nothing changed.
// Dropping the awaitable while it waits (abort, a lost select) only runs its
// destructor, which must forget the kept waker's registration.
//
//   class FlagSet : public Awaitable<FlagSet> {
//    public:
//     explicit FlagSet(Flag& f) : f_(f) {}
//     bool poll(const Waker& w) { return f_.is_set_or_register(w); }
//     void await_resume() noexcept {}
//    private:
//     Flag& f_;
//   };
//   co_await FlagSet(flag);
#pragma once

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/waker.h"

namespace platform::runtime {

template <typename Derived>
class Awaitable : public internal::LeafAwaiter<Derived> {
 protected:
  Awaitable() = default;
  ~Awaitable() = default;
};

}  // namespace platform::runtime
