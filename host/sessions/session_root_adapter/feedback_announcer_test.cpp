// The session-end announcer over a real feedback book, in a real root: a
// media end of a session whose native source work was closed "superseded"
// puts the session-end frame on the control outbox before the carrier
// closes; any other end, no lane or a refusing outbox sends nothing.
#include "host/sessions/session_root_adapter/feedback_announcer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/media/native_source_work/work.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/sessions/session_root_adapter/testing/root_rig.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::session_root_adapter {
namespace {

namespace ss = stream_supervisor;
using testing::root_cause;
using testing::RootRig;
using Cause = tavric_host_control::model::session::SessionEndCause;
using namespace std::chrono_literals;

// The control outbox as the push loop would drain it: each frame with the
// number of carrier closes begun when it was queued.
struct RecordingOutbox final : feedback::ControlOutbox {
  const int* closes = nullptr;
  bool refuses = false;
  std::vector<std::pair<std::vector<std::uint8_t>, int>> frames;
  bool try_send(std::vector<std::uint8_t> frame) override {
    if (refuses) return false;
    frames.emplace_back(std::move(frame), *closes);
    return true;
  }
};

std::vector<std::uint8_t> framed(std::string_view json) {
  std::vector<std::uint8_t> out{0, 0, 0, static_cast<std::uint8_t>(json.size())};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

TEST(FeedbackAnnouncer, TheNoticeIsTheLengthThenTheReasonBeforeTheTag) {
  EXPECT_EQ(session_end_json("superseded"), R"({"reason":"superseded","t":"session_end"})");
  EXPECT_EQ(session_end_json("a\"b\n"), R"({"reason":"a\"b\u000a","t":"session_end"})");
  EXPECT_EQ(feedback::control_frame(session_end_json("superseded")).size(), 45u);
}

TEST(FeedbackAnnouncer, ASupersededNativeSessionIsToldBeforeItsCarrierCloses) {
  struct Case {
    const char* name;
    std::optional<std::string_view> closed_because;  // none: the work is still open
    bool native = true;                              // the book holds the native statistics
    bool outbox = true;
    bool refuses = false;
    std::size_t frames;
    const char* logged;
    rt::Duration ends_after;
  };
  const std::vector<Case> cases = {
      {"superseded", "superseded", true, true, false, 1, "Actor root announced session end reason=\"superseded\"",
       20ms},
      {"closed by the session's own end", "explicit-or-lifecycle", true, true, false, 0, nullptr, 0ms},
      {"the work still open", std::nullopt, true, true, false, 0, nullptr, 0ms},
      {"no native statistics", "superseded", false, true, false, 0, nullptr, 0ms},
      {"the control lane never opened", "superseded", true, false, false, 0,
       "Actor root could not announce session end: control lane never opened reason=\"superseded\" bound_ms=250",
       250ms},
      {"the outbox refuses", "superseded", true, true, true, 0,
       "Actor root could not announce session end: control outbox refused the frame reason=\"superseded\"", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootRig rig;
    auto book = feedback::SessionFeedback::create();
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    native_source_work::Work work;
    ASSERT_TRUE(stats->set_source_work(work));
    if (c.native) ASSERT_TRUE(book->native_send().bind_native_tx(stats));
    auto outbox = std::make_shared<RecordingOutbox>();
    outbox->closes = &rig.closes;
    outbox->refuses = c.refuses;
    if (c.outbox) ASSERT_TRUE(book->carriers().set_dc_repair_outbox(outbox));
    rig.script.own_announcer = std::make_shared<FeedbackAnnouncer>(book);
    auto root = rig.start();
    rig.attach();
    rig.runtime.block_on(testing::settle());
    rig.runtime.block_on(
        [](const Case& tc, RootRig& r, native_source_work::Work& w, rt::JoinHandle<void> h) -> rt::Task<void> {
          const rt::Instant from = rt::now();
          if (tc.closed_because) w.close_because(*tc.closed_because);
          r.media.open(ss::fail("native sender owner ended"));
          co_await h;
          EXPECT_EQ(rt::now() - from, tc.ends_after);
        }(c, rig, work, std::move(root)));
    ASSERT_EQ(outbox->frames.size(), c.frames);
    if (c.frames == 1) {
      EXPECT_EQ(outbox->frames[0].first, framed(R"({"reason":"superseded","t":"session_end"})"));
      EXPECT_EQ(outbox->frames[0].second, 0) << "queued before the carrier close began";
    }
    EXPECT_EQ(rig.closes, 1);
    if (c.logged != nullptr) EXPECT_EQ(rig.log->count(c.logged), 1u);
    EXPECT_EQ(rig.log->count("Actor root announced session end"), c.frames);
    EXPECT_EQ(rig.causes(), std::vector<Cause>{root_cause(SessionRootEndReason::MediaEnded)});
  }
}

}  // namespace
}  // namespace tavric_host::session_root_adapter
