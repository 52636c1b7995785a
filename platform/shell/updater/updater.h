// The shell's updater: reads an update manifest from the first endpoint that
// answers with one, and downloads the package it names, verified against the
// configured minisign key before anything is installed. Only HTTPS is used,
// for endpoints, redirects and packages alike.
//
//   auto updater = Updater::create({.endpoints = {"https://dl.example/latest-{{target}}-{{arch}}.json"},
//                                   .pubkey = config_pubkey, .current_version = "1.4.0"});
//   auto update = updater->check();                  // expected<optional<Update>, UpdateError>
//   if (update && *update)
//     updater->download_and_install(**update, on_chunk, on_finished, install);
//
// A manifest is JSON: {"version": "2.0.0", "notes": "…", "pub_date": "…",
// "url": "https://…/package", "signature": "<base64 of the .minisig file>"}.
// Every call blocks; run it on a worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell::updater {

struct UpdateError {
  std::string message;  // a whole sentence
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the signature file's text
};

// Whether `candidate` should replace `current`.
using VersionComparator = std::function<bool(std::string_view current, std::string_view candidate)>;

// Dotted numeric versions ("1.10.0" > "1.9.2"); a pre-release suffix
// ("2.0.0-beta.1") ranks below its release.
bool newer_version(std::string_view current, std::string_view candidate);

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // templates with {{target}} and {{arch}}
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;
  std::string target = "darwin";
  std::string arch = "aarch64";
  VersionComparator comparator = newer_version;
  std::filesystem::path ca_file;  // extra trust anchors (tests); empty: the system's
  std::size_t max_manifest_bytes = 1u << 20;
  std::size_t max_package_bytes = std::size_t{1} << 30;
};

// The update manifest's reader.
std::expected<Update, UpdateError> parse_manifest(std::string_view json_text);

class Updater {
 public:
  // Refuses a key that does not read and any endpoint that is not HTTPS.
  static std::expected<Updater, UpdateError> create(UpdaterConfig config);
  // Replaces the endpoints with one (a switch's URL); same checks.
  std::expected<void, UpdateError> set_endpoint(std::string endpoint);

  // The endpoints with their placeholders filled, in order.
  std::vector<std::string> endpoints() const;

  // The first manifest an endpoint answers with; none when it is not newer.
  std::expected<std::optional<Update>, UpdateError> check() const;

  // Downloads the package, reporting each chunk's length and the announced
  // length; verifies it; hands the verified bytes to `install`.
  using OnChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;
  using Install = std::function<std::expected<void, std::string>(const std::string& package)>;
  std::expected<void, UpdateError> download_and_install(const Update& update, const OnChunk& on_chunk,
                                                        const std::function<void()>& on_finished,
                                                        const Install& install) const;

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

}  // namespace platform::shell::updater
