// The release-profile report written at every host start: the release ships
// one agreed set of TAVRIC_* switch values and compiled-in features, embedded
// here as a JSON document; the report says whether this process matches it,
// which switches differ, which are set that must never ship and which others
// are set. It only logs: nothing is enforced, and no free-form value (a path,
// an address, a secret) ever reaches the log.
//
//   release_profile::log_at_start();
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavric_app::release_profile {

// The release profile this build carries.
std::string_view embedded_document();
// The build's compiled features, comma-separated.
inline constexpr std::string_view kCompiledFeatures = "default,native-googcc,private-ax,webdata";
inline constexpr std::string_view kPlatform = "macos";

// A value as it may be logged: itself when it is 1 to 10 ASCII digits or one
// of "true", "false", "on", "off", "auto", "actor", "reference"; else "<set>".
std::string shown(std::string_view value);
// The texts joined with ","; "none" for none.
std::string join(const std::vector<std::string>& texts);

struct Flag {
  std::string name;
  std::string release;
  std::optional<std::string> actual;
  bool differs() const { return actual != release; }
};

struct Report {
  std::set<std::string> compiled;
  std::vector<std::string> missing_features;
  std::vector<std::string> extra_features;
  std::vector<Flag> flags;  // by name
  std::vector<std::string> must_not_ship;
  std::vector<std::string> other_variables;
  bool platform_section = false;
  std::string launcher;

  bool matches() const;
  std::string verdict() const;
  std::size_t differing() const;
  // Every flag as "NAME=<shown value>", "<unset>" for an unset one, space-separated.
  std::string flags_line() const;
};

// The relevant environment: the TAVRIC_* variables and the log filter, by
// name, a value that is not UTF-8 given as "<not unicode>".
using Environment = std::map<std::string, std::string>;

// Compares `env` with the profile `document`; the error is the text of the
// single "cannot be compared" warning.
std::expected<Report, std::string> compare(std::string_view document, const Environment& env,
                                           std::string_view compiled_features);

// The process's relevant environment.
Environment process_environment();

// Compares this process with the embedded profile and logs the result.
void log_at_start();
// Compares `env` with the embedded profile and logs the result as the start
// does. A flag that differs warns, but for one left unset whose switch turns
// on a path this build lacks: the launcher leaves those unset on purpose, and
// setting one changes nothing here, so it is told at info.
void log_comparison(const Environment& env);

// The switch values the platform's launcher (scripts/run.sh) starts the host
// with, by name: every release flag of the embedded profile (its own
// platform's section included) but those the switch table marks as turning
// on a path this build lacks, which the launcher leaves unset.
std::vector<std::pair<std::string, std::string>> launcher_environment();

}  // namespace tavric_app::release_profile
