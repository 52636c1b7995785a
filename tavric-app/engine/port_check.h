// Before the reference host serves, its viewer port must be free: the host
// engine tries to bind it every 3 seconds, for as long as it takes, and shows
// why it cannot serve meanwhile.
//
//   co_await wait_until_port_free(8080);    // "Can't serve — port 8080 is in use (...)" while held
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_app {

inline constexpr ::platform::runtime::Duration kPortRetry = std::chrono::seconds(3);

// Opens a listening socket (address reuse on, backlog 128) on the IPv6 and
// then the IPv4 unspecified address and closes it again; the OS error's text
// of the first that fails.
std::expected<void, std::string> probe_port(std::uint16_t port);

using PortProbe = std::function<std::expected<void, std::string>(std::uint16_t)>;

// Returns once `probe` succeeds, clearing the serve error. Each failure logs
// "viewer port <port> not bindable: <error>", shows "Can't serve — port
// <port> is in use (<error>)" and waits `kPortRetry` on the runtime's clock.
::platform::runtime::Task<void> wait_until_port_free(std::uint16_t port, PortProbe probe = probe_port);

}  // namespace tavric_app
