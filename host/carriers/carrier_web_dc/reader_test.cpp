#include "host/carriers/carrier_web_dc/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/runtime/runtime.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;

std::vector<std::size_t> reads(std::vector<std::vector<std::uint8_t>> messages, std::size_t buffer) {
  auto runtime = rt::Runtime::virtual_time();
  return runtime.block_on(
      [](std::vector<std::vector<std::uint8_t>> messages, std::size_t buffer) -> rt::Task<std::vector<std::size_t>> {
        auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(128);
        for (auto& m : messages) EXPECT_TRUE(tx.try_send(std::move(m)));
        { auto gone = std::move(tx); }
        DcReader reader(std::move(rx));
        std::vector<std::uint8_t> buf(buffer);
        std::vector<std::size_t> out;
        for (;;) {
          auto n = co_await reader.read(buf);
          EXPECT_TRUE(n);
          out.push_back(*n);
          if (*n == 0) break;
        }
        co_return out;
      }(std::move(messages), buffer));
}

TEST(DcReader, MessagesReadAsAStreamOneMessageAtATime) {
  EXPECT_EQ(reads({std::vector<std::uint8_t>(10, 1), std::vector<std::uint8_t>(3, 2)}, 4),
            (std::vector<std::size_t>{4, 4, 2, 3, 0}));
}

// An empty message is no end of stream: the session's control channel
// carries on past a peer's empty (PPID 56/57) message.
TEST(DcReader, EmptyMessagesAreSkipped) {
  EXPECT_EQ(reads({{}, std::vector<std::uint8_t>(2, 1), {}, {}, std::vector<std::uint8_t>(1, 2)}, 4),
            (std::vector<std::size_t>{2, 1, 0}));
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
