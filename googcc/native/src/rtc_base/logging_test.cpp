/*
 * Tests the severity gate, the layout of a built line, the queue name, the error suffix and the
 * text printed by fatal checks. Most tests log through the macro and read the result from a
 * ScopedLogCapture. The prefix switches are process-wide, so a test that turns one on must turn it
 * off again for those that follow.
 */
#include "googcc/native/src/rtc_base/logging.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "googcc/native/src/api/task_queue/task_queue_factory.h"
#include "googcc/native/src/rtc_base/checks.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

int g_evaluations = 0;
// The side effect shows whether a log statement evaluated its arguments.
int Counted() { return ++g_evaluations; }

// A sink without lowering the severity, to see what the default lets through.
class RawSink final : public LogSink {
 public:
  RawSink() { LogMessage::AddSink(this); }
  // Logging keeps a raw pointer to the sink, so it has to be withdrawn before the object goes.
  ~RawSink() override { LogMessage::RemoveSink(this); }
  void OnLogMessage(LoggingSeverity, std::string_view, std::string_view) override { ++count; }
  int count = 0;
};

TEST(LoggingTest, SilentByDefaultWithoutEvaluatingArguments) {
  // Holds only while no earlier test in the process has left the minimum lowered.
  EXPECT_EQ(LogMessage::GetMinSeverity(), LS_NONE);
  RawSink sink;
  g_evaluations = 0;
  // The macro's conditional skips the whole stream expression, so neither Counted nor the
  // LogMessage constructor runs.
  GOOGCC_LOG(LS_ERROR) << "never built " << Counted();
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_EQ(sink.count, 0);
}

TEST(LoggingTest, LineNamesTheSourceFileAndLine) {
  ScopedLogCapture log;
  GOOGCC_LOG(LS_WARNING) << "window " << 20 << " packets";
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "window 20 packets");
  EXPECT_EQ(log.entries()[0].severity, LS_WARNING);
  const std::string& line = log.entries()[0].line;
  // With all prefix switches off the line opens at the bracket, and the directories of __FILE__
  // are cut away.
  EXPECT_TRUE(line.starts_with("(logging_test.cpp:")) << line;
  EXPECT_TRUE(line.ends_with("): window 20 packets")) << line;
}

TEST(LoggingTest, TimestampsAndThreadIdsWhenAskedFor) {
  ScopedLogCapture log;
  LogMessage::LogTimestamps(true);
  LogMessage::LogThreads(true);
  GOOGCC_LOG(LS_INFO) << "x";
  // Switched off before the ASSERT below, which leaves the test at once when it fails.
  LogMessage::LogTimestamps(false);
  LogMessage::LogThreads(false);
  ASSERT_EQ(log.entries().size(), 1u);
  // "[sss:mmm][thread] (file:line): x"
  const std::string& line = log.entries()[0].line;
  // "[000:000]" fills positions 0 to 8, with the colon at 4 and the closing bracket at 8, so the
  // thread part opens at 9.
  ASSERT_GE(line.size(), 9u);
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[4], ':');
  EXPECT_EQ(line.substr(8, 1), "]");
  EXPECT_EQ(line[9], '[');
  EXPECT_NE(line.find("] (logging_test.cpp:"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("): x")) << line;
}

TEST(LoggingTest, QueueNameInThePrefixWhileATaskRuns) {
  ScopedLogCapture log;
  LogMessage::LogQueueNames(true);
  // The name has 13 characters and is cut to the first 10, "tavric-goo", in the prefix.
  auto queue = CreateDefaultTaskQueueFactory()->CreateTaskQueue("tavric-googcc", TaskQueueFactory::Priority::kNormal);
  std::promise<void> done;
  queue->PostTask([&done] {
    GOOGCC_LOG(LS_INFO) << "on queue";
    done.set_value();
  });
  // The promise is set after the task's log statement has ended, so its line is sure to be the
  // first entry.
  done.get_future().wait();
  // The test's own thread runs no task queue, so this line has no name although the switch is
  // still on.
  GOOGCC_LOG(LS_INFO) << "off queue";
  LogMessage::LogQueueNames(false);
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_TRUE(log.entries()[0].line.starts_with("[tavric-goo] (logging_test.cpp:")) << log.entries()[0].line;
  EXPECT_TRUE(log.entries()[1].line.starts_with("(logging_test.cpp:")) << log.entries()[1].line;
}

TEST(LoggingTest, ErrorContextIsAppended) {
  ScopedLogCapture log;
  // Built without the macro to reach the error constructor; the temporary delivers its line when
  // the statement ends. Passing false leaves out the system's error text, which differs between
  // platforms.
  LogMessage(__FILE__, __LINE__, LS_ERROR, 2, /*system_error=*/false).stream() << "open";
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "open[0x00000002]");
}

// EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run. The
// pattern accepts two wordings, but both must show the expression and the values 3 and 2.
TEST(ChecksDeathTest, FailedComparisonPrintsBothValues) {
  const int window = 3;
  EXPECT_DEATH(GOOGCC_CHECK_LE(window, 2),
               "# Fatal error in: .*checks? failed: window <= 2 \\(3 vs. 2\\)|Check failed: window <= 2 \\(3 vs. 2\\)");
  EXPECT_DEATH(GOOGCC_NOTREACHED(), "Unreachable code reached");
}

}  // namespace
}  // namespace webrtc
