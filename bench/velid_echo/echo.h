// An RPC server for benchmarks: answers every call on the connection with
// its request payload and an OK trailer, one task per stream, until the
// connection ends.
//
//   rt::spawn(bench::velid_echo::serve(pair.b_conn)).detach();
#pragma once

#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace bench::velid_echo {

platform::runtime::Task<void> serve(platform::p2p::Connection conn);

}  // namespace bench::velid_echo
