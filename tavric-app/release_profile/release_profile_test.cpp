// The release-profile comparison against the embedded profile and small
// hand-made ones: the verdict, the flags, the switches that must not ship,
// and that no free-form value is ever shown.
#include "tavric-app/release_profile/release_profile.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/env/switches.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_app::release_profile {
namespace {

// Every release flag of the embedded profile at its release value.
Environment release_environment() {
  auto report = compare(embedded_document(), {}, kCompiledFeatures);
  // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and cannot
  // stand in a function that returns one. The error text is evaluated only on failure, when there
  // is one.
  EXPECT_TRUE(report) << report.error();
  Environment env;
  if (report) {
    for (const auto& f : report->flags) env[f.name] = f.release;
  }
  return env;
}

TEST(ReleaseProfileTest, ShownValuesNeverCarryFreeText) {
  struct Case {
    std::string_view value;
    std::string_view shown;
  };
  // The bound lies between ten digits, shown, and eleven, hidden. "Actor" and " 1" fix that
  // neither case nor surrounding space is forgiven, and the empty value that it does not pass as a
  // number.
  const Case cases[] = {
      {"1", "1"},
      {"0123456789", "0123456789"},
      {"01234567890", "<set>"},
      {"", "<set>"},
      {"0x10", "<set>"},
      {"auto", "auto"},
      {"reference", "reference"},
      {"Actor", "<set>"},
      {"true", "true"},
      {"off", "off"},
      {"https://example.test/u", "<set>"},
      {" 1", "<set>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.value), c.shown) << c.value;
  EXPECT_EQ(join({}), "none");
  EXPECT_EQ(join({"a", "b"}), "a,b");
}

TEST(ReleaseProfileTest, TheEmbeddedProfileAgainstProcesses) {
  // The base of every case below: each one starts from a full match, so any change in the verdict
  // comes from the variables that the case alters.
  const Environment release = release_environment();
  ASSERT_EQ(release.size(), 29U) << "28 release switches and the macOS section's one";
  EXPECT_EQ(release.at("TAVRIC_NATIVE_PLAYOUT_MAX_MS"), "100");
  EXPECT_FALSE(release.contains("TAVRIC_LINUX_DAMAGE_COPY")) << "another platform's section";

  struct Case {
    std::string_view name;
    std::map<std::string, std::optional<std::string>> changes;  // nothing: unset
    bool matches;
    std::vector<std::string> must_not_ship;
    std::vector<std::string> others;
    std::string launcher = "TAVRIC_VELID unset";
  };
  // The unchanged release also proves an order inside `compare`: it sets
  // TAVRIC_NATIVE_PLAYOUT_MAX_MS, which the document excludes too, and still nothing must not
  // ship. TAVRIC_VELID is excluded as well but is told only in the launcher text, and a switch
  // unknown to the profile is listed without breaking the match.
  const Case cases[] = {
      {"the release itself", {}, true, {}, {}},
      {"an updater address",
       {{"TAVRIC_UPDATE_URL", "https://updates.example.test/x.json"}},
       false,
       {"TAVRIC_UPDATE_URL=<set>"},
       {}},
      {"the log filter", {{"TAVRIC_LOG", "debug"}}, false, {"TAVRIC_LOG=<set>"}, {}},
      {"the launcher's switch, plain", {{"TAVRIC_VELID", "1"}}, true, {}, {}, "TAVRIC_VELID=1"},
      {"the launcher's switch, free text",
       {{"TAVRIC_VELID", "/var/run/velid.sock"}},
       true,
       {},
       {},
       "TAVRIC_VELID=<set>"},
      {"a switch the profile does not name",
       {{"TAVRIC_SCRIPTED_DISPLAY", "1920x1080"}},
       true,
       {},
       {"TAVRIC_SCRIPTED_DISPLAY=<set>"}},
      {"a flag off its release value", {{"TAVRIC_RTC_PLT_MS", "0x10"}}, false, {}, {}},
      {"a flag unset", {{"TAVRIC_MULTISTREAM", std::nullopt}}, false, {}, {}},
      {"a value that is not text", {{"TAVRIC_MULTISTREAM", "<not unicode>"}}, false, {}, {}},
  };
  for (const auto& c : cases) {
    Environment env = release;
    // Works on a copy, so one case cannot leak into the next. An empty optional removes the
    // variable, which is not the same as setting it to an empty text.
    for (const auto& [name, value] : c.changes) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    auto report = compare(embedded_document(), env, kCompiledFeatures);
    ASSERT_TRUE(report) << c.name << ": " << report.error();
    EXPECT_EQ(report->matches(), c.matches) << c.name;
    EXPECT_EQ(report->must_not_ship, c.must_not_ship) << c.name;
    EXPECT_EQ(report->other_variables, c.others) << c.name;
    EXPECT_EQ(report->launcher, c.launcher) << c.name;
    EXPECT_TRUE(report->platform_section) << c.name;
    EXPECT_TRUE(report->missing_features.empty() && report->extra_features.empty()) << c.name;
    const std::string line = report->flags_line();
    // The two texts stay out for different reasons. The address belongs to a variable that is no
    // release flag, so the line does not name it; "0x10" is the value of a release flag and comes
    // out as TAVRIC_RTC_PLT_MS=<set>.
    EXPECT_EQ(line.find("https://"), std::string::npos) << c.name;
    EXPECT_EQ(line.find("0x10"), std::string::npos) << c.name;
  }

  auto none = compare(embedded_document(), {}, kCompiledFeatures);
  ASSERT_TRUE(none);
  // An unset flag is unequal to any release value, so the count is all 29.
  EXPECT_EQ(none->differing(), none->flags.size()) << "with nothing set every flag differs";
  EXPECT_EQ(none->verdict(), "release configuration: DIFFERS from the release profile");
  EXPECT_NE(none->flags_line().find("TAVRIC_RTC_PLT_MS=<unset>"), std::string::npos);
  auto release_run = compare(embedded_document(), release, kCompiledFeatures);
  ASSERT_TRUE(release_run);
  EXPECT_EQ(release_run->verdict(), "release configuration: MATCHES the release profile");
  EXPECT_NE(release_run->flags_line().find("TAVRIC_RTC_PLT_MS=150"), std::string::npos);
}

TEST(ReleaseProfileTest, FeaturesAndProfilesThatCannotBeCompared) {
  // Holds one entry of the wrong kind in each list, the number 2 as a flag and the number 3 as a
  // feature; both are passed over rather than refused. TAVRIC_A has a common and a platform value,
  // to show which one wins.
  const std::string doc = R"({"environment": {"TAVRIC_A": "1", "TAVRIC_N": 2},
                              "build_features": ["tavric-host/x", "y", 3],
                              "platform_environment": {"macos": {"TAVRIC_A": "2"}}})";
  // The profile asks for x and y, and the build has default, y and z once the blanks and the empty
  // piece are gone. That leaves x missing and z extra, while default is tolerated.
  auto r = compare(doc, {{"TAVRIC_A", "2"}}, " default , y,,z ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->flags.size(), 1U) << "only text values are flags";
  EXPECT_FALSE(r->flags.front().differs()) << "the platform's value replaces the common one";
  EXPECT_EQ(r->compiled, (std::set<std::string>{"default", "y", "z"}));
  EXPECT_EQ(r->missing_features, std::vector<std::string>{"x"});
  EXPECT_EQ(r->extra_features, std::vector<std::string>{"z"});
  // The only flag agrees, so the features alone are enough to break the match.
  EXPECT_FALSE(r->matches());

  struct Case {
    std::string_view doc;
    std::string_view error_start;
  };
  // For the truncated document just the prefix is checked, as the rest of the text comes from the
  // JSON reader. A flag list holding only a number counts as no list, and features given as an
  // object are refused like absent ones.
  const Case cases[] = {
      {"{", "release profile: "},
      {R"({"build_features": []})", "release profile: no `environment`"},
      {R"({"environment": {"TAVRIC_A": 1}, "build_features": []})", "release profile: no `environment`"},
      {R"({"environment": {"TAVRIC_A": "1"}})", "release profile: no `build_features`"},
      {R"({"environment": {"TAVRIC_A": "1"}, "build_features": {}})", "release profile: no `build_features`"},
  };
  for (const auto& c : cases) {
    // Which features are passed makes no difference here: each document fails before the two
    // feature sets are compared.
    auto bad = compare(c.doc, {}, kCompiledFeatures);
    ASSERT_FALSE(bad) << c.doc;
    EXPECT_TRUE(bad.error().starts_with(c.error_start)) << c.doc << ": " << bad.error();
  }
  log_at_start();  // the process's own comparison only logs
}

namespace switches = ::platform::env::switches;

// The switch table's release column is the profile's: every release flag has
// a row with its value, and no row claims a release value the profile lacks.
TEST(ReleaseProfileTest, TheSwitchTableCarriesTheProfilesValues) {
  const Environment release = release_environment();
  // Without this an empty profile would let the first loop pass with nothing checked.
  ASSERT_FALSE(release.empty());
  for (const auto& [name, value] : release) {
    const switches::Row* row = switches::find(name);
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(row, nullptr) << name << " is a release flag with no row in platform/env/switches.cpp";
    EXPECT_EQ(row->release, value) << name;
  }
  // The reverse direction. `release` holds the common flags and the macos section, so a row for a
  // switch that only another platform's section sets must leave its release column empty.
  for (const switches::Row& row : switches::table()) {
    if (!row.release.empty()) EXPECT_TRUE(release.contains(std::string(row.name))) << row.name;
  }
}

// The launcher sets every release flag but those this build lacks the path
// for; with what it sets, only those differ.
TEST(ReleaseProfileTest, TheLauncherSetsTheReleaseValuesThisBuildHas) {
  const auto launched = launcher_environment();
  Environment env(launched.begin(), launched.end());
  // Building the map drops repeated names, so a smaller map reveals a switch listed twice.
  EXPECT_EQ(env.size(), launched.size()) << "a switch is set twice";
  EXPECT_EQ(env.at("TAVRIC_MULTISTREAM"), "1");
  EXPECT_EQ(env.at("TAVRIC_HOST_CONTROL_MODE"), "actor");
  EXPECT_EQ(env.at("TAVRIC_NATIVE_GOOGCC"), "auto") << "the native path is built, so its switches are set";
  EXPECT_EQ(env.at("TAVRIC_NATIVE_REPAIR_OBLIGATION"), "1");

  // Only the launcher's variables are in `env`, so a flag it left out comes back as differing.
  auto report = compare(embedded_document(), env, kCompiledFeatures);
  ASSERT_TRUE(report) << report.error();
  std::set<std::string> differing;
  for (const auto& f : report->flags) {
    if (f.differs()) differing.insert(f.name);
  }
  std::set<std::string> lacking;
  for (const switches::Row& row : switches::table()) {
    if (row.lacking_here) lacking.emplace(row.name);
  }
  // Equality works both ways: a flag skipped without being marked fails, and so does a row marked
  // as lacking that is not a release flag at all.
  EXPECT_EQ(differing, lacking);
  EXPECT_TRUE(report->must_not_ship.empty());
}

// A start as the launcher makes it logs nothing at warning level (a flag it
// left unset for a path this build lacked would be told at info); a flag set
// to another value, or one left unset, warns.
TEST(ReleaseProfileTest, AnOrdinaryLaunchWarnsOfNoFlag) {
  using platform::log::Level;
  const auto launched = launcher_environment();
  const Environment launcher(launched.begin(), launched.end());
  // `differing` holds the flags expected to be reported above info, each with its level; an empty
  // map means that no flag may warn.
  struct Case {
    const char* name;
    Environment env;
    std::map<std::string, Level> differing;
  };
  Environment native_set = launcher;
  // "off" is a value that `shown` lets through, so what makes this case warn is the difference
  // from "auto" and not the form of the text.
  native_set["TAVRIC_NATIVE_GOOGCC"] = "off";
  Environment multistream_unset = launcher;
  multistream_unset.erase("TAVRIC_MULTISTREAM");
  const Case cases[] = {
      {"as launched", launcher, {}},
      {"a native-path switch set to another value", native_set, {{"TAVRIC_NATIVE_GOOGCC", Level::warn}}},
      {"a switch this build has left unset", multistream_unset, {{"TAVRIC_MULTISTREAM", Level::warn}}},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The filter admits info as well, so the flag lines told at info are recorded and can be told
    // apart from the warnings below.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    log_comparison(c.env);
    // The global log is put back before the first expectation runs. `log` still holds the
    // receiver, so its events can be read afterwards.
    platform::log::testing::reset_global();
    std::map<std::string, Level> warned;
    for (const auto& e : log->events()) {
      if (!e.payload.starts_with("release configuration: flag differs from the release")) {
        // Covers the other warnings of `log_comparison` too: a profile that cannot be compared, or
        // a variable that must not ship, fails the case here.
        EXPECT_NE(e.level, Level::warn) << c.name << ": " << e.payload;
        continue;
      }
      // A flag told at info is one left unset for a lacking path, which is allowed in every case.
      if (e.level == Level::info) continue;
      // The field reads flag="NAME".
      const auto at = e.payload.find("flag=\"") + 6;
      // The 6 is the length of `flag="`, so `at` points at the first letter of the name and the
      // next quote ends it: flag="TAVRIC_MULTISTREAM" gives TAVRIC_MULTISTREAM.
      warned[e.payload.substr(at, e.payload.find('"', at) - at)] = e.level;
    }
    EXPECT_EQ(warned, c.differing) << c.name;
  }
}

}  // namespace
}  // namespace tavric_app::release_profile
