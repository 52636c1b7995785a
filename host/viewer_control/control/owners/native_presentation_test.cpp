#include "host/viewer_control/control/owners/native_presentation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::owners {
namespace {

namespace rt = platform::runtime;
constexpr std::string_view kBinding = "00112233445566778899aabbccddeeff";

TEST(NativePresentationBranchTest, ViewerMessagesReachTheOutboxUntilItCloses) {
  auto runtime = rt::Runtime::virtual_time();
  auto ledger = std::make_shared<native_present::NativePresentation>(
      std::make_shared<native_present::PresentationProtocol>(std::string(kBinding)));
  LedgerPresentation handlers(ledger);
  auto body = [&]() -> rt::Task<std::vector<std::string>> {
    auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(4);
    auto branch = rt::spawn(presentation_branch(ledger->protocol(), std::move(tx)));
    handlers.ready(1, kBinding);
    std::vector<std::string> seen;
    auto frame = co_await rx.recv();
    if (frame) seen.emplace_back(frame->begin() + 4, frame->end());
    handlers.report({std::string(kBinding), "2", 90000, std::nullopt, false});
    frame = co_await rx.recv();
    if (frame) seen.emplace_back(frame->begin() + 4, frame->end());
    rx.close();
    handlers.ready(1, kBinding);
    co_await branch;
    co_return seen;
  };
  const auto seen = runtime.block_on(body());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("native_present_bound"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(R"("result":"unverifiable")"), std::string::npos) << "no AU was written: " << seen[1];
  EXPECT_TRUE(ledger->protocol()->retired()) << "a closed outbox withdraws the protocol";
}

}  // namespace
}  // namespace tavric_host::control::owners
