// Which events pass: a default level and per-target directives.
//
// Text form: comma-separated directives, each either a bare level ("debug") that
// sets the default, or a target and a level joined by '=' ("tavric_host::input=trace").
// A target directive covers that module and every module below it; the longest
// matching target wins. Levels: off, error, warn, info, debug, trace.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace platform::log {

class Filter {
 public:
  // Everything at info or below, the program's default.
  Filter() = default;
  explicit Filter(Level default_level) : default_level_(default_level) {}

  // Parses the text form; any malformed directive fails the whole text.
  static std::expected<Filter, std::string> parse(std::string_view text);

  void add_directive(std::string_view target, Level level);

  Level level_for(std::string_view target) const noexcept;
  bool allows(std::string_view target, Level level) const noexcept {
    return level != Level::off && level <= level_for(target);
  }
  // The most verbose level any event could pass at.
  Level max_level() const noexcept;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level_ = Level::info;
  std::vector<Directive> directives_;
};

std::expected<Level, std::string> parse_level(std::string_view text);

}  // namespace platform::log
