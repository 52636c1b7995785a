#include "host/capture/capture_mac/knobs_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/env/env.h"

namespace tavric_host::capture_mac::display {
namespace {

namespace fs = std::filesystem;

class KnobsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavric-knobs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "knobs").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::trunc);
    out << text;
  }

  fs::path dir_;
  std::string path_;
};

// Every lookup answers what the file says at that moment: created, edited in
// place, replaced by a rename and removed, each read by the very next lookup.
TEST_F(KnobsFileTest, EveryLookupSeesTheFileAsItIsNow) {
  KnobsFile knobs(path_);
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), std::nullopt) << "no file";
  write("TAVRIC_VT_LL=0\n");
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), "0");
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), "0") << "unchanged";
  write("OTHER=3\n  TAVRIC_VT_LL =  7 \n");
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), "7");
  EXPECT_EQ(knobs.text("OTHER"), "3");
  {
    std::ofstream out(path_ + ".new");
    out << "TAVRIC_VT_LL=9\n";
  }
  fs::rename(path_ + ".new", path_);
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), "9");
  fs::remove(path_);
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), std::nullopt);
  // Other files of the directory change nothing.
  std::ofstream(dir_ / "neighbour") << "TAVRIC_VT_LL=5\n";
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), std::nullopt);
}

// The environment comes first; an unparsable variable falls through to the
// file, as for every integer knob.
TEST_F(KnobsFileTest, TheEnvironmentComesFirst) {
  KnobsFile knobs(path_);
  write("TAVRIC_KNOBS_FILE_TEST=4\n");
  EXPECT_EQ(knobs.u32("TAVRIC_KNOBS_FILE_TEST"), 4u);
  {
    platform::env::ScopedVar set("TAVRIC_KNOBS_FILE_TEST", "+12");
    EXPECT_EQ(knobs.u32("TAVRIC_KNOBS_FILE_TEST"), 12u);
  }
  {
    platform::env::ScopedVar set("TAVRIC_KNOBS_FILE_TEST", "many");
    EXPECT_EQ(knobs.u32("TAVRIC_KNOBS_FILE_TEST"), 4u);
  }
  write("TAVRIC_KNOBS_FILE_TEST=x\n");
  EXPECT_EQ(knobs.u32("TAVRIC_KNOBS_FILE_TEST"), std::nullopt);
}

// A directory that cannot be watched still answers, by reading every time.
TEST(KnobsFileUnwatched, ADirectoryThatDoesNotExistReadsEveryTime) {
  KnobsFile knobs("/nonexistent-tavric-dir/knobs");
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), std::nullopt);
  EXPECT_EQ(knobs.text("TAVRIC_VT_LL"), std::nullopt);
}

}  // namespace
}  // namespace tavric_host::capture_mac::display
