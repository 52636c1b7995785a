/*
 * Checks spans from the call site to the listener, with one capture for log events and another for
 * spans. A shared helper opens the same span in several tests and counts how often its arguments
 * are evaluated. The tests cover disabled spans, nesting and closing, changes of listener, and the
 * separation of threads.
 */
#include "platform/log/span.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing/scoped_capture.h"
#include "platform/log/testing/span_recorder.h"

namespace platform::log {
namespace {

using testing::ScopedCapture;
using testing::ScopedSpanCapture;

// This is one call site, so its cached decision is shared by the tests that call it. The counter
// shows whether the field arguments ran: it stays 0 for a disabled span and becomes 1 after one
// recorded span.
Span open_call_span(int& evaluated) {
  return TAVRIC_SPAN(Level::debug, "velid::rpc::dispatch", "rpc", {"service", "Echo"}, {"call_id", ++evaluated},
                     {"principal", empty});
}

TEST(SpanTest, NothingIsRecordedWhenNoOneListens) {
  struct Case {
    const char* what;
    bool listener;
    const char* filter;
  };
  // Either condition alone must disable the span: the first case has a filter that admits debug
  // but no listener, the second a listener but a filter that stops at info.
  const std::vector<Case> cases = {
      {"no listener", false, "debug"},
      {"listener, target filtered out", true, "info,velid=info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture log(c.filter);
    std::optional<ScopedSpanCapture> spans;
    if (c.listener) spans.emplace();
    int evaluated = 0;
    Span span = open_call_span(evaluated);
    EXPECT_TRUE(span.is_disabled());
    EXPECT_EQ(evaluated, 0) << "a disabled span must not evaluate its fields";
    span.record("principal", "iss|sub");
    {
      auto in = span.enter();
      EXPECT_EQ(current_span_id(), 0U);
      TAVRIC_WARN("velid::rpc::dispatch", "inside");
    }
    const auto events = log.receiver()->events();
    // The warning passes both filters, so it is logged even though the span around it is disabled.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].span, 0U);
    if (spans) EXPECT_TRUE(spans->spans().empty());
  }
}

TEST(SpanTest, NestsRecordsDeclaredFieldsAndClosesWithItsLastHandle) {
  ScopedCapture log("debug");
  ScopedSpanCapture spans;
  int evaluated = 0;
  Span outer = open_call_span(evaluated);
  ASSERT_FALSE(outer.is_disabled());
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(outer.has_field("principal"));
  EXPECT_FALSE(outer.has_field("actor"));
  outer.record("principal", "iss|sub");
  outer.record("actor", "ignored: never declared");

  std::uint64_t inner_id = 0;
  {
    auto in_outer = outer.enter();
    TAVRIC_DEBUG("velid::rpc::dispatch", "in outer");
    Span inner = TAVRIC_SPAN(Level::debug, "velid::rpc::dispatch", "step");
    inner_id = inner.id();
    {
      auto in_inner = inner.enter();
      TAVRIC_DEBUG("velid::rpc::dispatch", "in inner");
    }
    TAVRIC_DEBUG("velid::rpc::dispatch", "back in outer");
  }
  TAVRIC_DEBUG("velid::rpc::dispatch", "outside");

  const auto events = log.receiver()->events();
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0].span, outer.id());
  EXPECT_EQ(events[1].span, inner_id);
  EXPECT_EQ(events[2].span, outer.id());
  EXPECT_EQ(events[3].span, 0U);

  auto rec = spans.span(outer.id());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "rpc");
  EXPECT_EQ(rec->target, "velid::rpc::dispatch");
  EXPECT_EQ(rec->parent, 0U);
  // The empty declaration stays as "principal" and the recorded value is added after it. The
  // undeclared "actor" never reaches the listener.
  EXPECT_EQ(rec->fields,
            (std::vector<std::string>{"service=\"Echo\"", "call_id=1", "principal", "principal=\"iss|sub\""}));
  auto inner_rec = spans.span(inner_id);
  ASSERT_TRUE(inner_rec);
  EXPECT_EQ(inner_rec->parent, outer.id());
  EXPECT_TRUE(inner_rec->closed) << "the inner span's only handle went at the end of its block";

  Span copy = outer;
  outer.close();
  EXPECT_TRUE(outer.is_disabled());
  EXPECT_FALSE(spans.span(copy.id())->closed) << "a copy still holds the span";
  // Saved first, because the handle reports id 0 once it is emptied.
  const std::uint64_t id = copy.id();
  copy = Span();
  EXPECT_TRUE(spans.span(id)->closed);
}

TEST(SpanTest, FollowsFilterAndListenerChanges) {
  ScopedCapture log("debug");
  int evaluated = 0;
  EXPECT_TRUE(open_call_span(evaluated).is_disabled());
  {
    ScopedSpanCapture spans;
    EXPECT_FALSE(open_call_span(evaluated).is_disabled()) << "the site re-decides once a listener is installed";
  }
  EXPECT_TRUE(open_call_span(evaluated).is_disabled()) << "and again once it is gone";
}

TEST(SpanTest, EnteredSpanBelongsToItsThread) {
  ScopedCapture log("debug");
  ScopedSpanCapture spans;
  int evaluated = 0;
  Span span = open_call_span(evaluated);
  auto in = span.enter();
  // Starts at 1 so that the 0 expected below can only come from the other thread's read.
  std::uint64_t seen_elsewhere = 1;
  std::thread([&] { seen_elsewhere = current_span_id(); }).join();
  EXPECT_EQ(seen_elsewhere, 0U);
  EXPECT_EQ(current_span_id(), span.id());
}

}  // namespace
}  // namespace platform::log
