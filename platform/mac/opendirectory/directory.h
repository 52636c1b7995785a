// The account facts and the password check the LAN sign-in asks of the
// system: the short and full name of the user the host runs as, and whether
// a password is that account's. On macOS these come from Foundation and
// OpenDirectory; here the names come from the password database and the
// check goes through PAM.
//
//   std::shared_ptr<Directory> dir = system_directory();
//   bool ok = dir->verify_password(dir->user_name(), candidate);   // blocks: call it off the runtime
//
// Every failure (unknown account, a PAM error, an empty name) is a mismatch.
// Nothing here logs a password or keeps a copy of one.
//
// Whether an account has a password at all is read from the shadow file,
// which only root may read: a root whose password is locked (Debian's and
// most containers' default) can never sign in with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::mac::opendirectory {

// Whether an account has a password it could sign in with.
enum class PasswordState : std::uint8_t {
  usable,   // a password hash is set
  none,     // locked or empty: no password can match
  unknown,  // the shadow entry cannot be read (not root) or is missing
};

// The state a shadow password field stands for: empty, or starting with "!"
// (locked, "!!" never set) or "*" (disabled), is none.
PasswordState password_state_of_hash(std::string_view hash) noexcept;
// The state of `user`'s entry in shadow-file text ("name:hash:..." lines).
PasswordState password_state_in_shadow(std::string_view shadow_text, std::string_view user);

class Directory {
 public:
  virtual ~Directory() = default;
  // The account's short name; empty text when it cannot be read.
  virtual std::string user_name() = 0;
  // The account's full name; empty text when it cannot be read.
  virtual std::string full_user_name() = 0;
  // Whether `password` is the password of the account `user`. Blocks for as
  // long as the check takes (PAM may delay a failure by seconds).
  virtual bool verify_password(std::string_view user, std::string_view password) = 0;
  // Whether `user` has a usable password.
  virtual PasswordState password_state(std::string_view user) = 0;
};

// The accounts of this machine. The PAM service is "tavric-desktop"; without
// a service file of that name PAM applies its "other" policy, which on
// Debian is the common authentication stack (pam_unix).
std::shared_ptr<Directory> system_directory();
// The same, reading account passwords' states from `shadow_path` (tests).
std::shared_ptr<Directory> system_directory(std::string shadow_path);

}  // namespace platform::mac::opendirectory
