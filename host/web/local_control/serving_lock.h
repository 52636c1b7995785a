// The serving lock: one host serves a user's profile at a time. The lock is
// an advisory whole-file lock on "serving.lock" in the state folder, held for
// as long as the returned file stays open.
//
//   auto lock = local_control::acquire_serving_lock();
//   if (!lock) return fail(lock.error());   // "Another Tavric Desktop host is already serving this profile"
//   // *lock: the held file, or nothing in a container or without HOME
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavric_host::local_control {

inline constexpr std::string_view kServingLockFile = "serving.lock";

// An open, locked "serving.lock"; closing it releases the lock.
class ServingLock {
 public:
  explicit ServingLock(int fd) noexcept : fd_(fd) {}
  ServingLock(ServingLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ServingLock& operator=(ServingLock&&) = delete;
  ServingLock(const ServingLock&) = delete;
  ~ServingLock();

 private:
  int fd_;
};

// Takes the lock in `profile` (the state folder, created 0700 with its
// parents when missing). The file is opened without following a symbolic
// link and must be a regular file.
std::expected<ServingLock, std::string> acquire_serving_lock_in(const std::filesystem::path& profile);

// The lock of this process's profile: nothing in the container deployment,
// when the deployment mode did not resolve, or when HOME is unset.
std::expected<std::optional<ServingLock>, std::string> acquire_serving_lock();

}  // namespace tavric_host::local_control
