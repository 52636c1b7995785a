#include "platform/mac/opendirectory/directory.h"

#include <pwd.h>
#if TAVRIC_HAVE_PAM
#include <security/pam_appl.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace platform::mac::opendirectory {
namespace {

#if TAVRIC_HAVE_PAM
struct Conversation {
  std::string_view password;
};

// Answers every hidden prompt with the password and nothing else.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* conv = static_cast<const Conversation*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      char* copy = static_cast<char*>(std::malloc(conv->password.size() + 1));
      if (copy == nullptr) {
        for (int k = 0; k < i; ++k) {
          if (out[k].resp != nullptr) {
            explicit_bzero(out[k].resp, std::strlen(out[k].resp));
            std::free(out[k].resp);
          }
        }
        std::free(out);
        return PAM_BUF_ERR;
      }
      std::memcpy(copy, conv->password.data(), conv->password.size());
      copy[conv->password.size()] = '\0';
      out[i].resp = copy;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}
#endif

class PamDirectory final : public Directory {
 public:
  explicit PamDirectory(std::string shadow_path) : shadow_path_(std::move(shadow_path)) {}
  std::string user_name() override {
    const passwd* pw = entry();
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
  }
  std::string full_user_name() override {
    const passwd* pw = entry();
    if (pw == nullptr || pw->pw_gecos == nullptr) return "";
    std::string gecos = pw->pw_gecos;
    return gecos.substr(0, gecos.find(','));
  }
  bool verify_password(std::string_view user, std::string_view password) override {
    // A NUL would cut the password short inside PAM: refuse it outright.
    if (user.empty() || password.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos) {
      return false;
    }
#if TAVRIC_HAVE_PAM
    const std::string name(user);
    Conversation conv{password};
    const pam_conv pc{&converse, &conv};
    pam_handle_t* handle = nullptr;
    if (pam_start("tavric-desktop", name.c_str(), &pc, &handle) != PAM_SUCCESS) return false;
    int rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT);
    pam_end(handle, rc);
    return rc == PAM_SUCCESS;
#else
    return false;
#endif
  }

  PasswordState password_state(std::string_view user) override {
    if (user.empty()) return PasswordState::unknown;
    std::ifstream in(shadow_path_, std::ios::binary);
    if (!in) return PasswordState::unknown;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const PasswordState state = password_state_in_shadow(text, user);
    // The text holds every account's hash: it leaves no copy behind.
    explicit_bzero(text.data(), text.size());
    return state;
  }

 private:
  std::string shadow_path_;
  static const passwd* entry() {
    thread_local passwd pw{};
    thread_local std::vector<char> buf(16384);
    passwd* result = nullptr;
    if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0) return nullptr;
    return result;
  }
};

}  // namespace

PasswordState password_state_of_hash(std::string_view hash) noexcept {
  if (hash.empty() || hash.front() == '!' || hash.front() == '*') return PasswordState::none;
  return PasswordState::usable;
}

PasswordState password_state_in_shadow(std::string_view shadow_text, std::string_view user) {
  if (user.empty()) return PasswordState::unknown;
  while (!shadow_text.empty()) {
    const std::size_t end = shadow_text.find('\n');
    std::string_view line = shadow_text.substr(0, end);
    shadow_text = end == std::string_view::npos ? std::string_view{} : shadow_text.substr(end + 1);
    const std::size_t name_end = line.find(':');
    if (name_end == std::string_view::npos || line.substr(0, name_end) != user) continue;
    line.remove_prefix(name_end + 1);
    return password_state_of_hash(line.substr(0, line.find(':')));
  }
  return PasswordState::unknown;
}

std::shared_ptr<Directory> system_directory() { return system_directory("/etc/shadow"); }

std::shared_ptr<Directory> system_directory(std::string shadow_path) {
  return std::make_shared<PamDirectory>(std::move(shadow_path));
}

}  // namespace platform::mac::opendirectory
