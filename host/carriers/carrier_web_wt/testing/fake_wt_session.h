// A scripted WebTransport session for tests of the carrier and its
// frame-stream lanes: every stream the host opens is kept with what was
// written on it, and the test acknowledges, stops or fails it; stream opens
// can be held (no stream credit) and datagrams are recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_wt/wt_session.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_wt::testing {

// On the virtual-time runtime this runs every task that can make progress
// before the clock moves, so unit tasks and readers settle deterministically.
inline platform::runtime::Task<void> settle() { co_await platform::runtime::sleep(std::chrono::milliseconds(1)); }

// One outgoing stream whose fate the test decides. Waiting methods loop over the flags under `mu_`
// and sleep on `changed_` until a scripting call or a reset changes them.
class FakeSendStream final : public WtSendStream {
 public:
  explicit FakeSendStream(std::int64_t id) : id_(id) {}

  // Takes all the bytes or none. Failure and reset are checked before the hold, so a held write
  // ends with an error once the stream is reset or made to fail, and its bytes are not recorded.
  platform::runtime::Task<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      // Taken before the flags are read, so that a change between the check and the wait still
      // wakes this write.
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mu_);
        if (fail_writes_) co_return std::unexpected(std::string("stream write failed"));
        if (reset_) co_return std::unexpected(std::string("stream was reset"));
        if (!hold_writes_) {
          data_.insert(data_.end(), bytes.begin(), bytes.end());
          co_return std::expected<void, std::string>{};
        }
      }
      co_await woken;
    }
  }
  // Written bytes go straight into `data_`, so nothing is left to flush.
  platform::runtime::Task<std::expected<void, std::string>> flush() override {
    co_return std::expected<void, std::string>{};
  }
  // Only records the end of the stream. It does not complete `wait_acknowledged`, which needs the
  // test to acknowledge or stop the stream, or a reset.
  std::expected<void, std::string> finish() override {
    std::lock_guard lock(mu_);
    fin_ = true;
    return {};
  }
  void reset(std::uint64_t code) override {
    {
      std::lock_guard lock(mu_);
      // The first code wins; a later reset does not change what `reset_code` reports.
      if (!reset_) reset_ = code;
    }
    changed_.notify_waiters();
  }
  bool set_priority(std::int32_t p) override {
    std::lock_guard lock(mu_);
    priority_ = p;
    return true;
  }
  std::optional<std::int32_t> priority() const override {
    std::lock_guard lock(mu_);
    return priority_;
  }
  platform::runtime::Task<bool> wait_acknowledged() override {
    for (;;) {
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mu_);
        // An acknowledgement is looked at first, so a stream that was acknowledged and then reset
        // still reports true.
        if (acked_) co_return true;
        if (stopped_ || reset_) co_return false;
      }
      co_await woken;
    }
  }
  std::int64_t id() const override { return id_; }

  // Scripting and inspection.
  void acknowledge() {
    set([](FakeSendStream& s) { s.acked_ = true; });
  }
  void stop() {
    set([](FakeSendStream& s) { s.stopped_ = true; });
  }
  void hold_writes(bool on) {
    set([on](FakeSendStream& s) { s.hold_writes_ = on; });
  }
  void fail_writes() {
    set([](FakeSendStream& s) { s.fail_writes_ = true; });
  }
  std::vector<std::uint8_t> data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  bool fin() const {
    std::lock_guard lock(mu_);
    return fin_;
  }
  std::optional<std::uint64_t> reset_code() const {
    std::lock_guard lock(mu_);
    return reset_;
  }

 private:
  // Applies a scripted change under the lock, then wakes the waiters to check again. `f` must
  // touch the fields directly: calling a method that locks `mu_` would lock a non-recursive mutex
  // twice.
  template <typename F>
  void set(F f) {
    {
      std::lock_guard lock(mu_);
      f(*this);
    }
    changed_.notify_waiters();
  }

  std::int64_t id_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> data_;
  bool fin_ = false;
  bool acked_ = false;
  bool stopped_ = false;
  bool hold_writes_ = false;
  bool fail_writes_ = false;
  // Presence marks the reset, not the value, so a reset with code 0 counts too.
  std::optional<std::uint64_t> reset_;
  std::optional<std::int32_t> priority_;
  platform::runtime::Notify changed_;
};

// Carries no data: a read completes at once with a successful result that holds no string.
class FakeRecvStream final : public WtRecvStream {
 public:
  platform::runtime::Task<std::expected<std::optional<std::string>, std::string>> read() override {
    co_return std::optional<std::string>{};
  }
};

// Plays the session's transport. Streams and datagrams from the viewer wait in queues until the
// host takes them, and what the host opens or sends is kept for the test to inspect.
class FakeWtSession final : public WtSession {
 public:
  platform::runtime::Task<BiAccepted> accept_bi() override {
    for (;;) {
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mu_);
        // The queue is looked at before `ended_`, so streams queued before the end are still
        // handed out.
        if (!incoming_bi_.empty()) {
          BiAccepted a = std::move(incoming_bi_.front());
          incoming_bi_.pop_front();
          co_return a;
        }
        if (ended_) co_return BiEnded{};
      }
      co_await woken;
    }
  }
  // A scripted failure comes before the credit check, so it also ends opens that are already
  // waiting for credit. Each successful open uses up one credit.
  platform::runtime::Task<std::expected<std::shared_ptr<WtSendStream>, std::string>> open_uni() override {
    for (;;) {
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mu_);
        if (fail_opens_) co_return std::unexpected(std::string("Error { text: \"no stream credit\" }"));
        if (open_credit_ > 0) {
          --open_credit_;
          // The id is computed before the stream is stored, so the streams get 3, 7, 11 and so on.
          auto s = std::make_shared<FakeSendStream>(static_cast<std::int64_t>(3 + 4 * opened_.size()));
          // Set before the stream is handed out, so even its first write waits. This takes the
          // stream's lock inside the session's; code holding a stream's lock must not call into
          // the session.
          if (hold_new_writes_) s->hold_writes(true);
          opened_.push_back(s);
          // Wakes `opened_at_least`, which waits for the count to grow.
          changed_.notify_waiters();
          co_return s;
        }
      }
      co_await woken;
    }
  }
  // Records and accepts the payload whatever the session's state, so a refused datagram cannot be
  // scripted here.
  bool send_datagram(std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mu_);
    datagrams_.emplace_back(payload.begin(), payload.end());
    return true;
  }
  platform::runtime::Task<std::optional<std::string>> receive_datagram() override {
    for (;;) {
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mu_);
        // As with streams, datagrams queued before the end are delivered before the end is
        // reported.
        if (!incoming_datagrams_.empty()) {
          std::string d = std::move(incoming_datagrams_.front());
          incoming_datagrams_.pop_front();
          co_return d;
        }
        if (ended_) co_return std::nullopt;
      }
      co_await woken;
    }
  }
  std::string debug_id() const override { return "SessionId(0)"; }
  // Ends the session and keeps code and reason; a second close overwrites them. `end` leaves
  // `close_` empty, so `closed_with` tells a close by the host from an end the test scripted.
  void close(std::uint32_t code, std::string_view reason) override {
    set([&](FakeWtSession& s) {
      s.ended_ = true;
      s.close_ = std::make_pair(code, std::string(reason));
    });
  }
  bool ended() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::optional<std::pair<std::uint32_t, std::string>> closed_with() const {
    std::lock_guard lock(mu_);
    return close_;
  }

  // Scripting and inspection.
  void set_open_credit(std::size_t n) {
    set([n](FakeWtSession& s) { s.open_credit_ = n; });
  }
  // Streams opened from now on take no bytes until released one by one.
  void hold_new_stream_writes(bool on) {
    set([on](FakeWtSession& s) { s.hold_new_writes_ = on; });
  }
  void fail_opens() {
    set([](FakeWtSession& s) { s.fail_opens_ = true; });
  }
  void end() {
    set([](FakeWtSession& s) { s.ended_ = true; });
  }
  // Capturing by reference is enough, because `set` runs the lambda before it returns.
  void viewer_opens_bi(BiAccepted a) {
    set([&a](FakeWtSession& s) { s.incoming_bi_.push_back(std::move(a)); });
  }
  void viewer_datagram(std::string d) {
    set([&d](FakeWtSession& s) { s.incoming_datagrams_.push_back(std::move(d)); });
  }
  // The vector is a copy but its pointers are shared, so scripting a returned stream acts on the
  // one the host is writing to.
  std::vector<std::shared_ptr<FakeSendStream>> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::vector<std::uint8_t>> datagrams() const {
    std::lock_guard lock(mu_);
    return datagrams_;
  }
  // Completes once at least n streams were opened.
  platform::runtime::Task<void> opened_at_least(std::size_t n) {
    for (;;) {
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mu_);
        // Streams are not removed from `opened_`, so n counts those opened since the session
        // began, finished and reset ones included.
        if (opened_.size() >= n) co_return;
      }
      co_await woken;
    }
  }

 private:
  template <typename F>
  void set(F f) {
    {
      std::lock_guard lock(mu_);
      f(*this);
    }
    changed_.notify_waiters();
  }

  mutable std::mutex mu_;
  // High enough by default that opens do not wait in ordinary tests. `set_open_credit` replaces
  // the number instead of adding to it, so 0 holds further opens until a later call raises it.
  std::size_t open_credit_ = 1'000'000;
  bool fail_opens_ = false;
  bool hold_new_writes_ = false;
  bool ended_ = false;
  std::optional<std::pair<std::uint32_t, std::string>> close_;
  std::vector<std::shared_ptr<FakeSendStream>> opened_;
  std::vector<std::vector<std::uint8_t>> datagrams_;
  std::deque<BiAccepted> incoming_bi_;
  std::deque<std::string> incoming_datagrams_;
  platform::runtime::Notify changed_;
};

}  // namespace tavric_host::carrier_web_wt::testing
