// The viewer's side of one stream of a "wt" session in tests: the chunks the
// test queues (control frames, bulk-lane messages, raw bytes), then the end.
//
//   auto viewer = std::make_shared<ViewerStream>();
//   wt->viewer_opens_bi(carrier_web_wt::BiStreams{to_viewer, viewer});
//   viewer->send(R"({"t":"miccap","on":true})");
//   viewer->end();
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/carriers/carrier_web_wt/wt_session.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade::wt_session::testing {

class ViewerStream final : public carrier_web_wt::WtRecvStream {
 public:
  platform::runtime::Task<std::expected<std::optional<std::string>, std::string>> read() override {
    for (;;) {
      auto woken = changed_.notified();
      {
        std::lock_guard lock(mu_);
        if (!chunks_.empty()) {
          std::string chunk = std::move(chunks_.front());
          chunks_.pop_front();
          co_return std::optional<std::string>(std::move(chunk));
        }
        if (ended_) co_return std::optional<std::string>{};
      }
      co_await woken;
    }
  }
  // One control frame: the JSON's 4-byte big-endian length, then the JSON.
  void send(std::string_view json) {
    std::string frame = length_prefix(json.size());
    frame.append(json);
    push(std::move(frame));
  }
  // One bulk-lane message, framed the same way.
  void bulk(const std::vector<std::uint8_t>& message) {
    std::string frame = length_prefix(message.size());
    frame.append(message.begin(), message.end());
    push(std::move(frame));
  }
  void send_bytes(const std::vector<std::uint8_t>& bytes) { push(std::string(bytes.begin(), bytes.end())); }
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    changed_.notify_waiters();
  }

 private:
  static std::string length_prefix(std::size_t size) {
    const auto n = static_cast<std::uint32_t>(size);
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFFU));
    return out;
  }
  void push(std::string chunk) {
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(std::move(chunk));
    }
    changed_.notify_waiters();
  }

  std::mutex mu_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  platform::runtime::Notify changed_;
};

}  // namespace tavric_host::host_control_facade::wt_session::testing
