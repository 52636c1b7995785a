// The narrow C interface to one controller session: one text command in, one
// JSON reply out. A handle is bound to the thread that created it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct TavricGoogccHandle;

// Result codes of tavric_googcc_step.
enum : int {
  kTavricGoogccOk = 0,
  kTavricGoogccRejected = 1,  // input refused before the session; nothing changed
  kTavricGoogccFailed = 2,    // the command failed inside the session; the handle is poisoned
  kTavricGoogccPoisoned = 3,  // an earlier failure poisoned the handle
};

int tavric_googcc_abi_version();
TavricGoogccHandle* tavric_googcc_create();
void tavric_googcc_destroy(TavricGoogccHandle* handle);
const char* tavric_googcc_error(const TavricGoogccHandle* handle);
int tavric_googcc_step(TavricGoogccHandle* handle, const uint8_t* command, size_t length, const uint8_t** out,
                       size_t* out_length);
}

namespace tavric_googcc {
class Session;
// For tests of the interface's own bounds: the session behind a handle.
Session* session_of(TavricGoogccHandle* handle);
}  // namespace tavric_googcc
