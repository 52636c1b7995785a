// The framework's serialiser factory: every framework peer builds its
// cross-language serialiser instances here, so all of them encode alike
// (compatible struct mode, types registered by name) and bound what a read
// may take from its input by the same limits.
//
//   platform::serial::Registry xser = velid_transport_core::xlang::new_xser();
//   (void)platform::serial::register_struct<MyRecord>(xser);
//
// The instance is empty; callers register their types, then share it
// read-only.
#pragma once

#include "platform/serial/serial.h"

namespace velid_transport_core::xlang {

// The read bounds of every framework instance.
platform::serial::Limits framework_limits();

// A fresh instance with the framework's settings.
platform::serial::Registry new_xser();

}  // namespace velid_transport_core::xlang
