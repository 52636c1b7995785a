#include "host/web/server_config/server_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/log/testing/recording_receiver.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host {
namespace {

namespace settings = tavric_tray_ipc::settings;
using media_core::backend::EncoderBackend;

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  void write(const std::string& text) const {
    std::filesystem::create_directories(settings::dir());
    home_.write("Library/Application Support/com.ilvex.tavric-desktop/settings.json", text);
  }
  test_support::ScratchDir home_{"tavric-server-config"};
  platform::env::ScopedVar home_var_{"HOME", home_.path().string()};
  platform::env::ScopedVar b3_base_{"TAVRIC_B3_BASE_MBPS", "99"};
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(ServerConfigTest, TheSettingsFillTheListenerConfiguration) {
  write(R"({"page_port": 9000, "enable_input": true, "video_width": 1280, "base_mbps": 30, "chroma_mbps": 0,
            "encoder": "software"})");
  const ServerConfig c = ServerConfig::from_desktop_settings();
  EXPECT_EQ(c.port, 9000);
  EXPECT_TRUE(c.enable_input);
  EXPECT_EQ(c.video_width, 1280U);
  EXPECT_EQ(c.b3.base_mbps, 30U) << "the settings' rate wins over the environment's";
  EXPECT_EQ(c.b3.chroma_mbps, 0U);
  EXPECT_EQ(c.encoder, EncoderBackend::Software);
  EXPECT_TRUE(c.capture);
  EXPECT_FALSE(c.second_flag);
  EXPECT_EQ(c.second_port, 4433);
  EXPECT_EQ(log_->lines().size(), 0U);
}

TEST_F(ServerConfigTest, EncoderNames) {
  struct Case {
    std::string name;
    EncoderBackend want;
  };
  const Case cases[] = {{"auto", EncoderBackend::VideoToolbox},
                        {"no-such-encoder", EncoderBackend::VideoToolbox},
                        {"nvenc", EncoderBackend::Nvenc},
                        {"videotoolbox", EncoderBackend::VideoToolbox}};
  for (const auto& c : cases) {
    write(R"({"encoder": ")" + c.name + "\"}");
    EXPECT_EQ(ServerConfig::from_desktop_settings().encoder, c.want) << c.name;
  }
}

TEST_F(ServerConfigTest, UnreadableSettingsGiveTheDefaultsWithoutRemoteInput) {
  write(R"({"page_port": "x", "enable_input": true})");
  const ServerConfig c = ServerConfig::from_desktop_settings();
  EXPECT_EQ(c.port, 8080);
  EXPECT_FALSE(c.enable_input);
  EXPECT_EQ(c.b3.base_mbps, 24U);
  EXPECT_EQ(log_->count("Using desktop defaults with remote input disabled error=\"Could not read "), 1U)
      << ::testing::PrintToString(log_->lines());
  // No file at all is no error: the defaults with input on.
  std::filesystem::remove(settings::file());
  EXPECT_TRUE(ServerConfig::from_desktop_settings().enable_input);
}

TEST(SendWindowTest, TheSwitchsForms) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 256}, {"512", 512}, {" +64\t", 64}, {"", 256},
                        {"-1", 256},         {"1k", 256},  {"++1", 256}};
  for (const auto& c : cases) {
    EXPECT_EQ(send_window_kb_from(platform::env::Value::of(c.value)), c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tavric_host
