/*
 * Exercises the admission check that admit_known_edges builds over a shared roster and an access
 * switch, and beside it authenticated_edge, which needs no fixture. The fixture owns a
 * virtual-time runtime, the roster, the switch and a recorder installed as the global log
 * receiver. A test sets roster and switch first, then runs a check to completion on that runtime,
 * then reads the approval and the recorded lines. The access-off test builds the check itself,
 * because it must race the answer against a timeout while the roster is locked.
 */
#include "host/sessions/signaling_expose/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling_expose {
namespace {

namespace rt = platform::runtime;
using velid_expose::gate::Approval;

class Admission : public ::testing::Test {
 protected:
  // The receiver is process-wide, so a new recorder per test keeps earlier lines out. The filter
  // must reach down to debug: refusals are logged at warn, but admissions at debug.
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void enrol(std::string edge) {
    // The roster handle and id are parameters, not captures: a coroutine stores its parameters in
    // its own frame, so the task does not lean on the closure object.
    runtime_.block_on([](registration::AdmittedSet roster, std::string id) -> rt::Task<void> {
      auto admitted = co_await roster->write();
      admitted->insert(std::move(id));
    }(roster_, std::move(edge)));
  }
  Approval check(const std::string& peer) {
    auto admit = admit_known_edges(roster_, [this] { return open_; });
    return runtime_.block_on(admit({.peer = peer, .metadata = {}}));
  }
  std::vector<std::string> lines(platform::log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : log_->events()) {
      if (e.level == level) out.push_back(e.payload);
    }
    return out;
  }

  rt::Runtime runtime_ = rt::Runtime::virtual_time();
  registration::AdmittedSet roster_ = registration::new_set();
  bool open_ = true;
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(Admission, AnEmptyRosterRefusesEveryPeer) {
  const Approval refused = check("node-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "edge node-1 not in admitted roster — denying relay");
  EXPECT_EQ(lines(platform::log::Level::warn),
            std::vector<std::string>{"signaling admission: DENIED (edge not in roster) edge=\"node-1\""});
}

TEST_F(Admission, OnlyAnExactRosterEntryIsAdmitted) {
  enrol("NodeAbc");
  EXPECT_TRUE(check("NodeAbc").has_value());
  EXPECT_EQ(lines(platform::log::Level::debug),
            std::vector<std::string>{"signaling admission: admitted (in roster) edge=\"NodeAbc\""});
  // Other letter case, a trailing blank and a missing last letter must all miss, so the lookup may
  // not fold case, trim or match a prefix.
  for (const char* near : {"nodeabc", "NODEABC", "NodeAbc ", "NodeAb"}) {
    SCOPED_TRACE(near);
    const Approval refused = check(near);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::string("edge ") + near + " not in admitted roster — denying relay");
  }
}

TEST_F(Admission, AccessOffRefusesWithoutReadingTheRoster) {
  enrol("NodeAbc");
  open_ = false;
  // The roster's write lock held: a check that read the roster would not finish within its (virtual) second.
  auto held = roster_->try_write();
  ASSERT_TRUE(held.has_value());
  auto admit = admit_known_edges(roster_, [this] { return open_; });
  // Two layers of result: an empty optional means the one second ran out, a filled one holds the
  // approval, itself a value or a refusal text.
  auto answered = runtime_.block_on([](velid_expose::gate::NameApprover check) -> rt::Task<std::optional<Approval>> {
    auto checking = rt::timeout(std::chrono::seconds(1), check({.peer = "NodeAbc", .metadata = {}}));
    auto result = co_await checking;
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
  }(admit));
  ASSERT_TRUE(answered.has_value()) << "the check waited for the roster";
  const Approval& refused = *answered;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "From-anywhere access is off");
  EXPECT_TRUE(log_->lines().empty());
}

TEST(AuthenticatedEdge, CopiesThePeerRecordOrNone) {
  platform::http::Request bare;
  EXPECT_EQ(authenticated_edge(bare), std::nullopt);
  platform::http::Request relayed;
  relayed.extensions().insert(velid_expose::gate::AuthenticatedPeer{"edge-7"});
  EXPECT_EQ(authenticated_edge(relayed), std::optional<std::string>("edge-7"));
}

}  // namespace
}  // namespace tavric_host::signaling_expose
