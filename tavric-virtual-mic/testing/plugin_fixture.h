// Loads a fresh copy of the plug-in through the audio server stand-in for
// each test, with the log captured and TMPDIR pointing at a folder of the
// test's own.
#pragma once

#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): setenv
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/mac/coreaudio/darwin.h"
#include "platform/mac/coreaudio/harness/audio_server.h"

namespace tavric_virtual_mic::testing {

namespace harness = platform::mac::coreaudio::harness;
namespace darwin = platform::mac::darwin;

class PlugIn : public ::testing::Test {
 protected:
  void SetUp() override {
    darwin::testing::capture_log();
    darwin::testing::clear_log();
    darwin::testing::set_clock(1'000'000);
    darwin::testing::set_timebase(1, 1);
    char pattern[] = "/tmp/vmic-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmpdir_ = pattern;
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before the test starts a thread
    auto loaded = harness::AudioServer::load(TAVRIC_VIRTUAL_MIC_LIBRARY, "TavricMicDriver_Create");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    server_ = std::move(*loaded);
  }

  void TearDown() override {
    ::unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): after the test joined its threads
    std::error_code ec;
    std::filesystem::remove_all(tmpdir_, ec);
    darwin::testing::reset_clock();
  }

  void open() {
    auto opened = server_->open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }

  const AudioServerPlugInDriverInterface& t() const { return server_->table(); }
  AudioServerPlugInDriverRef d() const { return server_->driver(); }

  std::string counters_file() const {
    std::ifstream in(tmpdir_ + "/tavricmic-io.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  UInt32 running() const {
    const AudioObjectPropertyAddress a{four_cc("goin"), kAudioObjectPropertyScopeGlobal, 0};
    UInt32 value = 99;
    UInt32 size = 0;
    EXPECT_EQ(t().GetPropertyData(d(), 3, 0, &a, 0, nullptr, 4, &size, &value), 0);
    return value;
  }

  std::string tmpdir_;
  std::unique_ptr<harness::AudioServer> server_;
};

}  // namespace tavric_virtual_mic::testing
