/*
 * Handles the one command line that configures a host instead of starting it.
 * handle_install_options checks the arguments, the state folder, the file and its JSON in that
 * order, then passes the parsed settings to install_state::apply. Each step returns at its first
 * error, so apply is reached only with a fully parsed file. A failure is a chain of texts: the
 * file and JSON steps put their own context ahead of the cause, and long_form joins the parts.
 */
#include "tavric-app/install_options/install_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "strict-json/de.h"
#include "strict-json/error.h"
#include "strict-json/record.h"
#include "strict-json/value.h"

namespace tavric_app::install_options {
namespace {

constexpr std::string_view kOption = "--configure-install";

// Reads to end of file, so an empty file gives an empty string rather than an error. Only the
// system's error text is returned; the caller adds the path.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto os = [](int err) { return std::error_code(err, std::generic_category()).message(); };
  if (fd < 0) return std::unexpected(os(errno));
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read's error is kept first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os(err));
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<InstallSettings, std::string> parse_install_settings(std::string_view json) {
  strict_json::Document doc(json);
  strict_json::de::Reader reader(json);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(root.error().to_string());
  const auto fail = [&reader](strict_json::Error e) {
    return std::unexpected(reader.fix_position(std::move(e)).to_string());
  };
  if (root->kind() != strict_json::ValueKind::Object) {
    return fail(strict_json::record::type_error(*root, "struct InstallSettings"));
  }
  InstallSettings out;
  // Kept apart from the optionals because null leaves its slot empty:
  // {"edge_url":null,"edge_url":"b"} is still refused as a duplicate.
  bool seen[3] = {false, false, false};
  for (const auto member : root->members()) {
    std::optional<std::string>* slot = nullptr;
    std::size_t index = 0;
    if (member.key == "root_public_key") {
      slot = &out.root_public_key;
      index = 0;
    } else if (member.key == "edge_url") {
      slot = &out.edge_url;
      index = 1;
    } else if (member.key == "node_key_file") {
      slot = &out.node_key_file;
      index = 2;
    } else {
      return fail(strict_json::Error::custom("unknown field `" + std::string(member.key) +
                                             "`, expected one of `root_public_key`, `edge_url`, `node_key_file`"));
    }
    if (seen[index]) return fail(strict_json::Error::duplicate_field(member.key));
    seen[index] = true;
    if (member.value.kind() == strict_json::ValueKind::Null) continue;
    std::string text;
    if (auto st = strict_json::record::read_string(member.value, text); !st) return fail(std::move(st.error()));
    *slot = std::move(text);
  }
  // Runs after the member loop, so a bad member is reported ahead of anything finish() refuses.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  return out;
}

std::string Failure::long_form() const {
  std::string out;
  for (const auto& part : chain) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::expected<Outcome, Failure> handle_install_options(std::span<const std::string_view> args,
                                                       const std::optional<std::filesystem::path>& state_dir) {
  // args[0] is the program path, so a request needs at least two entries; any other first argument
  // means a normal start.
  if (args.size() < 2 || args[1] != kOption) return Outcome::not_requested;
  if (args.size() != 3) return std::unexpected(Failure{{"usage: --configure-install <file>"}});
  if (!state_dir) return std::unexpected(Failure{{"Tavric host state directory is unavailable"}});
  const std::filesystem::path path(args[2]);
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(Failure{{"read " + path.string(), bytes.error()}});
  auto settings = parse_install_settings(*bytes);
  if (!settings) return std::unexpected(Failure{{"read installation settings JSON", settings.error()}});
  const std::filesystem::path base = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto applied = install_state::apply(*state_dir, *settings, base); !applied) {
    return std::unexpected(Failure{{applied.error().message}});
  }
  return Outcome::applied;
}

}  // namespace tavric_app::install_options
