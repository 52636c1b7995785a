#include "googcc/src/lib/ffi.h"

#include <cstring>
#include <string_view>

#include "googcc/native/session/bridge_abi.h"

namespace tavric_googcc {

namespace {

constexpr size_t kMaxReplyBytes = 2'097'152;

// Bytes up to the first that is not ASCII; replies are ASCII throughout, so
// this usually settles the whole text eight bytes at a time.
size_t AsciiPrefix(std::string_view bytes) {
  size_t i = 0;
  for (uint64_t word = 0; i + sizeof(word) <= bytes.size(); i += sizeof(word)) {
    std::memcpy(&word, bytes.data() + i, sizeof(word));
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// The length of a well-formed UTF-8 sequence at the start of bytes, 0 when
// there is none.
size_t Utf8Sequence(std::string_view bytes) {
  const auto c = static_cast<unsigned char>(bytes[0]);
  size_t length = 0;
  uint32_t min = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (length > bytes.size()) return 0;
  uint32_t code = c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsUtf8(std::string_view bytes) {
  for (size_t i = AsciiPrefix(bytes); i < bytes.size();) {
    const size_t length = Utf8Sequence(bytes.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Invalid sequences become U+FFFD, so a message is always text.
std::string ValidUtf8(std::string_view bytes) {
  if (IsUtf8(bytes)) return std::string(bytes);
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = Utf8Sequence(bytes.substr(i));
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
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
  Result<std::string_view> reply = command_view(bytes);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::string(*reply);
}

Result<std::string_view> Session::command_view(std::string_view bytes) {
  const uint8_t* out = nullptr;
  size_t length = 0;
  const int code =
      tavric_googcc_step(handle_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out, &length);
  if (code != 0) {
    return std::unexpected(Error{static_cast<uint32_t>(code), ValidUtf8(tavric_googcc_error(handle_))});
  }
  if (out == nullptr || length > kMaxReplyBytes) return std::unexpected(Error{2, "invalid ABI response"});
  const std::string_view text(reinterpret_cast<const char*>(out), length);
  if (!IsUtf8(text)) return std::unexpected(Error{2, "non-UTF8 ABI response"});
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
