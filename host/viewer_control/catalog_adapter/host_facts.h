// Facts about the host that the viewer-facing side and the access routes
// consult: its label, whether it runs in a container, and its address on
// the primary network. None of them fails; each has a last resort.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavric_host {

// The stored "host-name" as is, else the system's host name cut to its first
// label ("studio.local" and "studio.lan.example" give "studio"), else "host".
std::string device_label();
// The host-name rule alone, over a host name as the system gives it.
std::string label_from_hostname(std::string_view output);

// TAVRIC_CONTAINER "true"/"1" or "false"/"0" decides; otherwise the
// container marker files, then the "container" variable. Evaluated on every
// call; the first call logs the answer.
bool is_container();

// The local IPv4 address the system would route public traffic from; none
// without a route. Nothing is sent.
std::optional<std::string> primary_lan_ip();

}  // namespace tavric_host
