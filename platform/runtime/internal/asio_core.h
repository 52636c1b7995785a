// Access to the runtime's Boost.Asio io_context, for code that drives
// sockets, descriptors and signals on the runtime's reactor. Include only in
// .cpp files: it pulls in Asio.
#pragma once

#include <boost/asio/io_context.hpp>

#include "platform/runtime/internal/runtime_core.h"

namespace platform::runtime::internal {

boost::asio::io_context& io_context(RuntimeCore& core);

}  // namespace platform::runtime::internal
