// A time-ordered record of what one native session's send ledger saw (each
// write entering it, each write's completion, each transport-wide feedback
// packet), written as structured log events so a session's congestion
// behaviour can be replayed offline. Opened per send book when
// TAVRIC_NATIVE_REPLAY_DIAG is set (any value).
//
// Each record is one compact JSON object, keys in byte order:
//   {"data":{...},"event":"send","serial":2,"session":7,"us":1250}
// logged at info as "native replay record" with the field native_replay. A
// log writes at most 128 MiB of text within its first 300 s; the record past
// either limit is not written and the log closes with an "end" record whose
// reason is "limit".
//
//   NativeReplayLog log(now);                 // records "begin"
//   log.record(at, "send", data);
//   log.finish("session-drop", at);
//
// A log belongs to one send book and is used under that book's lock.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "platform/runtime/clock.h"

namespace tavric_host::native_rtp_feedback {

class NativeReplayLog {
 public:
  static constexpr std::uint64_t kByteLimit = 134'217'728;  // 128 MiB
  static constexpr std::uint64_t kTimeLimitUs = 300'000'000;

  // Whether TAVRIC_NATIVE_REPLAY_DIAG is set; read once per process.
  static bool enabled();

  // Opens the log (a new session number) and records "begin".
  explicit NativeReplayLog(platform::runtime::Instant now);

  void record(platform::runtime::Instant at, std::string_view event, const nlohmann::json& data);
  void finish(std::string_view reason, platform::runtime::Instant at);

  std::uint64_t session() const noexcept { return session_; }
  std::uint64_t serial() const noexcept { return serial_; }
  std::uint64_t bytes() const noexcept { return bytes_; }
  bool closed() const noexcept { return closed_; }

 private:
  void emit(platform::runtime::Instant at, std::string_view event, const nlohmann::json& data, bool counted);

  platform::runtime::Instant start_;
  std::uint64_t session_ = 0;
  std::uint64_t serial_ = 0;
  std::uint64_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace tavric_host::native_rtp_feedback
