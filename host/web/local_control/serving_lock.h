// The serving lock: one host serves a user's profile at a time. The lock is
// an advisory whole-file lock on "serving.lock" in the state folder, held for
// as long as the returned file stays open (the kernel lets it go when the
// process dies, however it dies). The file names its holder: "<pid>" once
// taken, "<pid> <port>" once the host serves, which the refusal of a second
// host repeats.
//
//   auto lock = local_control::acquire_serving_lock();
//   if (!lock) return fail(lock.error());
//   // "Another Tavric Desktop host is already serving this profile (PID 4242, port 40123)"
//   // *lock: the held file, or nothing in a container or without HOME
//   local_control::note_serving_port(40123);   // once the listener is bound
#pragma once

#include <cstdint>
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

// Adds the port this host serves on to the holder record of the lock in
// `profile`, which this process holds; false when the record could not be
// written (the lock itself holds regardless).
bool note_serving_port_in(const std::filesystem::path& profile, std::uint16_t port);
// The same for this process's profile, where it takes a lock at all.
bool note_serving_port(std::uint16_t port);

}  // namespace tavric_host::local_control
