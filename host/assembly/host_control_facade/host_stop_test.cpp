#include "host/assembly/host_control_facade/host_stop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavric_host::host_stop {
namespace {

Row row(std::uint32_t sid, std::string label, std::uint8_t state = 5) {
  Row r;
  r.sid = StreamId{sid};
  r.label = std::move(label);
  r.state = state;
  return r;
}

std::vector<StreamId> ids(std::initializer_list<std::uint32_t> values) {
  std::vector<StreamId> out;
  for (const auto v : values) out.push_back(StreamId{v});
  return out;
}

TEST(ActorStopOutcome, LeftOpenStreamsAreNamedAfterTheStopElseBeforeItElseByNumber) {
  const std::vector<Row> before = {row(0, "Display 0"), row(2, "Display 2"), row(3, "Notes")};
  const std::vector<Row> after = {row(0, "Display 0"), row(3, "Notes, moved")};
  struct Case {
    std::string what;
    std::uint64_t stopped;
    std::vector<StreamId> remaining;
    std::vector<std::string> labels;
  } cases[] = {
      {"everything stopped", 2, {}, {}},
      {"only the primary is left, which is never named", 2, ids({0}), {}},
      {"one left: its label after the stop", 1, ids({0, 3}), {"Notes, moved"}},
      {"gone by the end: its label before", 1, ids({2}), {"Display 2"}},
      {"in neither list", 0, ids({9, 2}), {"stream 9", "Display 2"}},
  };
  for (const auto& c : cases) {
    const auto got = actor_stop(before, c.stopped, c.remaining, after);
    EXPECT_EQ(got.remaining, c.labels) << c.what;
    EXPECT_EQ(got.stopped, c.stopped) << c.what;
    EXPECT_EQ(got.complete, c.labels.empty()) << c.what;
  }
}

TEST(ActorStopOutcome, EachRowIsListedWithItsState) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {5, "Notes"},
      {4, "Notes (starting)"},
      {0, "Notes (paused: capture-paused)"},
      {1, "Notes (paused: minimized)"},
      {2, "Notes (paused: not-visible)"},
      {3, "Notes (paused: secure-desktop)"},
      {7, "Notes (not responding)"},
      {8, "Notes (stopping)"},
  };
  for (const auto& [state, label] : cases) EXPECT_EQ(row_label(row(4, "Notes", state)), label) << int(state);
}

}  // namespace
}  // namespace tavric_host::host_stop
