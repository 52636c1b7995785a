#include "host/web/acl/acl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "host/platform/state_dir/state_dir.h"
#include "platform/log/log.h"

namespace tavric_host::acl {
namespace fs = std::filesystem;
using authz::AccessMode;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "tavric_host::acl";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

std::string key_of(std::string_view provider, std::string_view subject) {
  std::string key(provider);
  key += ':';
  key += subject;
  return key;
}

std::uint64_t wall_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return kMax;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The open lock file, locked; unlocked and closed when dropped.
class HeldLock {
 public:
  static std::expected<HeldLock, std::string> take(const fs::path& file, int how) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected("acl: cannot create " + file.parent_path().string() + ": " + ec.message());
    const fs::path lock = file.string() + ".lock";
    // Owner-only: anyone else who could open it could hold the lock forever.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("acl: cannot open " + lock.string() + ": " + errno_text());
    while (::flock(fd, how) != 0) {
      if (errno == EINTR) continue;
      std::string text = "acl: cannot lock " + lock.string() + ": " + errno_text();
      ::close(fd);
      return std::unexpected(std::move(text));
    }
    return HeldLock(fd);
  }
  HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  explicit HeldLock(int fd) : fd_(fd) {}
  int fd_;
};

enum class ReadFailure { missing, other };

std::expected<std::string, std::pair<ReadFailure, std::string>> read_bytes(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto kind = errno == ENOENT ? ReadFailure::missing : ReadFailure::other;
    return std::unexpected(std::pair{kind, errno_text()});
  }
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto failure = std::pair{ReadFailure::other, errno_text()};
      ::close(fd);
      return std::unexpected(std::move(failure));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> unsigned_of(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<Entry> decode_record(const json& element) {
  if (!element.is_object()) return std::nullopt;
  Entry entry;
  for (auto [name, field] : {std::pair{"email", &entry.email}, std::pair{"provider", &entry.provider},
                             std::pair{"subject", &entry.subject}}) {
    auto it = element.find(name);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  auto expiry = unsigned_of(element, "auth_expiry_unix");
  auto granted = unsigned_of(element, "granted_unix");
  if (!expiry || !granted) return std::nullopt;
  entry.auth_expiry_unix = *expiry;
  entry.granted_unix = *granted;
  std::uint64_t version = 0;
  if (element.contains("schema_version")) {
    auto v = unsigned_of(element, "schema_version");
    if (!v) return std::nullopt;
    version = *v;
  }
  if (version == 0) {
    entry.mode_ceiling = AccessMode::View;
    entry.audio_receive_allowed = false;
    entry.schema_version = 0;
    return entry;
  }
  if (version != 1) return std::nullopt;
  entry.schema_version = 1;
  if (auto mode = element.find("mode_ceiling"); mode != element.end()) {
    if (!mode->is_string()) return std::nullopt;
    if (*mode == "View") {
      entry.mode_ceiling = AccessMode::View;
    } else if (*mode == "Control") {
      entry.mode_ceiling = AccessMode::Control;
    } else {
      return std::nullopt;
    }
  }
  if (auto audio = element.find("audio_receive_allowed"); audio != element.end()) {
    if (!audio->is_boolean()) return std::nullopt;
    entry.audio_receive_allowed = audio->get<bool>();
  }
  return entry;
}

// The array's records by key, later ones winning; none when it is not an array.
std::expected<Entries, std::string> decode_list(std::string_view text) {
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    try {
      json again = json::parse(text);
    } catch (const json::parse_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return std::unexpected(std::string("not JSON"));
  }
  if (!doc.is_array())
    return std::unexpected(std::string("expected a JSON array of records, found ") + doc.type_name());
  Entries entries;
  for (const auto& element : doc) {
    if (auto entry = decode_record(element)) entries[key_of(entry->provider, entry->subject)] = std::move(*entry);
  }
  return entries;
}

std::expected<void, std::string> sync_parent_dir(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  int rc = ::fsync(fd);
  std::string text = rc != 0 ? errno_text() : std::string();
  ::close(fd);
  if (rc != 0) return std::unexpected(std::move(text));
  return {};
}

std::expected<void, std::string> publish(const fs::path& file, const Entries& entries) {
  const std::string bytes = encode_list(entries);
  if (!file.has_parent_path()) return std::unexpected(std::string("acl: path has no parent directory"));
  const fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("acl: cannot create " + folder.string() + ": " + ec.message());
  std::string temp = (folder / ".acl-XXXXXX.tmp").string();
  int fd = ::mkstemps(temp.data(), 4);  // 0600
  if (fd < 0) return std::unexpected("acl: cannot create a temporary file: " + errno_text());
  std::size_t written = 0;
  std::string failure;
  while (written < bytes.size() && failure.empty()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "acl: cannot write " + temp + ": " + errno_text();
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  if (failure.empty() && ::fsync(fd) != 0) failure = "acl: cannot flush " + temp + ": " + errno_text();
  if (::close(fd) != 0 && failure.empty()) failure = "acl: cannot close " + temp + ": " + errno_text();
  if (failure.empty() && ::rename(temp.c_str(), file.c_str()) != 0) {
    failure = "acl: cannot replace " + file.string() + ": " + errno_text();
  }
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(failure));
  }
  if (auto synced = sync_parent_dir(folder); !synced) {
    TAVRIC_WARN(kTarget, "acl: parent dir sync failed after publish — state visible, crash-durability not guaranteed",
                {"error", synced.error()});
  }
  return {};
}

}  // namespace

std::optional<Entry> decode_record_text(std::string_view json_object) {
  auto doc = json::parse(json_object, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return decode_record(doc);
}

std::string encode_list(const Entries& entries) {
  std::vector<const Entry*> sorted;
  for (const auto& [key, entry] : entries) sorted.push_back(&entry);
  std::ranges::stable_sort(sorted, {}, [](const Entry* e) { return e->granted_unix; });
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Entry* e : sorted) {
    nlohmann::ordered_json record;
    record["email"] = e->email;
    record["provider"] = e->provider;
    record["subject"] = e->subject;
    record["auth_expiry_unix"] = e->auth_expiry_unix;
    record["granted_unix"] = e->granted_unix;
    record["mode_ceiling"] = std::string(authz::name_of(e->mode_ceiling));
    record["audio_receive_allowed"] = e->audio_receive_allowed;
    record["schema_version"] = e->schema_version;
    array.push_back(std::move(record));
  }
  // Text that is not UTF-8 is written with replacement characters, never refused.
  return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<fs::path> path() {
  auto dir = state_dir::state_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::expected<Entries, std::string> load_shared(const fs::path& file) {
  auto lock = HeldLock::take(file, LOCK_SH);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto bytes = read_bytes(file);
  if (!bytes) return Entries{};
  auto entries = decode_list(*bytes);
  if (!entries) return Entries{};
  return entries;
}

std::expected<Entries, std::string> load_for_mutation(const fs::path& file) {
  auto bytes = read_bytes(file);
  if (!bytes) {
    if (bytes.error().first == ReadFailure::missing) return Entries{};
    return std::unexpected("acl: prior file unreadable: " + bytes.error().second);
  }
  auto entries = decode_list(*bytes);
  if (!entries) return std::unexpected("acl: prior file corrupt: " + entries.error());
  return entries;
}

std::optional<StoredDecision> check_decision_at(const fs::path& file, std::string_view provider,
                                                std::string_view subject, std::uint64_t now_unix) {
  auto entries = load_shared(file);
  if (!entries) return std::nullopt;
  auto it = entries->find(key_of(provider, subject));
  if (it == entries->end() || now_unix >= it->second.auth_expiry_unix) return std::nullopt;
  return StoredDecision{it->second.auth_expiry_unix, it->second.mode_ceiling, it->second.audio_receive_allowed};
}

std::expected<std::uint64_t, std::string> grant_scoped_at(const fs::path& file, Entry entry,
                                                          std::uint64_t lifetime_secs, std::uint64_t now_unix) {
  entry.granted_unix = now_unix;
  entry.auth_expiry_unix = now_unix > kMax - lifetime_secs ? kMax : now_unix + lifetime_secs;
  entry.schema_version = 1;
  auto lock = HeldLock::take(file, LOCK_EX);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = load_for_mutation(file);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const std::uint64_t expiry = entry.auth_expiry_unix;
  (*entries)[key_of(entry.provider, entry.subject)] = std::move(entry);
  if (auto published = publish(file, *entries); !published) return std::unexpected(std::move(published.error()));
  return expiry;
}

std::expected<void, std::string> revoke_at(const fs::path& file, std::string_view provider, std::string_view subject) {
  auto lock = HeldLock::take(file, LOCK_EX);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = load_for_mutation(file);
  if (!entries) return std::unexpected(std::move(entries.error()));
  entries->erase(key_of(provider, subject));
  return publish(file, *entries);
}

std::vector<Entry> list_at(const fs::path& file) {
  auto entries = load_shared(file);
  std::vector<Entry> out;
  if (!entries) return out;
  for (auto& [key, entry] : *entries) out.push_back(std::move(entry));
  std::ranges::stable_sort(out, {}, &Entry::granted_unix);
  return out;
}

std::optional<StoredDecision> check_decision(std::string_view provider, std::string_view subject) {
  auto file = path();
  if (!file) return std::nullopt;
  return check_decision_at(*file, provider, subject, wall_now());
}

std::expected<std::uint64_t, std::string> grant_scoped(std::string_view email, std::string_view provider,
                                                       std::string_view subject, std::uint64_t lifetime_secs,
                                                       AccessMode mode_ceiling, bool audio_receive_allowed) {
  auto file = path();
  if (!file) return std::unexpected(std::string("acl: no state dir"));
  Entry entry{
      std::string(email), std::string(provider), std::string(subject), 0, 0, mode_ceiling, audio_receive_allowed, 1};
  return grant_scoped_at(*file, std::move(entry), lifetime_secs, wall_now());
}

std::expected<void, std::string> revoke(std::string_view provider, std::string_view subject) {
  auto file = path();
  if (!file) return std::unexpected(std::string("acl: no state dir"));
  return revoke_at(*file, provider, subject);
}

std::vector<Entry> list() {
  auto file = path();
  if (!file) return {};
  return list_at(*file);
}

}  // namespace tavric_host::acl
