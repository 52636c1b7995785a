#include "platform/env/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace platform::env {
namespace {

// Sets a real process variable for one test (names are unique to this file).
struct RealVar {
  std::string name;
  RealVar(std::string n, const char* value) : name(std::move(n)) {
    if (value == nullptr) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value, 1);
    }
  }
  ~RealVar() { ::unsetenv(name.c_str()); }
};

TEST(Env, ReadClassifiesUnsetEmptyTextAndNotText) {
  struct Case {
    const char* raw;  // null: unset
    Value::Kind kind;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {nullptr, Value::Kind::unset, std::nullopt},
      {"", Value::Kind::text, ""},
      {" 1 ", Value::Kind::text, " 1 "},
      {"caf\xc3\xa9", Value::Kind::text, "caf\xc3\xa9"},
      {"\xff", Value::Kind::not_text, std::nullopt},
      {"1\x80", Value::Kind::not_text, std::nullopt},
  };
  for (const Case& c : cases) {
    RealVar var("PLATFORM_ENV_TEST_READ", c.raw);
    const Value v = read("PLATFORM_ENV_TEST_READ");
    EXPECT_EQ(v.kind(), c.kind) << (c.raw ? c.raw : "(unset)");
    EXPECT_EQ(v.text(), c.text);
    EXPECT_EQ(v.is_set(), c.raw != nullptr);
    if (c.raw == nullptr) {
      EXPECT_EQ(v.c_str(), nullptr);
    } else {
      EXPECT_STREQ(v.c_str(), c.raw);  // raw bytes kept even when not text
      EXPECT_EQ(v.bytes(), std::string_view(c.raw));
    }
  }
}

TEST(Env, Utf8Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                  // U+00E9
      {"\xe2\x82\xac", true},              // U+20AC
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xe0\x80\xaf", false},             // overlong
      {"\xf0\x80\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xf4\x90\x80\x80", false},         // past U+10FFFF
      {"\xc3", false},                     // cut short
      {"\xe2\x82", false},                 // cut short
      {"\x80", false},                     // lone continuation
      {"\xfe", false},                     // never valid
      {std::string_view("a\0b", 3), true}  // NUL is text (never reaches getenv anyway)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

// A value as error texts quote it: one line, quotes and backslashes escaped,
// other control bytes as \u{..}, UTF-8 and the rest as they are.
TEST(Env, QuotedEscapesWhatWouldBreakTheLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"actor", R"("actor")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\rz\tw", R"("x\ny\rz\tw")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\0\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quoted(text), want) << want;
}

TEST(Env, ScopedVarOverridesNestsAndRestores) {
  RealVar real("PLATFORM_ENV_TEST_SCOPED", "real");
  {
    ScopedVar unset("PLATFORM_ENV_TEST_SCOPED", std::nullopt);
    EXPECT_FALSE(read("PLATFORM_ENV_TEST_SCOPED").is_set());
    {
      ScopedVar inner("PLATFORM_ENV_TEST_SCOPED", std::string("\xff"));
      EXPECT_EQ(read("PLATFORM_ENV_TEST_SCOPED").kind(), Value::Kind::not_text);
    }
    EXPECT_FALSE(read("PLATFORM_ENV_TEST_SCOPED").is_set());  // the outer override again
  }
  EXPECT_EQ(read("PLATFORM_ENV_TEST_SCOPED").text(), "real");  // the environment again
}

bool is_one(const Value& v) { return v.text() == "1"; }

TEST(Env, SwitchIsReadOnceAndOverridesRestoreWhatWasInForce) {
  RealVar real("PLATFORM_ENV_TEST_SWITCH", "1");
  static constinit Switch<bool> on("PLATFORM_ENV_TEST_SWITCH", is_one);
  EXPECT_TRUE(on.get());
  {
    ScopedVar later("PLATFORM_ENV_TEST_SWITCH", std::string("0"));
    EXPECT_TRUE(on.get());  // read once: a later change is not seen
  }
  {
    Switch<bool>::ScopedOverride off(on, false);
    EXPECT_FALSE(on.get());
    {
      Switch<bool>::ScopedOverride back_on(on, true);
      EXPECT_TRUE(on.get());
    }
    EXPECT_FALSE(on.get());  // the outer override, not the environment
  }
  EXPECT_TRUE(on.get());
  EXPECT_EQ(on.exchange_override(false), std::nullopt);
  EXPECT_EQ(on.exchange_override(std::nullopt), std::optional<bool>(false));
  EXPECT_TRUE(on.get());
}

TEST(Env, SwitchParsesTheFirstReadIncludingAnOverriddenEnvironment) {
  static constinit Switch<bool> on("PLATFORM_ENV_TEST_SWITCH_NOT_TEXT",
                                   [](const Value& v) { return !v.is_set() || !v.text() || *v.text() == "1"; });
  ScopedVar not_text("PLATFORM_ENV_TEST_SWITCH_NOT_TEXT", std::string("\xc3\x28"));
  EXPECT_TRUE(on.get());
}

}  // namespace
}  // namespace platform::env
