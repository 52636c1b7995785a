/*
 * Builds and checks the text messages that carry page calls into the shell. A token from
 * bridge_token goes into the page script through bridge_script, and read_bridge_call later demands
 * the same token before it splits a post into id, name and arguments. read_frame_call splits the
 * shorter form that has neither token nor id.
 */
#include "platform/shell/gtk/internal/bridge_message.h"

#include <sys/random.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/shell/gtk/internal/bridge_script.h"

namespace platform::shell::gtk::internal {

std::string bridge_token() {
  std::array<std::uint8_t, 16> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    // One call may return fewer bytes than asked for, so the loop goes on from the bytes already
    // got.
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    // Without randomness no page could be told apart from a frame in it.
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  token.reserve(raw.size() * 2);
  for (std::uint8_t b : raw) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

std::string bridge_script(std::string_view token) {
  std::string script = kBridgeScript;
  const std::string_view mark = kBridgeTokenMark;
  // Only the first mark is replaced, and the script holds one. With none, find gives npos and
  // replace throws std::out_of_range.
  script.replace(script.find(mark), mark.size(), token);
  return script;
}

std::optional<BridgeCall> read_bridge_call(std::string_view text, std::string_view token) {
  // The size test comes before the index, keeping text[token.size()] in bounds. An empty token is
  // refused, or "\n7\nping\n{}" would pass as a call.
  if (token.empty() || text.size() <= token.size() || text[token.size()] != '\n') return std::nullopt;
  // Every byte compared, so how long a guess survives says nothing of the token.
  unsigned char differs = 0;
  for (std::size_t i = 0; i < token.size(); ++i) differs |= static_cast<unsigned char>(text[i] ^ token[i]);
  if (differs != 0) return std::nullopt;
  text.remove_prefix(token.size() + 1);
  const auto first = text.find('\n');
  const auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  BridgeCall call;
  // The whole field must be the number: "7x" stops at x and is refused, and an empty id fails to
  // parse.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + first, call.id);
  if (ec != std::errc() || end != text.data() + first) return std::nullopt;
  call.name = std::string(text.substr(first + 1, second - first - 1));
  call.args = std::string(text.substr(second + 1));
  return call;
}

std::optional<BridgeCall> read_frame_call(std::string_view text) {
  const auto end = text.find('\n');
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  return BridgeCall{.id = 0, .name = std::string(text.substr(0, end)), .args = std::string(text.substr(end + 1))};
}

}  // namespace platform::shell::gtk::internal
