#include "tray-ipc/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/env/env.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/poison_mutex.h"
#include "strict-json/de.h"
#include "strict-json/record.h"
#include "strict-json/value.h"
#include "strict-json/write.h"

namespace strict_json::record {

template <>
struct Record<tavric_tray_ipc::settings::Settings> {
  using S = tavric_tray_ipc::settings::Settings;
  static constexpr std::string_view expected = "struct Settings";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field<&S::enable_input>("enable_input", Presence::defaulted),
      field<&S::video_width>("video_width", Presence::defaulted), field<&S::encoder>("encoder", Presence::defaulted),
      field<&S::page_port>("page_port", Presence::defaulted), field<&S::base_mbps>("base_mbps", Presence::defaulted),
      field<&S::chroma_mbps>("chroma_mbps", Presence::defaulted),
      field<&S::notify_connections>("notify_connections", Presence::defaulted),
      field<&S::prevent_sleep>("prevent_sleep", Presence::defaulted));
};

}  // namespace strict_json::record

namespace tavric_tray_ipc::settings {
namespace {

constexpr std::string_view kAppFolder = "com.ilvex.tavric-desktop";

Error os_error(int err, std::string message) {
  return Error{.kind = Error::Kind::io, .os_error = err, .message = std::move(message)};
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::exchange(o.fd_, -1)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int close() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc;
  }
  void persisted() { path_.clear(); }

 private:
  std::filesystem::path path_;
  int fd_;
};

Result<TempFile> create_temp(const std::filesystem::path& folder) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  for (;;) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kChars[pick(rng)]);
    std::filesystem::path path = folder / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), fd);
    // A name another writer holds: draw again.
    if (errno == EEXIST) continue;
    const int err = errno;
    return std::unexpected(os_error(err, "create " + path.string() + ": " + errno_text(err)));
  }
}

// The folder is made only when it is missing, so a save into an existing one
// does not walk its path first.
Result<TempFile> create_temp_in(const std::filesystem::path& folder) {
  auto temp = create_temp(folder);
  if (temp || temp.error().os_error != ENOENT) return temp;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error(ec.value(), "create " + folder.string() + ": " + ec.message()));
  return create_temp(folder);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(os_error(err, errno_text(err)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

platform::runtime::PoisonMutex<int>& write_lock() {
  static platform::runtime::PoisonMutex<int> lock;
  return lock;
}

}  // namespace

std::filesystem::path dir() {
  const platform::env::Value home = platform::env::read("HOME");
  const std::filesystem::path base = home.text() ? std::filesystem::path(std::string(*home.text())) : ".";
  return base / "Library" / "Application Support" / kAppFolder;
}

std::filesystem::path config_dir() { return dir(); }

std::filesystem::path file() { return dir() / "settings.json"; }

std::expected<Settings, std::string> parse(std::string_view json) {
  strict_json::Document doc(json);
  strict_json::de::Reader reader(json);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(root.error().to_string());
  auto record = strict_json::record::read_record<Settings>(*root);
  if (!record) return std::unexpected(reader.fix_position(std::move(record.error())).to_string());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  return std::move(*record);
}

std::string to_json(const Settings& s) {
  std::string out = "{\n";
  const auto line = [&out](std::string_view key, const std::string& value, bool last = false) {
    out += "  ";
    strict_json::write::append_string(out, key);
    out += ": ";
    out += value;
    out += last ? "\n" : ",\n";
  };
  const auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  std::string encoder;
  strict_json::write::append_string(encoder, s.encoder);
  line("enable_input", boolean(s.enable_input));
  line("video_width", std::to_string(s.video_width));
  line("encoder", encoder);
  line("page_port", std::to_string(s.page_port));
  line("base_mbps", std::to_string(s.base_mbps));
  line("chroma_mbps", std::to_string(s.chroma_mbps));
  line("notify_connections", boolean(s.notify_connections));
  line("prevent_sleep", boolean(s.prevent_sleep), true);
  out += "}";
  return out;
}

std::string to_compact_json(const Settings& s) {
  strict_json::write::Writer w;
  w.begin_object()
      .key("enable_input")
      .boolean(s.enable_input)
      .key("video_width")
      .number(static_cast<std::uint64_t>(s.video_width))
      .key("encoder")
      .string(s.encoder)
      .key("page_port")
      .number(static_cast<std::uint64_t>(s.page_port))
      .key("base_mbps")
      .number(static_cast<std::uint64_t>(s.base_mbps))
      .key("chroma_mbps")
      .number(static_cast<std::uint64_t>(s.chroma_mbps))
      .key("notify_connections")
      .boolean(s.notify_connections)
      .key("prevent_sleep")
      .boolean(s.prevent_sleep)
      .end_object();
  return std::string(w.text());
}

Result<Settings> load_from(const std::filesystem::path& path) {
  const std::string prefix = "Could not read " + path.string() + ": ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Settings{};
    return std::unexpected(os_error(err, prefix + errno_text(err)));
  }
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err, prefix + errno_text(err)));
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = parse(text);
  if (!parsed) {
    return std::unexpected(Error{.kind = Error::Kind::invalid_data, .os_error = 0, .message = prefix + parsed.error()});
  }
  return std::move(*parsed);
}

Result<Settings> load() { return load_from(file()); }

Result<void> save_at(const std::filesystem::path& path, const Settings& settings) {
  const std::filesystem::path folder = path.parent_path();
  platform::runtime::assert_that(!folder.empty(), "settings path includes its directory");
  auto temp = create_temp_in(folder);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto w = write_all(temp->fd(), to_json(settings)); !w) {
    w.error().message = "write " + temp->path().string() + ": " + w.error().message;
    return std::unexpected(std::move(w.error()));
  }
  if (::fsync(temp->fd()) != 0 || temp->close() != 0) {
    const int err = errno;
    return std::unexpected(os_error(err, "sync " + temp->path().string() + ": " + errno_text(err)));
  }
  if (::rename(temp->path().c_str(), path.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(os_error(err, "rename to " + path.string() + ": " + errno_text(err)));
  }
  temp->persisted();
  return {};
}

Result<void> update_at(const std::filesystem::path& path, const std::function<void(Settings&)>& change) {
  auto guard = write_lock().lock();
  if (!guard) return std::unexpected(Error{.kind = Error::Kind::unavailable, .message = "Settings are unavailable"});
  auto record = load_from(path);
  if (!record) return std::unexpected(std::move(record.error()));
  change(*record);
  return save_at(path, *record);
}

Result<void> update(const std::function<void(Settings&)>& change) { return update_at(file(), change); }

Result<void> set_prevent_sleep(bool on) {
  return update([on](Settings& s) { s.prevent_sleep = on; });
}

Result<void> set_notify_connections(bool on) {
  return update([on](Settings& s) { s.notify_connections = on; });
}

Result<void> save_page_record_at(const std::filesystem::path& path, const Settings& page) {
  return update_at(path, [&page](Settings& stored) {
    const bool keep = stored.prevent_sleep;
    stored = page;
    stored.prevent_sleep = keep;
  });
}

Result<void> save_page_record(const Settings& page) { return save_page_record_at(file(), page); }

}  // namespace tavric_tray_ipc::settings
