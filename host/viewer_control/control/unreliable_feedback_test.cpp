// The unreliable lane's datagrams through the session's reader task into the
// feedback handler: what is decoded and applied, what is dropped, and that
// microphone packets never reach the feedback book.
#include "host/viewer_control/control/unreliable_feedback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/policy/native_feedback_diag/native_feedback_diag.h"
#include "host/viewer_control/control/testing/fake_feedback_book.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/env/env.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control {
namespace {

namespace rt = platform::runtime;
using Lines = std::vector<std::string>;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Lane {
  std::shared_ptr<testing::FakeFeedbackBook> book = std::make_shared<testing::FakeFeedbackBook>();
  std::shared_ptr<std::atomic<bool>> seen_visible = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<KeyframeRequestGate> gate = std::make_shared<KeyframeRequestGate>();
  std::vector<std::uint64_t> mic;
  std::uint64_t now = 10'000'000;

  std::shared_ptr<FeedbackLaneSink> sink() {
    return std::make_shared<FeedbackLaneSink>(FeedbackLaneParts{
        .book = book,
        .seen_visible = seen_visible,
        .keyframes = gate,
        .now_us = [this] { return now; },
        .microphone = [this](const std::vector<std::uint8_t>& /*packet*/, std::uint64_t g) { mic.push_back(g); }});
  }

  // Runs the reader task over `datagrams` until the lane closes.
  void run(const std::vector<std::vector<std::uint8_t>>& datagrams, std::uint64_t mic_generation = 0) {
    rt::Runtime runtime = rt::Runtime::virtual_time();
    auto s = sink();
    runtime.block_on([&]() -> rt::Task<void> {
      auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(carrier::kUnreliableQueue);
      for (const auto& d : datagrams) (void)tx.try_send(d);
      { auto drop = std::move(tx); }
      co_await internal_task::read_unreliable(std::move(rx), s, std::make_shared<testing::FixedPermissions>(),
                                              std::make_shared<std::atomic<std::uint64_t>>(mic_generation), false, 0);
    }());
  }
};

TEST(UnreliableFeedback, EachDatagramIsOneStrictlyDecodedMessage) {
  struct Case {
    const char* what;
    std::string datagram;
    bool applied;
    Lines calls;
  };
  const Case cases[] = {
      {"link feedback the book applies",
       R"({"t":"link_fb","sid":0,"epoch":1,"pts":5,"rfid":2,"seq":1})",
       true,
       {"link_fb 0"}},
      {"a receipt",
       R"({"t":"dc_probe_receipt","sid":0,"epoch":1,"id":4,"seq":2,"recv_us":9})",
       false,
       {"marker 1 0/4"}},
      {"not JSON", "{\"t\":\"link_fb\"", false, {}},
      {"trailing bytes after the object", R"({"t":"link_fb","sid":0,"epoch":1,"pts":5,"rfid":2,"seq":1} x)", false, {}},
      {"empty", "", false, {}},
      {"a message of another family", R"({"t":"pmove","x":1,"y":1,"w":2,"h":2})", false, {}},
  };
  for (const Case& c : cases) {
    Lane lane;
    auto sink = lane.sink();
    EXPECT_EQ(sink->feedback(bytes(c.datagram)), c.applied) << c.what;
    EXPECT_EQ(lane.book->calls, c.calls) << c.what;
  }
}

TEST(UnreliableFeedback, RefusedLinkFeedbackIsNotApplied) {
  Lane lane;
  lane.book->link_refusal = "UnknownStream { sid: 4 }";
  EXPECT_FALSE(lane.sink()->feedback(bytes(R"({"t":"link_fb","sid":4,"epoch":1,"pts":5,"rfid":2,"seq":1})")));
}

// With the native feedback timing trace on, a "native_presented" datagram
// logs its dispatch start and how the dispatch ended.
TEST(UnreliableFeedback, TracedPresentationFeedbackLogsItsDispatch) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  platform::env::Switch<bool>::ScopedOverride on(native_feedback_diag::kEnabled, true);
  struct Case {
    const char* what;
    std::string datagram;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"decoded and handled", R"({"t":"native_presented","rtp_ts":5})", {"dispatch-start", "dispatch-end"}},
      {"refused by the strict decoder (a second tag)",
       R"({"t":"native_presented","rtp_ts":5,"t":"native_presented"})",
       {"dispatch-start", "dispatch-invalid"}},
      {"not traced", R"({"t":"link_fb","sid":0,"epoch":1,"pts":5,"rfid":2,"seq":1})", {}},
  };
  for (const Case& c : cases) {
    Lane lane;
    const std::size_t before = log->events().size();
    FeedbackLaneParts parts{.book = lane.book, .now_us = [] { return std::uint64_t{1}; }, .diag_owner = 77};
    FeedbackLaneSink sink(std::move(parts));
    sink.feedback(bytes(c.datagram));
    std::vector<std::string> stages;
    const auto events = log->events();
    for (std::size_t i = before; i < events.size(); ++i) {
      const std::string& p = events[i].payload;
      if (!p.starts_with("native feedback timing ")) continue;
      EXPECT_NE(p.find(R"(\"owner\":77)"), std::string::npos) << p;
      const auto at = p.find(R"(\"stage\":\")");
      ASSERT_NE(at, std::string::npos) << p;
      const auto from = at + std::string_view(R"(\"stage\":\")").size();
      stages.push_back(p.substr(from, p.find('\\', from) - from));
    }
    EXPECT_EQ(stages, c.stages) << c.what;
  }
  platform::log::testing::reset_global();
}

TEST(UnreliableFeedback, ReaderTaskAppliesFeedbackAndKeepsMicrophonePacketsApart) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  Lane lane;
  lane.book->streams[0] = {.live = true, .epoch = 1, .has_record = true};
  lane.run({bytes(R"({"t":"link_fb","sid":0,"epoch":1,"pts":5,"rfid":2,"seq":1})"),
            {0xA1, 0x01, 0x02},
            bytes(R"({"t":"request_keyframe","sid":0,"epoch":1})"),
            bytes("garbage")},
           /*mic_generation=*/7);
  EXPECT_EQ(lane.book->calls, (Lines{"link_fb 0"}));
  EXPECT_EQ(lane.mic, (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(lane.seen_visible->load()) << "a key frame of stream 0 asked for on the unreliable lane";
  EXPECT_EQ(log->count("link feedback (unreliable lane) applied=1"), 1u);
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::control
