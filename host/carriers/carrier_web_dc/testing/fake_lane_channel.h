// A lane's data channel for the writer's tests: keeps every message sent
// with its lifetime, answers a buffered amount the test sets plus what
// sends without an account hold (counted from the call, as the stack's
// channel counts them, with the largest total kept), can hold
// sends until released or fail them, can reserve an account's charges as
// the stack's custody write does, and counts closes. Framing follows the
// stack's message geometry with a record of the packet plus 29 bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/carriers/carrier_web_dc/lane_send.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace tavric_host::carrier_web_dc::testing {

class FakeLaneChannel final : public LaneChannel {
 public:
  struct Sent {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> lifetime_ms;
    bool accounted = false;
    platform::runtime::Instant at{};
  };

  explicit FakeLaneChannel(std::string label = "video-0", std::optional<std::uint16_t> lifetime = 1000,
                           std::uint16_t stream = 1)
      : label_(std::move(label)), lifetime_(lifetime), stream_(stream) {}

  const std::string& label() const override { return label_; }
  std::uint16_t stream_id() const override { return stream_; }
  std::optional<std::uint16_t> packet_lifetime_ms() const override { return lifetime_; }
  std::uint64_t buffered() const override {
    std::lock_guard lk(mu);
    return buffered_bytes + counted_bytes;
  }
  std::optional<std::uint64_t> max_message_size() const override { return viewer_max_message_size; }
  std::expected<MessageFraming, carrier::LaneIoError> framing(std::size_t bytes) const override {
    auto geometry = platform::webrtc::sctp::SctpTransport::message_geometry(bytes);
    if (!geometry) return std::unexpected(carrier::LaneIoError{geometry.error().message});
    MessageFraming f{*geometry, {}};
    for (const auto& g : f.geometry) f.records.push_back(g.chunk_bytes + 12 + 29);
    return f;
  }
  // As the stack's channel: a message without an account is counted in
  // buffered() from the call until its send ends.
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> send(
      std::vector<std::uint8_t> message, std::optional<std::uint32_t> lifetime_ms,
      std::shared_ptr<custody::Accounting> account) override {
    std::uint64_t counted = 0;
    if (!account) {
      std::lock_guard lk(mu);
      counted = message.size();
      counted_bytes += counted;
      ++counted_sends;
      peak = std::max(peak, buffered_bytes + counted_bytes);
    }
    return counted_send(std::move(message), lifetime_ms, std::move(account), Counted{this, counted});
  }
  std::expected<void, carrier::LaneIoError> close() override {
    std::lock_guard lk(mu);
    ++closes;
    if (close_error) return std::unexpected(*close_error);
    return {};
  }

  std::optional<carrier::LaneIoError> gone() const override {
    std::lock_guard lk(mu);
    return gone_with;
  }
  void set_gone(carrier::LaneIoError error) {
    std::lock_guard lk(mu);
    gone_with = std::move(error);
  }

  // The largest buffered() a send's count made (the test's own amount included).
  std::uint64_t peak_buffered() const {
    std::lock_guard lk(mu);
    return peak;
  }

 private:
  struct Counted {
    FakeLaneChannel* channel;
    std::uint64_t bytes;
    Counted(FakeLaneChannel* c, std::uint64_t b) : channel(c), bytes(b) {}
    Counted(Counted&& o) noexcept : channel(o.channel), bytes(std::exchange(o.bytes, 0)) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
      if (bytes == 0) return;
      std::lock_guard lk(channel->mu);
      channel->counted_bytes -= bytes;
    }
  };

  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> counted_send(
      std::vector<std::uint8_t> message, std::optional<std::uint32_t> lifetime_ms,
      std::shared_ptr<custody::Accounting> account, [[maybe_unused]] Counted counted) {
    std::optional<carrier::LaneIoError> fail;
    {
      std::lock_guard lk(mu);
      fail = fail_with;
    }
    if (fail) co_return std::unexpected(*fail);
    while (held()) co_await release.notified();
    if (reserve_custody && account) {
      // As the stack does when the message enters the stream: the account
      // prices it again, and a refusal is the stack's error.
      if (before_reserve) before_reserve();
      auto f = framing(message.size());
      if (!f) co_return std::unexpected(f.error());
      auto charges = account->reserve_message(f->geometry);
      if (!charges) co_return std::unexpected(carrier::LaneIoError{charges.error().message});
    }
    {
      std::lock_guard lk(mu);
      sent.push_back(Sent{std::move(message), lifetime_ms, account != nullptr, platform::runtime::now()});
    }
    if (after_send) after_send();
    co_return std::expected<void, carrier::LaneIoError>{};
  }

 public:
  void set_buffered(std::uint64_t bytes) {
    std::lock_guard lk(mu);
    buffered_bytes = bytes;
  }
  void hold(bool on) {
    {
      std::lock_guard lk(mu);
      holding = on;
    }
    if (!on) release.notify_waiters();
  }
  bool held() const {
    std::lock_guard lk(mu);
    return holding;
  }
  std::vector<Sent> messages() const {
    std::lock_guard lk(mu);
    return sent;
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lk(mu);
    std::vector<std::size_t> out;
    out.reserve(sent.size());
    for (const auto& m : sent) out.push_back(m.bytes.size());
    return out;
  }

  mutable std::mutex mu;
  std::optional<std::uint64_t> viewer_max_message_size;  // set before use
  std::uint64_t buffered_bytes = 0;                      // the test's own amount
  std::uint64_t counted_bytes = 0;                       // what sends in progress add to it
  std::uint64_t peak = 0;
  int counted_sends = 0;
  bool holding = false;
  std::optional<carrier::LaneIoError> fail_with;
  std::optional<carrier::LaneIoError> close_error;
  std::optional<carrier::LaneIoError> gone_with;  // what gone() says; set with set_gone()
  int closes = 0;
  std::vector<Sent> sent;
  std::function<void()> after_send;
  // Sends with an account reserve its charges (after `before_reserve`).
  bool reserve_custody = false;
  std::function<void()> before_reserve;
  platform::runtime::Notify release;

 private:
  std::string label_;
  std::optional<std::uint16_t> lifetime_;
  std::uint16_t stream_;
};

class FakeHooks final : public RecoveryTransportHooks {
 public:
  std::optional<platform::runtime::Duration> smoothed_rtt() const override { return rtt; }
  std::optional<std::uint64_t> try_abandoned_chunks(std::uint16_t) const override { return abandoned; }
  platform::runtime::Task<std::uint64_t> abandon_stream_backlog(std::uint16_t stream) override {
    backlog_calls.push_back(stream);
    co_return retire;
  }
  std::optional<platform::runtime::Duration> rtt;
  std::optional<std::uint64_t> abandoned = 0;
  std::uint64_t retire = 0;
  std::vector<std::uint16_t> backlog_calls;
};

}  // namespace tavric_host::carrier_web_dc::testing
