#include "googcc/src/lib/controller.h"

namespace tavric_googcc {

ffi::Result<Controller> Controller::create() {
  ffi::Result<ffi::Session> session = ffi::Session::create();
  if (!session) return std::unexpected(session.error());
  return Controller(std::move(*session));
}

ffi::Result<Response> Controller::execute(const PreparedCommand& prepared) {
  if (poisoned_) return std::unexpected(ffi::Error{3, "typed controller poisoned"});
  ffi::Result<std::string_view> text = session_.command_view(prepared.line());
  if (!text) {
    if (text.error().code >= 2) poisoned_ = true;
    return std::unexpected(text.error());
  }
  std::optional<Response> response = Response::parse(*text);
  bool valid = response.has_value() && response->time_us == prepared.time().value();
  if (valid) {
    for (const Emission& emission : response->emissions) valid = valid && emission.type <= 5;
  }
  if (!valid) {
    poisoned_ = true;
    return std::unexpected(ffi::Error{2, "invalid native response contract"});
  }
  return std::move(*response);
}

ffi::Result<Response> Controller::step(TimeUs time, const Command& command) {
  ffi::Result<PreparedCommand> prepared = prepare(command, time);
  if (!prepared) return std::unexpected(prepared.error());
  return execute(*prepared);
}

}  // namespace tavric_googcc
