// The typed controller: renders commands, checks every reply against the
// command it answers, and refuses all use after a breach.
#pragma once

#include "googcc/src/lib/command.h"
#include "googcc/src/lib/ffi.h"
#include "googcc/src/lib/response.h"

namespace tavric_googcc {

class Controller {
 public:
  static ffi::Result<Controller> create();

  ffi::Result<Response> step(TimeUs time, const Command& command);
  ffi::Result<Response> execute(const PreparedCommand& prepared);
  bool poisoned() const { return poisoned_; }

 private:
  explicit Controller(ffi::Session session) : session_(std::move(session)) {}
  ffi::Session session_;
  bool poisoned_ = false;
};

}  // namespace tavric_googcc
