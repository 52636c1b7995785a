// The program's receiver: one formatted line per event on standard output
// (coloured unless told otherwise) and, when given, in a log file through a
// non-blocking writer. Lines carry the UTC time, level, target, message and
// fields; the file never gets colour codes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/log/line_writer.h"
#include "platform/log/receiver.h"

namespace spdlog {
class formatter;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace platform::log {

// Appends `message` and then ` key=value` for each field; text values are
// quoted with control characters escaped so that an event stays one line.
void append_payload(std::string& out, std::string_view message, std::span<const Field> fields);

class FormattedReceiver final : public Receiver {
 public:
  FormattedReceiver(std::FILE* console, bool colour, std::shared_ptr<NonBlockingWriter> file);
  ~FormattedReceiver() override;
  void on_event(const Event& event) noexcept override;

  NonBlockingWriter* file() const { return file_.get(); }

 private:
  std::shared_ptr<spdlog::sinks::sink> console_;
  std::unique_ptr<spdlog::formatter> file_format_;
  std::shared_ptr<NonBlockingWriter> file_;
};

}  // namespace platform::log
