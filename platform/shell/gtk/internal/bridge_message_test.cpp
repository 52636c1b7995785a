#include "platform/shell/gtk/internal/bridge_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/gtk/internal/bridge_script.h"

namespace platform::shell::gtk::internal {
namespace {

// Only the window's own bridge, which alone knows the token, makes a call:
// what a frame of another origin can post (the call as it was before there
// was a token, a guessed token, a token of another length) is none.
TEST(BridgeCall, OnlyTheWindowsTokenMakesACall) {
  const std::string token = bridge_token();
  ASSERT_EQ(token.size(), 32U);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(bridge_token(), token);

  const auto call = read_bridge_call(token + "\n7\nping\n{\"n\":1}", token);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->name, "ping");
  EXPECT_EQ(call->args, "{\"n\":1}");
  // Arguments are the rest, new lines and all; the caller checks they are JSON.
  EXPECT_EQ(read_bridge_call(token + "\n8\necho\n{not json\n}", token)->args, "{not json\n}");

  std::string other = token;
  other[31] = other[31] == '0' ? '1' : '0';
  const std::vector<std::string> refused = {
      "7\nping\n{}",                          // no token: another frame's post
      other + "\n7\nping\n{}",                // a token one digit off
      token.substr(0, 31) + "\n7\nping\n{}",  // one digit short
      token + "0\n7\nping\n{}",               // one digit long
      token,
      token + "\n",
      token + "\n7\nping",  // no arguments
      token + "\nabc\nping\n{}",
      token + "\n\nping\n{}",
      "",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_bridge_call(text, token)) << text;
  EXPECT_FALSE(read_bridge_call("\n7\nping\n{}", ""));
}

TEST(BridgeCall, TheScriptCarriesTheToken) {
  const std::string token = bridge_token();
  const std::string script = bridge_script(token);
  EXPECT_NE(script.find("const token = \"" + token + "\";"), std::string::npos);
  EXPECT_EQ(script.find(kBridgeTokenMark), std::string::npos);
}

// A frame's bridge posts "<cmd>\n<args>" without a token; the shell decides
// such calls as a foreign page's, so it only needs the name and arguments.
TEST(BridgeCall, AFramesCallIsItsNameAndArguments) {
  const auto call = read_frame_call("permissions\n{\"a\":\n1}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "permissions");
  EXPECT_EQ(call->args, "{\"a\":\n1}");
  EXPECT_EQ(read_frame_call("ping\n")->args, "");  // the caller finds it is not JSON
  for (const char* text : {"", "ping", "\n{}"}) EXPECT_FALSE(read_frame_call(text)) << text;
  // What frames are given never holds a window's token.
  EXPECT_EQ(std::string(kFrameBridgeScript).find(kBridgeTokenMark), std::string::npos);
}

}  // namespace
}  // namespace platform::shell::gtk::internal
