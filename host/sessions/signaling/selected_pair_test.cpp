#include "host/sessions/signaling/selected_pair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "googcc/src/session.h"
#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace coordinator = native_googcc_coordinator;
using namespace std::chrono_literals;

constexpr const char* kDirect = "(local) udp host 10.0.0.2:50000 <-> (remote) udp host 10.0.0.9:60000";
constexpr const char* kRelayed = "(local) udp relay 10.0.0.2:50002 <-> (remote) udp host 10.0.0.9:60000";
constexpr const char* kIpv6 = "(local) udp host [fd00::2]:50000 <-> (remote) udp host [fd00::9]:60000";
constexpr rt::Instant kAt{std::chrono::seconds(100)};

// The rows a session's coordinator writes on its timeline root.
class RowLog : public native_recovery_timeline::Timeline {
 public:
  struct Row {
    std::uint64_t root;
    std::uint8_t channel;
    std::uint8_t code;
    std::vector<std::int64_t> values;
  };
  void record(std::uint64_t root, std::uint8_t channel, std::uint8_t code,
              std::span<const std::int64_t> values) override {
    const std::lock_guard lock(mutex_);
    rows_.push_back({root, channel, code, {values.begin(), values.end()}});
  }
  std::optional<std::int64_t> stamp(std::uint64_t, native_recovery_timeline::Instant) override { return std::nullopt; }
  void freeze(std::uint64_t) override {}
  std::vector<Row> rows() const {
    const std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
};

class SelectedPair : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  // A native session whose coordinator has published its handle, as its root
  // does once the session runs; its stop token tells whether it was stopped.
  void publish_coordinator(rt::Runtime& runtime) {
    runtime.block_on([&]() -> rt::Task<void> {
      auto created = co_await tavric_googcc::session::Session::create();
      EXPECT_TRUE(created.has_value());
      if (!created) co_return;
      auto [tx, rx] = rt::mpsc::channel<coordinator::Message>(4);
      inbox_.emplace(std::move(rx));
      inner_ = std::make_shared<coordinator::HandleInner>(
          std::move(tx), stop_, *created, coordinator::TimelineRoot{.root = 7, .timeline = rows_}, std::nullopt);
      stats_->install_coordinator(inner_);
    }());
  }
  bool stopped() const { return stop_.token.is_cancelled(); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::shared_ptr<adaptive::NativeTxStats> stats_ = std::make_shared<adaptive::NativeTxStats>();
  std::shared_ptr<RowLog> rows_ = std::make_shared<RowLog>();
  coordinator::Stop stop_;
  std::shared_ptr<coordinator::HandleInner> inner_;
  std::optional<rt::mpsc::Receiver<coordinator::Message>> inbox_;
};

// Off the native path a pair is only logged: no book is touched.
TEST_F(SelectedPair, OffTheNativePathAPairIsOnlyLogged) {
  SelectedPairWatch watch(nullptr);
  watch.changed(kDirect, kAt);
  watch.changed(kRelayed, kAt);
  EXPECT_EQ(log_->count(std::string("ICE selected pair changed pair=\"") + kDirect), 1U)
      << ::testing::PrintToString(log_->lines());
  EXPECT_EQ(log_->count("native RTP path overhead"), 0U);
}

// The send book follows the route: its transport overhead and the repair
// estimate's route, each change logged with the book's figures.
TEST_F(SelectedPair, TheBookPricesAndFollowsEachRoute) {
  struct Case {
    const char* pair;
    std::uint64_t transport_bytes;
  };
  const Case cases[] = {{kRelayed, 32}, {kIpv6, 48}, {kDirect, 28}};
  SelectedPairWatch watch(stats_);
  auto at = kAt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    at += 1s;
    watch.changed(c.pair, at);
    auto locked = stats_->send_book()->lock();
    EXPECT_EQ(locked.book.transport_bytes, c.transport_bytes);
    EXPECT_EQ(locked.book.repair_rtt.route(), std::optional<std::string>(c.pair));
    EXPECT_EQ(locked.book.repair_rtt.route_selected_at(), std::optional(at));
  }
  EXPECT_EQ(log_->count(std::string("native RTP path overhead pair=\"") + kRelayed +
                        "\" transport_bytes=32 srtp_bytes=16 rtp_header_bytes=20"),
            1U)
      << ::testing::PrintToString(log_->lines());
}

// The first pair is only recorded and the same pair again changes nothing;
// a different pair is marked on the coordinator's timeline, and its sender
// is not stopped: a browser moving to a better pair is ordinary.
TEST_F(SelectedPair, AChangeToAnotherPairIsMarkedAndTheSenderCarriesOn) {
  rt::Runtime runtime = rt::Runtime::multi_thread(1);
  publish_coordinator(runtime);
  ASSERT_TRUE(inner_);
  SelectedPairWatch watch(stats_);
  watch.changed(kDirect, kAt);
  watch.changed(kDirect, kAt);
  EXPECT_TRUE(rows_->rows().empty()) << "the first pair, and the same one again, mark nothing";
  watch.changed(kIpv6, kAt);
  watch.changed(kRelayed, kAt);
  EXPECT_FALSE(stopped());
  EXPECT_EQ(log_->count("native sender stop requested"), 0U) << ::testing::PrintToString(log_->lines());
  const auto rows = rows_->rows();
  ASSERT_EQ(rows.size(), 2U);
  for (const auto& row : rows) {
    EXPECT_EQ(row.root, 7U);
    EXPECT_EQ(row.channel, 27U);
    EXPECT_EQ(row.code, 81U);
    EXPECT_EQ(row.values, std::vector<std::int64_t>{1});
  }
  EXPECT_EQ(
      log_->count(std::string("native route switched; the sender carries on pair=\"") + kRelayed + "\" was=\"" + kIpv6),
      1U)
      << ::testing::PrintToString(log_->lines());
  {
    auto locked = stats_->send_book()->lock();
    EXPECT_EQ(locked.book.transport_bytes, 32U) << "the new route is still priced";
  }
  stats_ = nullptr;
  inner_ = nullptr;
}

// Before the coordinator exists a route change stops nothing: only the book
// follows it.
TEST_F(SelectedPair, ARouteChangeBeforeTheCoordinatorOnlyMovesTheBook) {
  SelectedPairWatch watch(stats_);
  watch.changed(kDirect, kAt);
  watch.changed(kRelayed, kAt);
  EXPECT_TRUE(rows_->rows().empty());
  EXPECT_EQ(log_->count("native sender stop requested"), 0U);
  EXPECT_EQ(stats_->send_book()->lock().book.transport_bytes, 32U);
}

}  // namespace
}  // namespace tavric_host::signaling
