// The bridge's error, clock and identity values, and the owner of one C
// interface handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

struct TavricGoogccHandle;

namespace tavric_googcc {

namespace ffi {

// Codes: 1 input rejected, nothing changed; 2 failed inside the controller,
// which is poisoned; 3 used after poisoning or after the session closed.
struct Error {
  uint32_t code = 0;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Owns one handle; used on the thread that created it only.
class Session {
 public:
  static Result<Session> create();
  Session(Session&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  Result<std::string> command(std::string_view bytes);
  // The same, the reply left in the handle's buffer: valid until the next
  // command on this session or its end.
  Result<std::string_view> command_view(std::string_view bytes);

 private:
  explicit Session(TavricGoogccHandle* handle) : handle_(handle) {}
  TavricGoogccHandle* handle_;
};

}  // namespace ffi

// The longest command line the C interface takes.
inline constexpr size_t kMaxCommandBytes = 65'536;
inline constexpr uint64_t kNativeMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Session-clock microseconds that the controller can read as signed.
class TimeUs {
 public:
  static ffi::Result<TimeUs> create(uint64_t value);
  constexpr TimeUs() = default;
  constexpr uint64_t value() const { return value_; }
  friend constexpr auto operator<=>(const TimeUs&, const TimeUs&) = default;

 private:
  explicit constexpr TimeUs(uint64_t value) : value_(value) {}
  uint64_t value_ = 0;
};

ffi::Result<int64_t> identity(uint64_t value);
ffi::Error invalid(std::string message);

// One rendered command line and the time in its time token.
class PreparedCommand {
 public:
  PreparedCommand(std::string line, TimeUs time) : line_(std::move(line)), time_(time) {}
  const std::string& line() const { return line_; }
  TimeUs time() const { return time_; }
  ffi::Result<PreparedCommand> at_processing_time(TimeUs time) const;

 private:
  std::string line_;
  TimeUs time_;
};

}  // namespace tavric_googcc
