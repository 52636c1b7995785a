/*
 * Checks a process's TAVRIC_* variables and compiled features against a JSON profile held in the
 * program, and logs the outcome. `compare` does the work without touching the process: it parses
 * the document, merges the platform's section over the common flags and sorts what it finds into a
 * `Report`. `log_at_start` feeds it the variables gathered by `process_environment`, while
 * `launcher_environment` runs it on an empty environment just to get the merged release values.
 * Values taken from the environment are reduced by `shown` or replaced by "<set>" before they are
 * logged; release values come from the embedded document and are logged as they stand.
 */
#include "tavric-app/release_profile/release_profile.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/env/env.h"
#include "platform/env/switches.h"
#include "platform/log/log.h"
#include "strict-json/de.h"
#include "strict-json/value.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere in a header

namespace tavric_app::release_profile {

namespace {

constexpr std::string_view kTarget = "tavric_host::release_profile";
constexpr std::string_view kLogFilter = "TAVRIC_LOG";
constexpr std::string_view kPrefix = "TAVRIC_";
// Names reported in `Report::launcher` and nowhere else. `compare` passes over them before it
// looks at the excluded names, so TAVRIC_VELID may be set without spoiling the match although the
// document lists it under `excluded`.
constexpr std::array<std::string_view, 1> kLauncherSwitches{"TAVRIC_VELID"};

// `compare` takes its input from `environment`, `platform_environment`, `build_features` and
// `excluded`; of `excluded` only the names count, not the reasons beside them. A flag's value must
// be a JSON string, since `string_members` passes over numbers and booleans.
constexpr std::string_view kDocument = R"JSON({
  "schema": 1,
  "baseline": {
    "build_number": 4732,
    "version": "0.2.4732",
    "signed_binary_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
    "signed_plist_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
    "accepted_environment": {},
    "selected_field_trials": "",
    "native_session_sha256": "0000000000000000000000000000000000000000000000000000000000000000"
  },
  "build_features": ["tavric-host/native-googcc", "tavric-host/webdata"],
  "environment": {
    "TAVRIC_DC_CAPACITY_PROBE": "1",
    "TAVRIC_DC_RECOVERY_BUDGET": "0",
    "TAVRIC_HOST_CONTROL_MODE": "actor",
    "TAVRIC_MIXED_CHROMA_CAPACITY": "1",
    "TAVRIC_MULTISTREAM": "1",
    "TAVRIC_NATIVE_AV1_FIXED": "0",
    "TAVRIC_NATIVE_CADENCE_SUPPRESS": "1",
    "TAVRIC_NATIVE_CWND_PUSHBACK": "1",
    "TAVRIC_NATIVE_FIRST_KEY_TAIL_SENTINEL": "0",
    "TAVRIC_NATIVE_GOOGCC": "auto",
    "TAVRIC_NATIVE_H264_FEC_RESERVATION_ONLY": "0",
    "TAVRIC_NATIVE_H264_FLEXFEC": "0",
    "TAVRIC_NATIVE_HEVC_FLEXFEC": "0",
    "TAVRIC_NATIVE_IDLE_TAIL_DISCOVERY": "1",
    "TAVRIC_NATIVE_KEY_TAIL_PADDING": "1",
    "TAVRIC_NATIVE_PACER_SMALL_BURST": "1",
    "TAVRIC_NATIVE_QUIET_REPAIR": "1",
    "TAVRIC_NATIVE_RECOVERY_PADDING_GATE": "1",
    "TAVRIC_NATIVE_REPAIR_COMPLETION": "0",
    "TAVRIC_NATIVE_REPAIR_COPY": "1",
    "TAVRIC_NATIVE_REPAIR_OBLIGATION": "1",
    "TAVRIC_NATIVE_SOURCE_ADMISSION": "1",
    "TAVRIC_RTC_PARTIAL": "1",
    "TAVRIC_RTC_PLT_MS": "150",
    "TAVRIC_WT_FRAMESTREAMS": "0",
    "TAVRIC_WT_FRAME_CAPACITY_PROBE": "0",
    "TAVRIC_WT_SINGLE_MIXED_CAPACITY": "0",
    "TAVRIC_NATIVE_SINGLE_SESSION": "1"
  },
  "platform_environment": {
    "macos": {"TAVRIC_NATIVE_PLAYOUT_MAX_MS": "100"},
    "windows": {},
    "linux-container": {"TAVRIC_LINUX_DAMAGE_COPY": "1"}
  },
  "differences": {
    "TAVRIC_NATIVE_GOOGCC": "auto picks the delay-based controller once the path reports its feedback",
    "TAVRIC_NATIVE_SINGLE_SESSION": "one native session per viewer; a second connection replaces the first",
    "TAVRIC_LINUX_DAMAGE_COPY": "the container's capture copies only the damaged rows"
  },
  "excluded": {
    "TAVRIC_VELID": "remote access is supplied by the platform launcher",
    "TAVRIC_BASE_AU_DIAG": "optional diagnostic",
    "TAVRIC_NATIVE_GOOGCC_TIMING": "high-volume diagnostic",
    "TAVRIC_LOG": "diagnostic level override",
    "TAVRIC_UPDATE_URL": "test-only updater endpoint",
    "TAVRIC_HEVC": "qualification codec pin",
    "TAVRIC_RTP_HEVC": "qualification codec pin",
    "TAVRIC_NATIVE_PLAYOUT_MAX_MS": "supplied by the macOS section only"
  }
})JSON";

bool all_digits(std::string_view v) {
  // `all_of` holds for an empty range, so the emptiness test is what makes an empty value come out
  // as "<set>".
  return !v.empty() && v.size() <= 10 && std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Blank text has to leave here: `substr` throws when its start lies past the end. The view
  // returned points into `s` and copies nothing.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

std::string joined_by(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (const auto& t : texts) {
    // The separator goes in only once `out` holds text, so none stands at either end. No texts
    // give an empty string, which `join` replaces with "none".
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

std::optional<strict_json::BufferedValue> member(strict_json::BufferedValue object, std::string_view name) {
  if (object.kind() != strict_json::ValueKind::Object) return std::nullopt;
  std::optional<strict_json::BufferedValue> found;
  // The scan does not stop at the first hit, so of several members with the same key the last one
  // counts, the same rule as in `string_members`. A missing member and a value that is no object
  // both give nothing; the kind of the value found is left to the caller to check.
  for (const auto m : object.members()) {
    if (m.key == name) found = m.value;
  }
  return found;
}

// The string-valued members of an object into `out` (a later value replaces
// an earlier one); how many there were.
std::size_t string_members(strict_json::BufferedValue object, std::map<std::string, std::string>& out) {
  // Expects an object; both calls in `compare` check the kind first. The count takes in repeated
  // names, so it can exceed the number of entries added, and `compare` relies only on whether it
  // is zero.
  std::size_t n = 0;
  for (const auto m : object.members()) {
    if (m.value.kind() != strict_json::ValueKind::String) continue;
    out[std::string(m.key)] = std::string(m.value.as_string());
    ++n;
  }
  return n;
}

// A release flag the launcher leaves unset, since the path it turns on is not
// part of this build (the switch table marks it), and that is still unset.
bool lacking_and_unset(const Flag& flag) {
  // A flag that holds some value is never excused, so a wrong value still warns even where the
  // switch table marks the path as lacking. A name without a row in the table is not excused
  // either.
  if (flag.actual) return false;
  const auto* row = ::platform::env::switches::find(flag.name);
  return row != nullptr && row->lacking_here;
}

}  // namespace

std::string_view embedded_document() { return kDocument; }

std::string shown(std::string_view value) {
  static constexpr std::array<std::string_view, 7> kPlain{"true", "false", "on", "off", "auto", "actor", "reference"};
  // The words are compared exactly, with no trimming or change of case: "auto" is shown, "Auto"
  // becomes "<set>".
  if (all_digits(value) || std::ranges::find(kPlain, value) != kPlain.end()) return std::string(value);
  return "<set>";
}

std::string join(const std::vector<std::string>& texts) { return texts.empty() ? "none" : joined_by(texts, ","); }

std::size_t Report::differing() const {
  return static_cast<std::size_t>(std::ranges::count_if(flags, [](const Flag& f) { return f.differs(); }));
}

bool Report::matches() const {
  // `other_variables`, `launcher` and `platform_section` have no say in the verdict; they are only
  // reported. Extra features count against it just as missing ones do.
  return missing_features.empty() && extra_features.empty() && must_not_ship.empty() && differing() == 0;
}

std::string Report::verdict() const {
  return matches() ? "release configuration: MATCHES the release profile"
                   : "release configuration: DIFFERS from the release profile";
}

std::string Report::flags_line() const {
  std::vector<std::string> parts;
  parts.reserve(flags.size());
  for (const auto& f : flags) parts.push_back(f.name + "=" + (f.actual ? shown(*f.actual) : "<unset>"));
  return joined_by(parts, " ");
}

std::expected<Report, std::string> compare(std::string_view document, const Environment& env,
                                           std::string_view compiled_features) {
  // Names and values are copied into strings of their own on the way into the report, so the
  // report does not depend on `document` or `doc` once this returns.
  strict_json::Document doc(document);
  strict_json::de::Reader reader(document);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected("release profile: " + root.error().to_string());
  if (auto end = reader.finish(); !end) return std::unexpected("release profile: " + end.error().to_string());

  Report report;
  std::map<std::string, std::string> release;
  const auto environment = member(*root, "environment");
  // The last test also does the filling: `string_members` puts the common flags into `release`
  // while it counts them. An object without one string value is refused like a missing one,
  // because a profile without flags would match nearly anything.
  if (!environment || environment->kind() != strict_json::ValueKind::Object ||
      string_members(*environment, release) == 0) {
    return std::unexpected(std::string("release profile: no `environment`"));
  }
  if (const auto platforms = member(*root, "platform_environment")) {
    if (const auto own = member(*platforms, kPlatform); own && own->kind() == strict_json::ValueKind::Object) {
      // Runs after the common flags so that the platform's value replaces a common one of the same
      // name: "1" in `environment` and "2" in the platform's section leave "2". An empty section
      // still counts as present.
      string_members(*own, release);
      report.platform_section = true;
    }
  }

  // Splits at commas and drops blank pieces: " default , y,,z " gives default, y and z. At the
  // last piece `comma` is npos, so `substr` takes the whole rest and the loop ends before
  // `remove_prefix`.
  for (std::string_view rest = compiled_features;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) report.compiled.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  const auto features = member(*root, "build_features");
  if (!features || features->kind() != strict_json::ValueKind::Array) {
    return std::unexpected(std::string("release profile: no `build_features`"));
  }
  std::set<std::string> profile_features;
  for (const auto element : features->elements()) {
    if (element.kind() != strict_json::ValueKind::String) continue;
    const std::string_view text = element.as_string();
    const auto slash = text.rfind('/');
    // The document names a feature with its package, the build without it, so the text up to the
    // last slash goes: "tavric-host/webdata" is compared as "webdata". An empty array passes and
    // demands no feature.
    profile_features.emplace(slash == std::string_view::npos ? text : text.substr(slash + 1));
  }
  std::set<std::string> allowed = profile_features;
  // These may be compiled in without counting as extra. They go into a copy, because adding them
  // to `profile_features` would make each of them required as well.
  allowed.insert({"default", "private-ax", "webdata"});

  std::set<std::string> excluded;
  if (const auto ex = member(*root, "excluded"); ex && ex->kind() == strict_json::ValueKind::Object) {
    for (const auto m : ex->members()) excluded.emplace(m.key);
  }

  // `set_difference` needs both ranges in the same sorted order, which `std::set` provides; the
  // resulting lists are sorted too.
  std::ranges::set_difference(profile_features, report.compiled, std::back_inserter(report.missing_features));
  std::ranges::set_difference(report.compiled, allowed, std::back_inserter(report.extra_features));

  for (const auto& [name, value] : env) {
    // Being a release flag is tested before being excluded, and the order matters:
    // TAVRIC_NATIVE_PLAYOUT_MAX_MS stands both in the macos section and under `excluded`. On macos
    // it is an ordinary flag; under a platform whose section lacks it, setting it would count as
    // must not ship.
    if (release.contains(name) || std::ranges::find(kLauncherSwitches, name) != kLauncherSwitches.end()) continue;
    // An excluded name counts whatever its prefix. The log filter lands here with the embedded
    // document, and is passed over in silence with a document that does not exclude it.
    if (excluded.contains(name)) {
      report.must_not_ship.push_back(name + "=<set>");
    } else if (name.starts_with(kPrefix) && name != kLogFilter) {
      report.other_variables.push_back(name + "=<set>");
    }
  }

  for (const auto& [name, value] : release) {
    // `actual` stays empty for an unset variable, and an empty optional is unequal to every
    // string, so an unset flag always differs. Walking the map gives the flags in name order.
    Flag flag{.name = name, .release = value, .actual = std::nullopt};
    if (const auto it = env.find(name); it != env.end()) flag.actual = it->second;
    report.flags.push_back(std::move(flag));
  }

  std::vector<std::string> launcher;
  for (const std::string_view name : kLauncherSwitches) {
    const auto it = env.find(std::string(name));
    launcher.push_back(it == env.end() ? std::string(name) + " unset" : std::string(name) + "=" + shown(it->second));
  }
  report.launcher = joined_by(launcher, " ");
  return report;
}

Environment process_environment() {
  Environment env;
  // Walks the C library's own array, so no other thread may change the environment meanwhile.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first "=" ends the name, so a value may itself contain one: "TAVRIC_A=b=c" gives the
    // value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (!::platform::env::is_utf8(name) || (!name.starts_with(kPrefix) && name != kLogFilter)) continue;
    const std::string_view value = text.substr(eq + 1);
    // A value that is not UTF-8 keeps its name with a marker, so the flag counts as set and
    // differs. Dropping the entry would report it as unset.
    env[std::string(name)] = ::platform::env::is_utf8(value) ? std::string(value) : std::string("<not unicode>");
  }
  return env;
}

void log_at_start() { log_comparison(process_environment()); }

void log_comparison(const Environment& env) {
  const auto pid = static_cast<std::int64_t>(::getpid());
  const auto report = compare(kDocument, env, kCompiledFeatures);
  if (!report) {
    // The only line logged when the profile cannot be read; the start goes on regardless.
    TAVRIC_WARN(kTarget, "release configuration: cannot be compared", {"pid", pid}, {"error", report.error()});
    return;
  }
  const std::vector<std::string> compiled(report->compiled.begin(), report->compiled.end());
  // Told at info even when the verdict is DIFFERS. The warnings come from the loops below, one for
  // each flag or variable, so a mismatch in features alone raises none.
  TAVRIC_INFO(kTarget, report->verdict(), {"pid", pid}, {"os", std::string(kPlatform)},
              {"platform_section", report->platform_section}, {"features", join(compiled)},
              {"missing_features", join(report->missing_features)}, {"extra_features", join(report->extra_features)},
              {"release_flags", static_cast<std::uint64_t>(report->flags.size())},
              {"flags_differing", static_cast<std::uint64_t>(report->differing())},
              {"must_not_ship_set", static_cast<std::uint64_t>(report->must_not_ship.size())},
              {"other_tavric_variables", static_cast<std::uint64_t>(report->other_variables.size())},
              {"launcher", report->launcher});
  TAVRIC_INFO(kTarget, "release configuration: release flags as set here", {"pid", pid},
              {"flags", report->flags_line()});
  for (const auto& flag : report->flags) {
    if (!flag.differs()) continue;
    const std::string actual = flag.actual ? shown(*flag.actual) : std::string("<unset>");
    // Both branches write the same text and fields and differ only in level.
    if (lacking_and_unset(flag)) {
      TAVRIC_INFO(kTarget, "release configuration: flag differs from the release", {"pid", pid}, {"flag", flag.name},
                  {"actual", actual}, {"release", flag.release});
    } else {
      TAVRIC_WARN(kTarget, "release configuration: flag differs from the release", {"pid", pid}, {"flag", flag.name},
                  {"actual", actual}, {"release", flag.release});
    }
  }
  for (const auto& entry : report->must_not_ship) {
    TAVRIC_WARN(kTarget, "release configuration: set here, must not ship", {"pid", pid}, {"variable", entry});
  }
  if (!report->other_variables.empty()) {
    TAVRIC_INFO(kTarget, "release configuration: other TAVRIC_* variables set here (not in the release profile)",
                {"pid", pid}, {"variables", joined_by(report->other_variables, " ")});
  }
}

std::vector<std::pair<std::string, std::string>> launcher_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // With an empty environment every flag comes back unset, but its release value already has the
  // platform's section merged in, which is all that is used here. A profile that cannot be read
  // gives an empty list rather than an error.
  const auto report = compare(kDocument, {}, kCompiledFeatures);
  if (!report) return out;
  for (const auto& flag : report->flags) {
    const auto* row = ::platform::env::switches::find(flag.name);
    // A flag without a row in the switch table is kept.
    if (row != nullptr && row->lacking_here) continue;
    out.emplace_back(flag.name, flag.release);
  }
  return out;
}

}  // namespace tavric_app::release_profile
