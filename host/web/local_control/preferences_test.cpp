/*
 * Checks that saved preferences parse, print and load as the host relies on. The parser is driven
 * by a table of accepted and refused texts, and a round trip ties it to the writer. The loading
 * tests use a scratch folder and replace the process-wide log receiver with a recording one, so
 * they can tell a silent fall back to defaults from a warned closing of both routes.
 */
#include "host/web/local_control/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::local_control {
namespace {

TEST(ParsePreferences, AcceptsTheSavedFormsAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    std::optional<Preferences> want;
    // An empty string is found in any error text, so rows that leave this empty check only that
    // the input is refused, not what the message says.
    const char* error_has = "";
  } cases[] = {
      {R"({"lan":true,"edge":false,"passkey_minutes":5})", Preferences{true, false, 5}},
      {R"({"lan":false,"edge":true})", Preferences{false, true, 5}},
      {R"({"edge":true,"lan":true,"passkey_minutes":65535,"other":[1,2]})", Preferences{true, true, 65535}},
      {R"([true,false])", Preferences{true, false, 5}},
      {R"([false,true,30])", Preferences{false, true, 30}},
      {R"({"lan":true})", std::nullopt, "edge"},
      {R"({"edge":true})", std::nullopt, "lan"},
      {R"({"lan":true,"edge":false,"lan":false})", std::nullopt, "lan"},
      {R"({"lan":true,"edge":false,"passkey_minutes":0})", std::nullopt, "0"},
      {R"({"lan":true,"edge":false,"passkey_minutes":65536})", std::nullopt, ""},
      {R"({"lan":"yes","edge":false})", std::nullopt, ""},
      {R"([true])", std::nullopt, ""},
      {R"([true,false,5,1])", std::nullopt, ""},
      {R"({"lan":true,"edge":false} x)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_preferences(c.text);
    if (c.want) {
      // Asserting before the dereference below ends the test on an unexpected refusal instead of
      // reading a missing value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().find(c.error_has), std::string::npos) << c.text << ": " << got.error();
    }
  }
}

TEST(ParsePreferences, ReadsBackWhatIsWritten) {
  // Each field differs from its default or from its neighbour (false, true, 17 rather than 5), so
  // swapped routes or a lost minutes value would show.
  const Preferences p{false, true, 17};
  EXPECT_EQ(preferences_json(p), R"({"lan":false,"edge":true,"passkey_minutes":17})");
  EXPECT_EQ(parse_preferences(preferences_json(p)), p);
}

class LoadPreferences : public ::testing::Test {
 protected:
  // The receiver is global to the process, so the destructor has to put it back or later tests
  // would log into this one. The filter admits warnings, which is the level the loader uses.
  LoadPreferences() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("warn").value());
  }
  ~LoadPreferences() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  test_support::ScratchDir dir_{"tavric-routes"};
};

TEST_F(LoadPreferences, DefaultsWithoutAFileAndClosesRoutesOnADamagedOne) {
  const auto path = dir_.path() / "access-routes.json";
  EXPECT_EQ(load_preferences(std::nullopt, false), (Preferences{true, false, 5}));
  EXPECT_EQ(load_preferences(path, false), (Preferences{true, false, 5}));
  EXPECT_EQ(load_preferences(path, true), (Preferences{true, true, 5}));
  // The three loads above had nothing to read, which is a normal first start and must not warn.
  EXPECT_TRUE(log_->lines().empty());

  dir_.write("access-routes.json", R"({"lan":true})");
  // The launch asks for the edge here, yet the result has both routes off: the missing "edge" key
  // makes the file damaged, and damage outranks the launch request.
  EXPECT_EQ(load_preferences(path, true), (Preferences{false, false, 5}));
  ASSERT_EQ(log_->lines().size(), 1U);
  EXPECT_NE(log_->lines()[0].find("Could not read saved access routes; off-machine access stays off"),
            std::string::npos);
  EXPECT_NE(log_->lines()[0].find("edge"), std::string::npos);

  dir_.write("access-routes.json", "\xFF\xFE");  // not text
  EXPECT_EQ(load_preferences(path, true), (Preferences{false, false, 5}));
}

TEST_F(LoadPreferences, WritesOwnerOnlyAndRefusesWithoutAPath) {
  // The "sub" folder has not been created by the test, so the write also has to make the parent
  // folder.
  const auto path = dir_.path() / "sub" / "access-routes.json";
  ASSERT_TRUE(write_preferences(path, Preferences{true, true, 9}).has_value());
  EXPECT_EQ(test_support::read_file(path), R"({"lan":true,"edge":true,"passkey_minutes":9})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // The file wins over the launch request: false is passed, and the edge still comes back on.
  EXPECT_EQ(load_preferences(path, false), (Preferences{true, true, 9}));
  EXPECT_EQ(write_preferences(std::nullopt, Preferences{}).error(), "Host state is unavailable");
}

}  // namespace
}  // namespace tavric_host::local_control
