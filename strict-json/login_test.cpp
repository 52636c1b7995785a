#include "strict-json/login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strict_json::login {
namespace {

using error::ErrorCode;

struct Case {
  std::string body;
  std::string password;
};

TEST(LoginBody, Decodes) {
  for (const auto& c : std::vector<Case>{
           {R"({"password":"hunter2"})", "hunter2"},
           {R"({})", ""},
           {R"([])", ""},
           {R"(["pw"])", "pw"},
           {R"( {"user":{"a":[1,2,{"b":null}]},"password":"p","n":-1.5e3} )", "p"},
           {R"({"password":"\u00e9"})", "\xC3\xA9"},
           {"{\"other\":\"\xC3\x28\",\"password\":\"x\"}", "x"},
           {"{\"other\":" + std::string(300, '[') + std::string(300, ']') + ",\"password\":\"deep\"}", "deep"},
       }) {
    auto r = de::from_slice<Req>(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
    EXPECT_EQ(r->password, c.password);
  }
}

TEST(LoginBody, Refuses) {
  struct Refusal {
    std::string body;
    ErrorCode code;
    std::string message;
    std::uint64_t column;
  };
  for (const auto& c : std::vector<Refusal>{
           {R"({"password":"a","password":"b"})", ErrorCode::Custom, "duplicate field `password`", 26},
           {R"({"password":5})", ErrorCode::Custom, "invalid type: integer `5`, expected a string", 13},
           {R"({"password":null})", ErrorCode::Custom, "invalid type: null, expected a string", 16},
           {R"("pw")", ErrorCode::Custom, "invalid type: string \"pw\", expected struct Req", 4},
           {R"({"password":"a"}{})", ErrorCode::DataAfterValue, "", 17},
           {R"(["a","b"])", ErrorCode::DataAfterValue, "", 6},
           {R"(["a",])", ErrorCode::CommaBeforeClose, "", 6},
           {"{\"password\":\"\xC3\x28\"}", ErrorCode::InvalidUtf8, "", 16},
           {"", ErrorCode::EndInValue, "", 0},
           {"x", ErrorCode::ValueExpected, "", 1},
           // Only the body's own bracket counts; a nested array is a mistyped password.
           {std::string(200, '['), ErrorCode::Custom, "invalid type: sequence, expected a string", 1},
       }) {
    auto r = de::from_slice<Req>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code(), c.code) << c.body << ": " << r.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.body;
    }
    EXPECT_EQ(r.error().column(), c.column) << c.body << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace strict_json::login
