// The threads the tray's menu starts for choices that block (a confirmation,
// a dialog), owned so the program joins them before it ends rather than
// leaving them running against a shell that is being torn down.
//
//   MenuWorkers workers;                          // outlives the shell's run
//   workers.start("tray-quit", [app] { ... });    // from the menu handler
//   ...builder.run(shell)...
//   workers.join_all();                           // after the loop has ended
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/runtime/thread.h"

namespace tavric_app::shell {

class MenuWorkers {
 public:
  MenuWorkers() = default;
  MenuWorkers(const MenuWorkers&) = delete;
  MenuWorkers& operator=(const MenuWorkers&) = delete;
  ~MenuWorkers() { join_all(); }

  // Runs `body` on a named thread of its own; threads that have already
  // finished are joined first, so a long run does not collect them.
  void start(std::string_view name, std::function<void()> body);
  // Waits for every thread started so far. A body that blocks on the shell
  // is answered once the shell's loop has ended, so this returns.
  void join_all();
  // Threads started and not yet joined.
  std::size_t running();

 private:
  std::mutex mutex_;
  std::vector<::platform::runtime::Thread<void>> threads_;
};

}  // namespace tavric_app::shell
