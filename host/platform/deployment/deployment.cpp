#include "host/platform/deployment/deployment.h"

#include <fstream>
#include <iterator>

#include "platform/crypto/constant_time.h"
#include "platform/crypto/hash.h"
#include "platform/env/env.h"

namespace tavric_host::deployment {

Resolved resolve_now() {
  Resolved out;
  const platform::env::Value mode = platform::env::read("TAVRIC_DEPLOYMENT");
  if (!mode.is_set() || mode.text() == "desktop") return out;
  if (mode.text() != "container") {
    out.kind = Resolved::Kind::error;
    out.error = "TAVRIC_DEPLOYMENT must be \"desktop\" or \"container\"";
    return out;
  }
  const platform::env::Value file = platform::env::read("TAVRIC_SESSION_PASSWORD_FILE");
  out.kind = Resolved::Kind::error;
  if (!file.bytes() || file.bytes()->empty()) {
    out.error = "a container deployment needs TAVRIC_SESSION_PASSWORD_FILE";
    return out;
  }
  std::ifstream in(std::string(*file.bytes()), std::ios::binary);
  if (!in) {
    out.error = "the session password file cannot be read";
    return out;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty() || text.find('\0') != std::string::npos) {
    out.error = "the session password file is empty or holds a NUL character";
    return out;
  }
  out.kind = Resolved::Kind::container;
  out.session_password = std::move(text);
  return out;
}

const Resolved& resolved() {
  static const Resolved kResolved = resolve_now();
  return kResolved;
}

bool session_password_matches(std::string_view expected, std::string_view candidate) {
  if (candidate.empty() || candidate.find('\0') != std::string_view::npos) return false;
  auto a = platform::crypto::sha256(platform::crypto::as_bytes(expected));
  auto b = platform::crypto::sha256(platform::crypto::as_bytes(candidate));
  if (!a || !b) return false;
  return platform::crypto::constant_time_equal(*a, *b);
}

}  // namespace tavric_host::deployment
