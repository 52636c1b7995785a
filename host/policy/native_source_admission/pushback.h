// Native pushback on the encoder, as admission and the capture side name it:
// none, or drop one frame in n (n >= 2). The value itself lives with the
// ledger, which stores it in every Work and reservation.
#pragma once

#include "host/media/native_source_work/pushback.h"

namespace tavric_host::native_source_admission {
namespace pushback = native_source_work::pushback;
}  // namespace tavric_host::native_source_admission
