/*
 * Works out the host's label, whether it runs in a container, and the local address used for
 * public traffic, turning each failed system call into a fallback or an empty result. The label
 * prefers stored state over the system's name, which passes through the trimming and cutting rule.
 * The container verdict is worked out afresh on each call; only its log line is limited by a
 * process-wide budget.
 */
#include "host/viewer_control/catalog_adapter/host_facts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "host/platform/logging/log_budget.h"
#include "host/platform/state_dir/state_dir.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host {

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The machine's host name, or none when it cannot be read. A name that
// fills the whole buffer may have been cut short, so it is not used.
std::optional<std::string> read_hostname() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size()) != 0) return std::nullopt;
  const std::size_t length = ::strnlen(name.data(), name.size());
  if (length == name.size()) return std::nullopt;
  std::string out(name.data(), length);
  // A host name is raw bytes to the system; one that is not valid UTF-8 is treated as unreadable,
  // so the label falls back to "host".
  if (!platform::env::is_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::string label_from_hostname(std::string_view output) {
  std::string_view name = trim(output);
  constexpr std::string_view kLocal = ".local";
  // Repeated, so "a.local.local" loses both suffixes and leaves "a".
  while (name.size() >= kLocal.size() && name.substr(name.size() - kLocal.size()) == kLocal) {
    name.remove_suffix(kLocal.size());
  }
  // Without a dot, find gives npos and substr keeps the whole name.
  name = name.substr(0, name.find('.'));
  return name.empty() ? std::string("host") : std::string(name);
}

std::string device_label() {
  // A stored name skips the cutting rule, so it may contain dots or spaces.
  if (auto stored = state_dir::read_state("host-name")) return *stored;
  auto output = read_hostname();
  if (!output) return "host";
  return label_from_hostname(*output);
}

bool is_container() {
  bool answer = false;
  const auto value = platform::env::read("TAVRIC_CONTAINER");
  const auto text = value.text();
  if (text && (*text == "true" || *text == "1")) {
    answer = true;
  } else if (text && (*text == "false" || *text == "0")) {
    answer = false;
  } else {
    // The error_code overloads do not throw: a marker path that cannot be examined counts as
    // absent.
    std::error_code ignored;
    answer = std::filesystem::exists("/.dockerenv", ignored) ||
             std::filesystem::exists("/run/.containerenv", ignored) || platform::env::read("container").is_set();
  }
  if (logging::process_budget(logging::Budget::container_verdict).once()) {
    TAVRIC_INFO("tavric_host", "container detection settled", {"container", answer});
  }
  return answer;
}

std::optional<std::string> primary_lan_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> address;
  // Zero address and zero port leave both choices to the system. Connecting then picks the route
  // and fixes the source address, which getsockname reads back.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // Any globally routable address serves: connecting a UDP socket sends nothing.
  if (::inet_pton(AF_INET, "1.1.1.1", &target.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) != nullptr) {
      address = std::string(text.data());
    }
  }
  ::close(fd);
  return address;
}

}  // namespace tavric_host
