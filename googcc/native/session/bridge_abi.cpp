/*
 * Puts a C boundary around one controller session, turning exceptions from creation and commands
 * into a null handle or a result code. A step checks the output pointers, the handle, the calling
 * thread, the poison flag and then the command bytes before the session sees anything. A failure
 * past that point poisons the handle for good, because the session may have stopped halfway
 * through a change.
 */
#include "googcc/native/session/bridge_abi.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "googcc/native/session/controller_session.h"

struct TavricGoogccHandle {
  tavric_googcc::Session session;
  // Owns the bytes a successful step points to, so the caller must copy them before the next step
  // or destroy.
  std::string reply;
  char error[256] = {};
  bool poisoned = false;
  std::thread::id owner = std::this_thread::get_id();
};

namespace {

constexpr size_t kMaxCommandBytes = 65'536;
constexpr size_t kMaxReplyBytes = 2'097'152;

void SetError(TavricGoogccHandle* handle, const char* message) {
  // Longer messages are cut to 255 bytes to leave room for the terminator.
  const size_t length = std::min(std::strlen(message), sizeof(handle->error) - 1);
  std::memcpy(handle->error, message, length);
  handle->error[length] = '\0';
}

}  // namespace

extern "C" {

int tavric_googcc_abi_version() { return 1; }

TavricGoogccHandle* tavric_googcc_create() {
  try {
    return new TavricGoogccHandle();
  } catch (...) {
    return nullptr;
  }
}

void tavric_googcc_destroy(TavricGoogccHandle* handle) { delete handle; }

const char* tavric_googcc_error(const TavricGoogccHandle* handle) {
  return handle == nullptr ? "null session" : handle->error;
}

int tavric_googcc_step(TavricGoogccHandle* handle, const uint8_t* command, size_t length, const uint8_t** out,
                       size_t* out_length) {
  // Cleared before the checks, so a refused step leaves no stale reply pointer.
  if (out != nullptr) *out = nullptr;
  if (out_length == nullptr) return kTavricGoogccRejected;
  *out_length = 0;
  if (handle == nullptr || out == nullptr) return kTavricGoogccRejected;
  // Returns without SetError, since writing the text here would race with the owner thread.
  if (std::this_thread::get_id() != handle->owner) return kTavricGoogccRejected;
  // Comes before the size check and leaves the text alone, so the first failure stays readable.
  if (handle->poisoned) return kTavricGoogccPoisoned;
  if (command == nullptr || length < 1 || length > kMaxCommandBytes) {
    SetError(handle, "command size outside1..65536");
    return kTavricGoogccRejected;
  }
  for (size_t i = 0; i < length; ++i) {
    if (command[i] == 0x00 || command[i] == 0x0A || command[i] == 0x0D) {
      SetError(handle, "command contains forbidden delimiter");
      return kTavricGoogccRejected;
    }
  }
  try {
    handle->reply = handle->session.command(std::string(reinterpret_cast<const char*>(command), length));
    // Thrown inside the try block, so an oversized reply poisons the handle even though the
    // session has already run the command.
    if (handle->reply.size() > kMaxReplyBytes) throw std::length_error("response exceeds2MiB");
  } catch (const std::exception& error) {
    // An empty text is what a successful step leaves, so an empty what() is replaced.
    SetError(handle, error.what()[0] != '\0' ? error.what() : "unknown controller failure");
    handle->poisoned = true;
    handle->reply.clear();
    return kTavricGoogccFailed;
  } catch (...) {
    SetError(handle, "unknown controller failure");
    handle->poisoned = true;
    handle->reply.clear();
    return kTavricGoogccFailed;
  }
  handle->error[0] = '\0';
  *out = reinterpret_cast<const uint8_t*>(handle->reply.data());
  *out_length = handle->reply.size();
  return kTavricGoogccOk;
}
}

namespace tavric_googcc {
Session* session_of(TavricGoogccHandle* handle) { return handle == nullptr ? nullptr : &handle->session; }
}  // namespace tavric_googcc
