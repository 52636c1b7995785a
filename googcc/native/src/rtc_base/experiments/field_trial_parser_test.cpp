/*
 * Exercises the trial parser together with the list, unit and struct parsers built around it. Most
 * tests feed a value to ParseFieldTrial or to a StructParametersParser, then compare both the
 * resulting parameters and the captured log, because a refused value shows up only as a kept
 * default and a warning. The reader tests call ParseTypedParameter directly, where refusal is an
 * empty optional. Defaults are mostly chosen to differ from the values in the text, so that an
 * ignored token can be told from one that was read.
 */
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "googcc/native/src/rtc_base/experiments/field_trial_list.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"
#include "googcc/native/src/rtc_base/experiments/struct_parameters_parser.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

TEST(ParseFieldTrialTest, WholeValueEnabledSetsTheFlagKeyedEnabled) {
  ScopedLogCapture log;
  FieldTrialFlag enabled("Enabled");
  ParseFieldTrial({&enabled}, "Enabled");
  EXPECT_TRUE(enabled.Get());
  EXPECT_EQ(log.Count("No field with key"), 0);
}

TEST(ParseFieldTrialTest, UnknownKeyIsLoggedOnceWithTheValidKeys) {
  ScopedLogCapture log;
  FieldTrialFlag disabled("Disabled");
  FieldTrialParameter<bool> c_upper("c_upper", true);
  ParseFieldTrial({&disabled, &c_upper}, "Enabled,Other");
  EXPECT_FALSE(disabled.Get());
  EXPECT_EQ(log.Count("No field with key: 'Enabled' (found in trial: \"Enabled,Other\")"), 1);
  EXPECT_EQ(log.Count("No field with key: 'Other'"), 0);  // only the first unknown key
  // The keys come out in the map's byte order, which puts upper case "D" before lower case "c",
  // and each is followed by a comma and a blank.
  EXPECT_EQ(log.Count("Valid keys are: Disabled, c_upper, "), 1);
}

// Keys that start with "_" are for comments and annotations: unless a
// parameter is registered under one (or a keyless parameter takes a bare
// token), they are skipped without a word and do not use up the one
// unknown-key message of a value.
TEST(ParseFieldTrialTest, UnderscoreKeysAreSkippedSilently) {
  struct Case {
    const char* value;
    bool with_keyless;
    const char* logged_key;  // the one "No field with key" message, or none
    bool flag;
    int registered;
    const char* keyless;
  };
  // Keys are matched without trimming, so " _x" begins with a blank and counts as an ordinary
  // unknown key. In "_a,b,c" the first token is skipped, "b" uses up the one message and "c" goes
  // unreported.
  const Case cases[] = {
      {"_", false, nullptr, false, 0, "none"},
      {"_:1", false, nullptr, false, 0, "none"},
      {"_secret,flag", false, nullptr, true, 0, "none"},
      {"__x:1:2,flag", false, nullptr, true, 0, "none"},
      {"flag:1,_", false, nullptr, true, 0, "none"},
      {"_k:5", false, nullptr, false, 5, "none"},  // registered: parsed as usual
      {"_a,b,c", false, "b", false, 0, "none"},    // the message goes to the first real unknown key
      {"x_", false, "x_", false, 0, "none"},
      {" _x", false, " _x", false, 0, "none"},
      {",flag", false, "", true, 0, "none"},
      {"_secret", true, nullptr, false, 0, "_secret"},  // a bare token goes to the keyless parameter first
      {"_secret:1", true, nullptr, false, 0, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The capture and the parameters are created anew for each row, so counts and values cannot
    // carry over from the row before.
    ScopedLogCapture log;
    FieldTrialFlag flag("flag");
    FieldTrialParameter<int> registered("_k", 0);
    FieldTrialParameter<std::string> keyless("", "none");
    // Without registration the keyless parameter cannot be written, so those rows expect its
    // default "none".
    if (c.with_keyless) {
      ParseFieldTrial({&flag, &registered, &keyless}, c.value);
    } else {
      ParseFieldTrial({&flag, &registered}, c.value);
    }
    EXPECT_EQ(flag.Get(), c.flag);
    EXPECT_EQ(registered.Get(), c.registered);
    EXPECT_EQ(keyless.Get(), c.keyless);
    EXPECT_EQ(log.Count("Failed to read"), 0);
    if (c.logged_key == nullptr) {
      EXPECT_EQ(log.Count("No field with key"), 0);
      EXPECT_EQ(log.Count("Valid keys are: "), 0);
    } else {
      EXPECT_EQ(log.Count("No field with key"), 1);
      EXPECT_EQ(
          log.Count(std::string("No field with key: '") + c.logged_key + "' (found in trial: \"" + c.value + "\")"), 1);
      // "_" sorts before lower case letters, so "_k" leads the list.
      EXPECT_EQ(log.Count("Valid keys are: _k, flag, "), 1);
    }
  }
}

TEST(ParseFieldTrialTest, TokensKeysAndValues) {
  FieldTrialParameter<double> factor("factor", 0.85);
  FieldTrialParameter<int> count("count", 3);
  FieldTrialParameter<std::string> text("text", "");
  FieldTrialOptional<double> maybe("maybe", 1.0);
  FieldTrialFlag flag("flag");
  // The bare "maybe" clears the default of 1.0, whereas the bare "flag" switches its parameter on.
  ParseFieldTrial({&factor, &count, &text, &maybe, &flag}, "factor:0.5,text:a:b:c,maybe,flag,count:7,_hidden:1");
  EXPECT_DOUBLE_EQ(factor.Get(), 0.5);
  EXPECT_EQ(count.Get(), 7);
  EXPECT_EQ(text.Get(), "a:b:c");  // only the first ":" separates
  EXPECT_FALSE(maybe.GetOptional().has_value());
  EXPECT_TRUE(flag.Get());
}

TEST(ParseFieldTrialTest, RefusedValuesKeepDefaultsAndWarn) {
  ScopedLogCapture log;
  FieldTrialParameter<bool> on("on", true);
  FieldTrialParameter<int> count("count", 3);
  FieldTrialParameter<double> factor("factor", 0.85);
  FieldTrialConstrained<int> bounded("bounded", 5, 1, 10);
  FieldTrialParameter<TimeDelta> delay("delay", TimeDelta::Millis(10));
  // Each token fails for its own reason: "yes" is not an accepted bool, 99999999999 does not fit
  // an int, "abc" has no number, 11 exceeds the upper bound of 10, and units are case-sensitive.
  // The last token, a bare "count", fails because a plain parameter needs a value.
  ParseFieldTrial({&on, &count, &factor, &bounded, &delay},
                  "on:yes,count:99999999999,factor:abc,bounded:11,delay:5 MS,count");
  EXPECT_TRUE(on.Get());
  EXPECT_EQ(count.Get(), 3);
  EXPECT_DOUBLE_EQ(factor.Get(), 0.85);
  EXPECT_EQ(bounded.Get(), 5);
  EXPECT_EQ(delay.Get(), TimeDelta::Millis(10));
  EXPECT_EQ(log.Count("Failed to read field with key: 'on' in trial: \"on:yes,"), 1);
  EXPECT_EQ(log.Count("Failed to read field with key: 'count'"), 2);  // too large, then no value
  EXPECT_EQ(log.Count("Failed to read field with key: 'bounded'"), 1);

  ParseFieldTrial({&bounded}, "bounded:10");
  EXPECT_EQ(bounded.Get(), 10);  // bounds are inclusive
}

TEST(ParseFieldTrialTest, KeylessParameterTakesBareTokensButNotEmptyOnes) {
  ScopedLogCapture log;
  FieldTrialParameter<std::string> keyless("", "none");
  FieldTrialFlag flag("flag");
  // The three tokens take three paths: "flag" matches a key, the empty one is reported as unknown,
  // and "value" falls through to the keyless parameter.
  ParseFieldTrial({&keyless, &flag}, "flag,,value");
  EXPECT_EQ(keyless.Get(), "value");
  EXPECT_TRUE(flag.Get());
  EXPECT_EQ(log.Count("No field with key: ''"), 1);

  FieldTrialParameter<int> keyless_int("", 1);
  // The bare token does reach the keyless parameter, but its int reader refuses it. The warning
  // therefore quotes the token as a value, not as a key.
  ParseFieldTrial({&keyless_int}, "seven");
  EXPECT_EQ(keyless_int.Get(), 1);
  EXPECT_EQ(log.Count("Failed to read empty key field with value 'seven' in trial: \"seven\""), 1);
}

// A parameter that records ParseDone, to see it called after parsing.
class DoneCounter final : public FieldTrialParameter<int> {
 public:
  DoneCounter() : FieldTrialParameter<int>("n", 0) {}
  int done_calls = 0;
  // Starts at a number the test's input does not contain, so a ParseDone that never ran would be
  // noticed.
  int value_at_done = -1;

 protected:
  // Stores the value seen at the time of the call, which shows whether parsing had already
  // finished.
  void ParseDone() override {
    ++done_calls;
    value_at_done = Get();
  }
};

TEST(ParseFieldTrialTest, ParseDoneRunsAfterTheWholeValue) {
  DoneCounter counter;
  // The repeated key shows two things at once: the later value wins, and ParseDone runs once per
  // parameter, not once per token.
  ParseFieldTrial({&counter}, "n:4,n:5");
  EXPECT_EQ(counter.done_calls, 1);
  EXPECT_EQ(counter.value_at_done, 5);
}

TEST(FieldTrialReadersTest, Numbers) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Covers leading blanks, a percent sign with and without a blank before it, ignored trailing
  // text, and text with no number at all.
  const Case cases[] = {
      {"1.5", 1.5}, {" 2", 2.0}, {"50%", 0.5}, {"50 %", 0.5}, {"3x", 3.0}, {"abc", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTypedParameter<double>(c.text), c.expected) << c.text;
  EXPECT_TRUE(std::isinf(*ParseTypedParameter<double>("inf")));

  EXPECT_EQ(ParseTypedParameter<int>("-12abc"), -12);
  // One more than the largest 32-bit int, so it is refused and not wrapped or clamped.
  EXPECT_EQ(ParseTypedParameter<int>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseTypedParameter<unsigned>("4294967295"), 4294967295u);
  EXPECT_EQ(ParseTypedParameter<unsigned>("-1"), std::nullopt);
  EXPECT_EQ(ParseTypedParameter<bool>("1"), true);
  EXPECT_EQ(ParseTypedParameter<bool>("TRUE"), std::nullopt);
  // Empty text is accepted and means "no value", so the outer optional is set and the inner one is
  // empty; "x" below leaves the outer one empty.
  EXPECT_EQ(ParseTypedParameter<std::optional<int>>(""), std::optional<std::optional<int>>(std::optional<int>()));
  EXPECT_EQ(ParseTypedParameter<std::optional<int>>("x"), std::nullopt);
}

TEST(FieldTrialReadersTest, ValuesWithUnits) {
  // A number without a unit is read as milliseconds for TimeDelta and, further down, as kilobits
  // per second for DataRate.
  EXPECT_EQ(ParseTypedParameter<TimeDelta>("15"), TimeDelta::Millis(15));
  EXPECT_EQ(ParseTypedParameter<TimeDelta>("2s"), TimeDelta::Seconds(2));
  EXPECT_EQ(ParseTypedParameter<TimeDelta>("3 seconds"), TimeDelta::Seconds(3));
  EXPECT_EQ(ParseTypedParameter<TimeDelta>("250us"), TimeDelta::Micros(250));
  // 1.0015 ms is 1001.5 us, and the half microsecond is dropped.
  EXPECT_EQ(ParseTypedParameter<TimeDelta>("1.0015ms"), TimeDelta::Micros(1001));  // truncated
  EXPECT_EQ(ParseTypedParameter<TimeDelta>("5 Ms"), std::nullopt);
  EXPECT_EQ(ParseTypedParameter<TimeDelta>("inf"), TimeDelta::PlusInfinity());
  EXPECT_EQ(ParseTypedParameter<DataRate>("300 kbps"), DataRate::KilobitsPerSec(300));
  EXPECT_EQ(ParseTypedParameter<DataRate>("300"), DataRate::KilobitsPerSec(300));
  EXPECT_EQ(ParseTypedParameter<DataRate>("1500bps"), DataRate::BitsPerSec(1500));
  EXPECT_EQ(ParseTypedParameter<DataRate>("10 Kbps"), std::nullopt);
  EXPECT_EQ(ParseTypedParameter<DataRate>("-inf"), DataRate::MinusInfinity());
  EXPECT_EQ(ParseTypedParameter<DataRate>("nan"), std::nullopt);
  EXPECT_EQ(ParseTypedParameter<DataSize>("1200 bytes"), DataSize::Bytes(1200));
  EXPECT_EQ(ParseTypedParameter<DataSize>("1200 kB"), std::nullopt);
  EXPECT_EQ(ParseValueWithUnit("x"), std::nullopt);
  // The unit is cut to seven characters, so the last three letters of this one are lost.
  const auto parsed = ParseValueWithUnit("7 abcdefghij");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->unit, "abcdefg");
}

TEST(FieldTrialListTest, ListsReplaceOnlyWhenEveryElementReads) {
  FieldTrialList<double> list("l", {9.0});
  ParseFieldTrial({&list}, "l:1|2.5|3");
  EXPECT_EQ(list.Get(), (std::vector<double>{1.0, 2.5, 3.0}));
  EXPECT_EQ(list.Size(), 3);

  // The 4 is read successfully before "x" fails, so this would expose a list that was changed
  // element by element.
  ParseFieldTrial({&list}, "l:4|x|5");
  EXPECT_EQ(list.Get(), (std::vector<double>{1.0, 2.5, 3.0}));

  ParseFieldTrial({&list}, "l");
  EXPECT_EQ(list.Size(), 0);
}

// Holds plain, optional and unit-carrying members, so that one parser covers the different field
// types. The initial values serve as the defaults that a refused token must leave in place.
struct Record {
  bool on = false;
  double factor = 0.5;
  int count = 3;
  unsigned packets = 20;
  std::optional<double> maybe;
  std::optional<int> limit;
  TimeDelta window = TimeDelta::Seconds(1);
  std::optional<DataSize> initial;
};

// Keys and member pointers alternate, and their order fixes the order in which Encode writes them.
// The parser works on the caller's record through these pointers, so the record must outlive it.
std::unique_ptr<StructParametersParser> ParserFor(Record& r) {
  return StructParametersParser::Create("on", &r.on, "factor", &r.factor, "count", &r.count, "packets", &r.packets,
                                        "maybe", &r.maybe, "limit", &r.limit, "window", &r.window, "initial",
                                        &r.initial);
}

TEST(StructParametersParserTest, ReadsFieldsAndKeepsRefusedOnes) {
  ScopedLogCapture log;
  Record r;
  // "25%" becomes 0.25, "x" is no int and leaves the count at 3, and 3000 without a unit is read
  // as bytes. "limit" is not mentioned and stays empty.
  ParserFor(r)->Parse("on:true,factor:25%,count:x,packets:40,maybe:1.5,window:2s,initial:3000,unknown:1,_x:2");
  EXPECT_TRUE(r.on);
  EXPECT_DOUBLE_EQ(r.factor, 0.25);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.packets, 40u);
  EXPECT_EQ(r.maybe, 1.5);
  EXPECT_EQ(r.window, TimeDelta::Seconds(2));
  EXPECT_EQ(r.initial, DataSize::Bytes(3000));
  EXPECT_EQ(log.Count("Failed to read field with key: 'count'"), 1);
  EXPECT_EQ(log.Count("No field with key: 'unknown'"), 1);
  EXPECT_EQ(log.Count("No field with key: '_x'"), 0);

  // A key without value reads the empty text: bools refuse it, optionals clear.
  ParserFor(r)->Parse("on,maybe");
  // The record still holds the results of the first parse: "on" keeps its true because the bare
  // key is refused, while the 1.5 in "maybe" is cleared.
  EXPECT_TRUE(r.on);
  EXPECT_FALSE(r.maybe.has_value());
}

TEST(StructParametersParserTest, EncodesEveryMemberInOrder) {
  Record r;
  r.maybe = 0.125;
  // An empty optional is written as its key with nothing after the ":", the same empty text that
  // the optional readers accept as "no value".
  EXPECT_EQ(ParserFor(r)->Encode(), "on:false,factor:0.5,count:3,packets:20,maybe:0.125,limit:,window:1 s,initial:");
  r.initial = DataSize::Bytes(10);
  r.window = TimeDelta::Millis(1500);
  // One third has no short decimal form; the expected text keeps six digits, so encoding a double
  // can lose precision.
  r.factor = 1.0 / 3;
  // 1500 ms is not a whole number of seconds and is written in milliseconds, while the one-second
  // window above came out as "1 s".
  EXPECT_EQ(ParserFor(r)->Encode(),
            "on:false,factor:0.333333,count:3,packets:20,maybe:0.125,limit:,window:1500 ms,initial:10 bytes");
}

}  // namespace
}  // namespace webrtc
