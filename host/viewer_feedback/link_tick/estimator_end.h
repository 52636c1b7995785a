// How a session's link estimator ended: it only ever ends by reaping the
// session, with a fixed reason.
#pragma once

#include <string>
#include <string_view>

namespace tavric_host::link_tick {

struct EstimatorEnd {
  std::string_view why;  // static text
  bool operator==(const EstimatorEnd&) const = default;
};

// "Reaped { why: \"...\" }"
inline std::string describe_child_value(const EstimatorEnd& end) {
  return "Reaped { why: \"" + std::string(end.why) + "\" }";
}

}  // namespace tavric_host::link_tick
