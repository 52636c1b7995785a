// Feeds arbitrary bytes to the control-message decode and the login-body
// decode. Besides the sanitizers' checks: a decoded message has a valid kind
// and its copy equals it; an error has a consistent position; and the decode
// (which reads the common form in one pass) agrees with the plain buffered
// decode: the same message, or the same error at the same place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/viewer_control/input/decode.h"
#include "strict-json/login.h"

namespace {

void check_error(const strict_json::Error& e, std::string_view input) {
  if (e.line() == 0 && e.column() != 0) std::abort();
  if (e.line() > input.size() + 1) std::abort();
  if (e.column() > input.size()) std::abort();
  (void)e.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto message = tavric_host::input::decode_client_message(input);
  if (message) {
    if (message->index() >= tavric_host::input::ClientMessage::kind_count) std::abort();
    auto copy = message->clone();
    if (!(copy == *message)) std::abort();
  } else {
    check_error(message.error(), input);
  }
  const auto buffered = strict_json::de::from_trait<tavric_host::input::ClientMessage>(input);
  if (message.has_value() != buffered.has_value()) std::abort();
  if (message ? !(*message == *buffered) : message.error().to_string() != buffered.error().to_string()) std::abort();
  auto login = strict_json::de::from_slice<strict_json::login::Req>(input);
  if (!login) check_error(login.error(), input);
  return 0;
}
