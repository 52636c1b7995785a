/*
 * Turns the saved access routes and passkey minutes into JSON text and back, and carries that text
 * to and from disk. Loading keeps three outcomes apart: no path or no file gives the launch
 * default, a well-formed file gives its contents, and a failed read or parse gives both routes off
 * plus a warning. Saving fills a temporary file first and then moves it over the target.
 */
#include "host/web/local_control/preferences.h"

#include <tuple>

#include "host/platform/install_settings/install_settings.h"
#include "host/platform/state_dir/state_dir.h"
#include "platform/log/log.h"
#include "strict-json/de.h"
#include "strict-json/record.h"
#include "strict-json/value.h"
#include "strict-json/write.h"

namespace strict_json::record {

// Array elements are matched by position, so the order of this tuple is part of the file format:
// [false,true,30] reads as lan false, edge true, 30 minutes.
template <>
struct Record<tavric_host::local_control::Preferences> {
  using P = tavric_host::local_control::Preferences;
  static constexpr std::string_view expected = "struct Preferences";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&P::lan>("lan", Presence::required), field<&P::edge>("edge", Presence::required),
                      field<&P::passkey_minutes>("passkey_minutes", Presence::defaulted));
};

}  // namespace strict_json::record

namespace tavric_host::local_control {
namespace {

constexpr const char* kTarget = "tavric_host::local_control";

}  // namespace

std::expected<Preferences, std::string> parse_preferences(std::string_view text) {
  strict_json::Document doc(text);
  strict_json::de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(root.error().to_string());
  auto prefs = strict_json::record::read_record<Preferences>(*root);
  if (!prefs) return std::unexpected(reader.fix_position(std::move(prefs.error())).to_string());
  // Text after a complete value shows up only here: {"lan":true,"edge":false} x yields a full
  // record first and is then refused.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  // Zero fits the 16-bit field, so reading the record lets it through; 65536 does not fit and has
  // already failed above.
  if (prefs->passkey_minutes == 0) {
    return std::unexpected(std::string("invalid value: 0, expected passkey minutes from 1 to 65535"));
  }
  return *prefs;
}

std::string preferences_json(const Preferences& prefs) {
  strict_json::write::Writer out;
  out.begin_object()
      .key("lan")
      .boolean(prefs.lan)
      .key("edge")
      .boolean(prefs.edge)
      .key("passkey_minutes")
      .number(static_cast<std::uint64_t>(prefs.passkey_minutes))
      .end_object();
  return std::string(out.text());
}

std::optional<std::filesystem::path> preferences_path() {
  auto dir = state_dir::state_dir();
  if (!dir) return std::nullopt;
  return *dir / kPreferencesFile;
}

Preferences default_preferences(bool velid_requested) {
  return Preferences{.lan = true, .edge = velid_requested, .passkey_minutes = kDefaultPasskeyMinutes};
}

Preferences load_preferences(const std::optional<std::filesystem::path>& path, bool velid_requested) {
  if (!path) return default_preferences(velid_requested);
  std::string error;
  // The outer result fails when reading fails, while the inner optional is empty when there is no
  // file. Only the latter may lead to the defaults, because they open the LAN.
  if (auto text = install_settings::read_optional(*path); !text) {
    error = text.error().message;
  } else if (!*text) {
    return default_preferences(velid_requested);
  } else if (auto prefs = parse_preferences(**text); !prefs) {
    error = prefs.error();
  } else {
    return *prefs;
  }
  TAVRIC_WARN(kTarget, "Could not read saved access routes; off-machine access stays off", {"error", error});
  return Preferences{.lan = false, .edge = false, .passkey_minutes = kDefaultPasskeyMinutes};
}

std::expected<void, std::string> write_preferences(const std::optional<std::filesystem::path>& path,
                                                   const Preferences& prefs) {
  if (!path) return std::unexpected(std::string("Host state is unavailable"));
  auto temp = install_settings::private_temp_file(*path, preferences_json(prefs));
  if (!temp) return std::unexpected(temp.error().message);
  // The target is first touched here, so an error while preparing the temporary file leaves the
  // earlier preferences in place.
  if (auto moved = temp->persist_replace(*path); !moved) return std::unexpected(moved.error().message);
  return {};
}

}  // namespace tavric_host::local_control
