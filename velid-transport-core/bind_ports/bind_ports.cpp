/*
 * Remembers the UDP ports a node bound and offers them again on its next start. One function
 * decides from the configuration which address families take part; the later steps obey that
 * choice. Before binding, the stored record is read and each port is probed with a short-lived
 * socket; after binding, the actual ports are written back through a temporary file and a rename.
 * Parsing is strict about types and ranges and returns its errors as text, which the reader logs
 * before carrying on without a record.
 */
#include "velid-transport-core/bind_ports/bind_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/log/log.h"
#include "velid-transport-core/endpoint_config/socket_addr.h"

namespace velid_transport_core::bind_ports {
namespace {

constexpr const char* kTarget = "velid_transport_core::bind_ports";
using nlohmann::json;

// Gives texts such as "No such file or directory (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// Success has two forms: a value, or an empty optional for a null where null is allowed. For a
// u16, 70000 and -1 are "invalid value" errors, while 1.0 or "1" is an "invalid type" error.
template <typename T>
std::expected<std::optional<T>, std::string> number(const json& v, const char* expected, bool nullable) {
  if (nullable && v.is_null()) return std::optional<T>{};
  // The sign is checked before the value is read as unsigned; a negative number would otherwise
  // turn into a huge one.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return std::optional<T>(static_cast<T>(n));
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  }
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), expected));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// The four values in key order, each possibly missing.
std::expected<Record, std::string> from_values(const json* schema, const json* version, const json* v4,
                                               const json* v6) {
  // Both required fields are checked for presence before any type is judged, so a missing version
  // is reported even when the schema has the wrong type.
  if (schema == nullptr) return std::unexpected(std::string("missing field `schema`"));
  if (version == nullptr) return std::unexpected(std::string("missing field `version`"));
  if (!schema->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(*schema)));
  Record r;
  r.schema = schema->get<std::string>();
  auto ver = number<std::uint32_t>(*version, "u32", false);
  if (!ver) return std::unexpected(ver.error());
  // The first star opens the expected, the second the optional, which holds a value here because
  // null was not allowed.
  r.version = **ver;
  for (auto [v, out] : {std::pair{v4, &r.v4}, std::pair{v6, &r.v6}}) {
    if (v == nullptr) continue;
    auto port = number<std::uint16_t>(*v, "u16", true);
    if (!port) return std::unexpected(port.error());
    // Missing, null and 0 all leave the port empty, so later code never sees a recorded port of 0.
    if (*port && **port != 0) *out = **port;
  }
  return r;
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

}  // namespace

std::string serialize(const Record& record) {
  // The ordered type keeps insertion order; the plain one sorts keys and would put "v4" and "v6"
  // ahead of "version".
  nlohmann::ordered_json j;
  j["schema"] = record.schema;
  j["version"] = record.version;
  if (record.v4) j["v4"] = *record.v4;
  if (record.v6) j["v6"] = *record.v6;
  return j.dump(2) + "\n";
}

std::expected<Record, std::string> parse(std::string_view text) {
  // Keys at depth 1 are the record's own: nested values of unknown keys do not count.
  std::set<std::string> keys;
  std::string duplicate;
  // The finished document holds one value per key, so a repeated key can be seen only while
  // parsing. Returning true keeps every element.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      auto key = parsed.get<std::string>();
      if (!keys.insert(key).second && duplicate.empty()) duplicate = std::move(key);
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
  auto member = [&](const char* name) -> const json* {
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
  };
  if (doc.is_object()) return from_values(member("schema"), member("version"), member("v4"), member("v6"));
  if (doc.is_array()) {
    // Positions stand for schema, version, v4 and v6. Two elements are enough, and a null third
    // element followed by 5001 sets only the IPv6 port.
    if (doc.size() < 2 || doc.size() > 4) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Record with 4 elements", doc.size()));
    }
    return from_values(&doc[0], &doc[1], doc.size() > 2 ? &doc[2] : nullptr, doc.size() > 3 ? &doc[3] : nullptr);
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct Record", describe(doc)));
}

std::string debug(const PreferredPorts& ports) {
  auto one = [](const std::optional<std::uint16_t>& p) { return p ? fmt::format("Some({})", *p) : "None"; };
  return fmt::format("PreferredPorts {{ v4: {}, v6: {} }}", one(ports.v4), one(ports.v6));
}

std::optional<PortReuse> PortReuse::for_node(const CoreEndpointConfig* config, const std::filesystem::path& node_dir) {
  PortReuse r;
  r.path_ = node_dir / kFileName;
  // Without a configuration both families are reused, with no particular IP to probe.
  if (config == nullptr) return r;
  if (!config->reuse_bind_ports) return std::nullopt;
  for (const auto* text : {&config->bind_addr, &config->bind_addr_v6}) {
    if (!text->has_value()) continue;
    auto addr = endpoint_config::parse_socket_addr(endpoint_config::trim(**text));
    // Only ephemeral binds are reused: a fixed port is the operator's choice.
    if (!addr || addr->port != 0) return std::nullopt;
    // The parsed address decides the family, not the field it came from; if both fields hold the
    // same family, the first one is kept.
    auto& slot = addr->ip.v4 ? r.v4_ip_ : r.v6_ip_;
    if (!slot) slot = addr->ip;
  }
  r.reuse_v4_ = r.v4_ip_.has_value() || !config->clear_ip_transports;
  r.reuse_v6_ = r.v6_ip_.has_value() || !config->clear_ip_transports;
  if (!r.reuse_v4_ && !r.reuse_v6_) return std::nullopt;
  return r;
}

std::optional<Record> PortReuse::read(const std::filesystem::path& path) {
  const std::string file = path_text(path);
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A failure partway through also discards the bytes already read, because the error is
      // checked before parsing.
      if (n < 0) err = errno;
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // A missing file is normal on a first start, so it is not logged.
  if (err == ENOENT) return std::nullopt;
  if (err != 0) {
    TAVRIC_WARN(kTarget, fmt::format("ignoring unreadable bind-port record: {}", os_error(err)), {"file", file});
    return std::nullopt;
  }
  auto record = parse(bytes);
  if (!record) {
    TAVRIC_WARN(kTarget, fmt::format("ignoring corrupt bind-port record: {}", record.error()), {"file", file});
    return std::nullopt;
  }
  // A record refused here counts as absent, so the next successful write replaces it.
  if (record->schema != kSchema || record->version != kVersion) {
    TAVRIC_WARN(kTarget, "ignoring bind-port record with an unknown schema or version", {"file", file},
                {"schema", record->schema}, {"version", record->version});
    return std::nullopt;
  }
  return std::move(*record);
}

// Binds a throwaway UDP socket to the address and closes it at once; nothing is sent. Any failure
// counts as not free and is logged with its cause.
bool PortReuse::free(const topology::SocketAddr& addr) {
  const std::string text = addr.to_string();
  auto refuse = [&](int err) {
    TAVRIC_INFO(kTarget, fmt::format("last bound port is not available, binding a fresh one: {}", os_error(err)),
                {"addr", text});
    return false;
  };
  const int fd = ::socket(addr.ip.v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refuse(errno);
  int rc = 0;
  if (addr.ip.v4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr.port);
    std::memcpy(&sa.sin_addr, addr.ip.bytes.data(), 4);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    // Without this option a wildcard IPv6 bind may claim the IPv4 port too, and an IPv4 socket on
    // the same number would make the IPv6 port look taken.
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      const int err = errno;
      ::close(fd);
      return refuse(err);
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(addr.port);
    std::memcpy(&sa.sin6_addr, addr.ip.bytes.data(), 16);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  // Saved before close, which may overwrite errno; the value matters only when the bind failed.
  const int err = errno;
  ::close(fd);
  return rc == 0 ? true : refuse(err);
}

PreferredPorts PortReuse::preferred() const {
  PreferredPorts out;
  const auto record = read(path_);
  if (!record) return out;
  // The families are probed separately, so a taken IPv4 port does not cost the node its IPv6 one.
  // The probe uses the configured IP, since a port can be free on one address and taken on
  // another.
  if (record->v4 && reuse_v4_) {
    topology::SocketAddr a{v4_ip_.value_or(topology::IpAddr{}), *record->v4};
    if (PortReuse::free(a)) out.v4 = record->v4;  // NOLINT(clang-analyzer-unix.Malloc): the port probe, not C's free
  }
  if (record->v6 && reuse_v6_) {
    topology::SocketAddr a{v6_ip_.value_or(topology::IpAddr{.v4 = false}), *record->v6};
    if (PortReuse::free(a)) out.v6 = record->v6;  // NOLINT(clang-analyzer-unix.Malloc): the port probe, not C's free
  }
  return out;
}

void PortReuse::record(const std::vector<std::string>& bound) const {
  Record next;
  for (const auto& text : bound) {
    auto addr = endpoint_config::parse_socket_addr(text);
    if (!addr || addr->port == 0) continue;
    auto& slot = addr->ip.v4 ? next.v4 : next.v6;
    if (!slot) slot = addr->port;
  }
  if (!reuse_v4_) next.v4.reset();
  if (!reuse_v6_) next.v6.reset();
  // With no port to store, an existing record is left as it is.
  if (!next.v4 && !next.v6) return;
  // Unchanged ports cause no write. A family that has disappeared counts as a change: an old 5000
  // and 5001 against a new 5000 alone rewrites the file without "v6".
  if (auto old = read(path_); old && old->v4 == next.v4 && old->v6 == next.v6) return;

  const std::string file = path_text(path_);
  const std::string bytes = serialize(next);
  std::filesystem::path tmp = path_;
  // Yields a name like "bind-ports.json.tmp-123" beside the target, so the rename stays within one
  // directory, and the process id keeps two processes off the same temporary file.
  tmp.replace_extension(fmt::format("json.tmp-{}", ::getpid()));
  // Callers build the error text before this runs, so removing the temporary file cannot change
  // the reported errno.
  auto fail = [&](const std::string& why) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    TAVRIC_WARN(kTarget, fmt::format("could not record bound ports: {}", why), {"file", file});
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  std::size_t done = 0;
  // A write may accept only part of the data, so the loop continues from the first unwritten byte.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO is reported in its place.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  // Close can still report a delayed write error, so the old record is replaced only after it
  // succeeds.
  if (::close(fd) != 0) return fail(os_error(errno));
  // The rename swaps the file in one step: a reader finds either the old record or the complete
  // new one.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail(os_error(errno));
  auto port = [](const std::optional<std::uint16_t>& p) { return p ? std::to_string(*p) : std::string("none"); };
  TAVRIC_DEBUG(kTarget, "recorded bound ports", {"file", file}, {"v4", port(next.v4)}, {"v6", port(next.v6)});
}

}  // namespace velid_transport_core::bind_ports
