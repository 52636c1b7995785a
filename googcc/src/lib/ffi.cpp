#include "googcc/src/lib/ffi.h"

#include <cstring>
#include <string_view>

#include "googcc/native/session/bridge_abi.h"

namespace tavric_googcc {

namespace {

constexpr size_t kMaxReplyBytes = 2'097'152;

// Invalid sequences become U+FFFD, so a message is always text.
std::string ValidUtf8(std::string_view bytes, bool* valid = nullptr) {
  std::string out;
  bool all_valid = true;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      length = 1;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
    }
    bool ok = length != 0 && i + length <= bytes.size();
    uint32_t code = length == 1 ? c : (c & (0x7F >> length));
    for (size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) ok = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (ok && length > 1 && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      all_valid = false;
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  if (valid != nullptr) *valid = all_valid;
  return out;
}

}  // namespace

namespace ffi {

Result<Session> Session::create() {
  if (tavric_googcc_abi_version() != 1) return std::unexpected(Error{1, "ABI version mismatch"});
  TavricGoogccHandle* handle = tavric_googcc_create();
  if (handle == nullptr) return std::unexpected(Error{2, "controller allocation failed"});
  return Session(handle);
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    tavric_googcc_destroy(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Session::~Session() { tavric_googcc_destroy(handle_); }

Result<std::string> Session::command(std::string_view bytes) {
  const uint8_t* out = nullptr;
  size_t length = 0;
  const int code =
      tavric_googcc_step(handle_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out, &length);
  if (code != 0) {
    return std::unexpected(Error{static_cast<uint32_t>(code), ValidUtf8(tavric_googcc_error(handle_))});
  }
  if (out == nullptr || length > kMaxReplyBytes) return std::unexpected(Error{2, "invalid ABI response"});
  bool valid = true;
  std::string text = ValidUtf8(std::string_view(reinterpret_cast<const char*>(out), length), &valid);
  if (!valid) return std::unexpected(Error{2, "non-UTF8 ABI response"});
  return text;
}

}  // namespace ffi

ffi::Result<TimeUs> TimeUs::create(uint64_t value) {
  if (value > kNativeMax) return std::unexpected(ffi::Error{1, "timestamp exceeds native range"});
  return TimeUs(value);
}

ffi::Result<int64_t> identity(uint64_t value) {
  if (value > kNativeMax) return std::unexpected(ffi::Error{1, "identity exceeds native range"});
  return static_cast<int64_t>(value);
}

ffi::Error invalid(std::string message) { return ffi::Error{1, std::move(message)}; }

ffi::Result<PreparedCommand> PreparedCommand::at_processing_time(TimeUs time) const {
  const size_t first = line_.find(' ');
  std::string line = line_.substr(0, first) + " " + std::to_string(time.value());
  if (first != std::string::npos) {
    const size_t second = line_.find(' ', first + 1);
    if (second != std::string::npos) line += line_.substr(second);
  }
  if (line.size() > kMaxCommandBytes) return std::unexpected(invalid("encoded command too large"));
  return PreparedCommand(std::move(line), time);
}

}  // namespace tavric_googcc
