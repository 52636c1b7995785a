// The outbox task on a virtual clock: what reaches the push channel, in which
// order, and how the task ends.
#include <gtest/gtest.h>

#include <chrono>

#include "host/viewer_feedback/native_present/protocol.h"
#include "host/viewer_feedback/native_present/testing/fake_watch.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_present {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

constexpr std::string_view kOutboxBinding = "ffeeddccbbaa99887766554433221100";

// Skips the four bytes in front of the JSON text, so a frame must hold at least four.
std::string json_of(const PresentFrame& f) { return std::string(f.begin() + 4, f.end()); }

// Both results are for the same slot, so only the later one may be sent. They are queued before
// `ready`, yet the bound message still has to arrive first.
TEST(PresentationOutboxTest, SendsNewestContentLowestSlotFirstAndRetiresWhenTheChannelCloses) {
  auto runtime = rt::Runtime::virtual_time();
  auto protocol = std::make_shared<PresentationProtocol>(std::string(kOutboxBinding));
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // outlives `block_on`.
  auto body = [&]() -> rt::Task<std::vector<std::string>> {
    // With room for one frame, the outbox cannot put both messages in the channel before the test
    // receives.
    auto [tx, rx] = rt::mpsc::channel<PresentFrame>(1);
    PresentationReport report{std::string(kOutboxBinding), "2", 5, std::nullopt, false};
    {
      auto g = protocol->lock_for_test();
      protocol->queue_result_for_test(*g, report, "unverifiable");
      protocol->queue_result_for_test(*g, report, "terminal");  // replaces the pending one
    }
    protocol->ready(1, kOutboxBinding, rt::now());
    auto outbox = rt::spawn(protocol->run_outbox(std::move(tx)));
    std::vector<std::string> sent;
    for (int i = 0; i < 2; ++i) {
      auto frame = co_await rx.recv();
      if (frame) sent.push_back(json_of(*frame));
    }
    rx.close();
    // Without something new to send, the outbox would have no reason to touch the closed channel,
    // and the wait below might not end.
    protocol->ready(1, kOutboxBinding, rt::now());  // a message to send finds the channel closed
    co_await outbox;
    co_return sent;
  };
  const std::vector<std::string> sent = runtime.block_on(body());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("native_present_bound"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(R"("result":"terminal")"), std::string::npos) << sent[1];
  EXPECT_TRUE(protocol->retired()) << "a closed push channel retires the protocol";
}

// Retirement must also happen when the task is aborted in its sleep and never reaches a normal
// end.
TEST(PresentationOutboxTest, DroppedTaskRetiresTheProtocol) {
  auto runtime = rt::Runtime::virtual_time();
  auto protocol = std::make_shared<PresentationProtocol>(std::string(kOutboxBinding));
  auto body = [&]() -> rt::Task<void> {
    auto [tx, rx] = rt::mpsc::channel<PresentFrame>(4);
    auto outbox = rt::spawn(protocol->run_outbox(std::move(tx)));
    co_await rt::sleep(10s);
    EXPECT_FALSE(protocol->retired()) << "an idle outbox sleeps";
    outbox.abort();
    // Gives the runtime a turn to tear the aborted task down before the protocol is checked.
    co_await rt::sleep(1ms);
  };
  runtime.block_on(body());
  EXPECT_TRUE(protocol->retired());
}

}  // namespace
}  // namespace tavric_host::native_present
