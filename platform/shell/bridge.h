// The command bridge between a page's script and the program: a page calls
// `invoke(name, args)`, the shell asks the permission hook, then hands the
// call to the program's command handler with a reply that is answered
// exactly once, from any thread.
//
//   builder.permission_hook([](const Invocation& call) -> std::expected<void, std::string> {
//     if (call.origin != "tavric://localhost") return std::unexpected("Command " + call.name + " not allowed by ACL");
//     return {};
//   });
//   builder.invoke_handler([](Invocation call) { call.reply.resolve(R"({"pong":true})"); });
//
// A reply dropped unanswered rejects itself, so a page never waits forever.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell {

class Reply {
 public:
  // Receives the answer once: ok with JSON text, or the rejection's text.
  using Sink = std::move_only_function<void(bool ok, std::string body)>;

  Reply(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Answer with a JSON value's text. False when already answered.
  bool resolve(std::string json);
  // Reject with a whole sentence. False when already answered.
  bool reject(std::string message);
  bool answered() const noexcept { return !sink_; }

 private:
  bool send(bool ok, std::string body);
  std::string command_;
  Sink sink_;
};

struct Invocation {
  std::string name;
  std::string args_json = "{}";                 // the argument object's JSON text
  std::optional<std::vector<std::byte>> bytes;  // a raw payload instead of arguments
  std::string window;                           // the calling window's label
  std::string origin;                           // the calling page's origin
  Reply reply;
};

// The origin of a call whose page the back-end cannot name (a frame inside a
// window's page). Without a permission hook no such call runs.
inline constexpr const char* kUnknownOrigin = "null";

// Runs before the handler; an error refuses the call with its text.
using PermissionHook = std::function<std::expected<void, std::string>(const Invocation&)>;
using CommandHandler = std::function<void(Invocation)>;

// Applies the hook, then the handler. Without a handler every call is
// refused as "Command X not found"; without a hook a call of unknown origin
// is refused as "Command X not allowed by ACL".
void dispatch(Invocation call, const PermissionHook& hook, const CommandHandler& handler);

}  // namespace platform::shell
