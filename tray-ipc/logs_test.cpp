#include "tray-ipc/logs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env/env.h"

namespace tavric_tray_ipc::logs {
namespace {

// The process's own environment, read through the switch helper: values
// longer than a short string's inline buffer must come back whole.
TEST(ProcessLogsTest, ReadsTheProcessEnvironment) {
  const std::string file = "/var/tmp/a-log-file-name-longer-than-any-inline-buffer.log";
  platform::env::ScopedVar log_file("TAVRIC_LOG_FILE", file);
  platform::env::ScopedVar home("HOME", "/home/someone-with-a-rather-long-name");
  EXPECT_EQ(process_env("TAVRIC_LOG_FILE"), file);
  EXPECT_EQ(override_file(), std::filesystem::path(file));
  EXPECT_EQ(directory(), std::filesystem::path("/home/someone-with-a-rather-long-name/Library/Logs"));
  platform::env::ScopedVar unset("TAVRIC_LOG_FILE", std::nullopt);
  EXPECT_EQ(process_env("TAVRIC_LOG_FILE"), std::nullopt);
}

}  // namespace
}  // namespace tavric_tray_ipc::logs
