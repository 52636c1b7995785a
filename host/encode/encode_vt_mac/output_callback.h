// The session's output callback, for the session to be created with and for
// benchmarks that replay samples through it.
#pragma once

#include <cstdint>

#include "platform/mac/videotoolbox/session.h"

namespace tavric_host::encode_vt_mac {

// `context` is the session's CallbackState.
void vt_output_callback(void* context, std::uintptr_t frame_refcon, platform::mac::videotoolbox::OSStatus status,
                        platform::mac::videotoolbox::InfoFlags flags,
                        const platform::mac::videotoolbox::EncodedSample* sample);

}  // namespace tavric_host::encode_vt_mac
