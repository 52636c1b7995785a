// What the bridge takes from a window's "tavric" message handler. WebKitGTK
// hands the handler every frame's posts and says nothing of the frame that
// posted (the view's own address is the top-level page's, whatever frame
// called), so the top-level page's bridge proves itself instead: the window
// injects it, into its top frame and pages of the shell's own origin only,
// with a random token of that window, and every call it posts starts with
// the token. A frame of another origin cannot read the token out of the
// page, so what it posts is not a call. Frames post their own calls, without
// a token, to a handler of their own ("tavric-frame"), whose calls carry the
// unknown origin and are answered through the post's own reply.
//
//   const std::string token = bridge_token();
//   add_script(bridge_script(token));
//   if (auto call = read_bridge_call(posted, token)) handle(call->id, call->name, call->args);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::shell::gtk::internal {

// 32 lower-case hex digits from the kernel's random source.
std::string bridge_token();

// The bridge's page script, carrying `token`.
std::string bridge_script(std::string_view token);

struct BridgeCall {
  double id = 0;
  std::string name;
  std::string args;  // as posted; the caller checks it is JSON
};

// "<token>\n<id>\n<cmd>\n<args>" with the window's own token; anything else
// (another frame's post, another token, a malformed text) is no call.
std::optional<BridgeCall> read_bridge_call(std::string_view text, std::string_view token);

// A frame's "<cmd>\n<args>" (kFrameBridgeScript); no call without a name.
// It carries no id: each post has its own reply.
std::optional<BridgeCall> read_frame_call(std::string_view text);

}  // namespace platform::shell::gtk::internal
