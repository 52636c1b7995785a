/*
 * Turns each event into one line of text and sends it to the console and, if a writer was given,
 * to a log file. The message and fields are first flattened into a payload, which is wrapped in an
 * spdlog message together with the event's time, level and target. The console sink formats and
 * writes that message directly, while the file copy is formatted here and queued on the
 * non-blocking writer. Both use the same pattern.
 */
#include "platform/log/formatted_receiver.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <fmt/format.h>

namespace platform::log {
namespace {

// The Z is literal text, so it is true only while both formatters are built with UTC time. %^ and
// %$ bound the coloured part, and %n prints the event's target, which is passed as the logger
// name.
constexpr const char* line_pattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    // Leaves the switch for the return below, which also covers a value outside the enum.
    case Level::off: break;
  }
  return spdlog::level::off;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, pass
        // the < 0x20 test and be escaped. With it they are copied unchanged, while byte 0x01
        // becomes \x01.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_value(std::string& out, const Value& value) {
  auto sink = std::back_inserter(out);
  switch (value.kind()) {
    case Value::Kind::boolean: out += value.as_bool() ? "true" : "false"; break;
    case Value::Kind::signed_int: fmt::format_to(sink, "{}", value.as_signed()); break;
    case Value::Kind::unsigned_int: fmt::format_to(sink, "{}", value.as_unsigned()); break;
    case Value::Kind::floating: fmt::format_to(sink, "{}", value.as_double()); break;
    // Text is the one kind that gets quotes, so the string "true" stays distinct from the boolean
    // true.
    case Value::Kind::text: append_quoted(out, value.as_text()); break;
  }
}

}  // namespace

void append_payload(std::string& out, std::string_view message, std::span<const Field> fields) {
  // Line breaks in the message become spaces, one for each character, so "\r\n" leaves two.
  // Nothing else in the message is escaped.
  for (char c : message) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  for (const Field& field : fields) {
    out.push_back(' ');
    out.append(field.key);
    out.push_back('=');
    append_value(out, field.value);
  }
}

FormattedReceiver::FormattedReceiver(std::FILE* console, bool colour, std::shared_ptr<NonBlockingWriter> file)
    : file_(std::move(file)) {
  using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
  auto sink = std::make_shared<Sink>(console, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(line_pattern, spdlog::pattern_time_type::utc));
  sink->set_level(spdlog::level::trace);
  console_ = std::move(sink);
  // The file needs no pattern of its own: the formatter only marks the colour range, and the
  // escape codes are added by the console sink.
  file_format_ = std::make_unique<spdlog::pattern_formatter>(line_pattern, spdlog::pattern_time_type::utc);
}

FormattedReceiver::~FormattedReceiver() = default;

void FormattedReceiver::on_event(const Event& event) noexcept {
  try {
    // Reused by later events on the same thread to save allocations. msg only points into it, so
    // it must not change until both outputs are done.
    thread_local std::string payload;
    payload.clear();
    append_payload(payload, event.message, event.fields);
    spdlog::details::log_msg msg(event.time, spdlog::source_loc{},
                                 spdlog::string_view_t(event.target.data(), event.target.size()),
                                 to_spdlog(event.level), spdlog::string_view_t(payload.data(), payload.size()));
    console_->log(msg);
    if (file_) {
      spdlog::memory_buf_t line;
      file_format_->format(msg, line);
      // The line is copied because it outlives this call in the queue. Passing the event's time
      // lets a daily writer choose the file by when the event happened, not by when it reaches the
      // disk. A full queue loses only the file copy, as the console already has the line.
      file_->try_write(event.time, std::string(line.data(), line.size()));
    }
  } catch (...) {
    // Logging never takes the program down; an event that cannot be written is lost.
  }
}

}  // namespace platform::log
