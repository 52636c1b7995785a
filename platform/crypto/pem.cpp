/*
 * Writes DER as labelled PEM text and reads such text back under strict rules. The decoder peels
 * lines off the front of the text with take_line, gathers the base64 lines into one string and
 * decodes that only after the END line has been matched and nothing follows it. Each refusal names
 * the rule that was broken.
 */
#include "platform/crypto/pem.h"

#include "platform/crypto/base64.h"

namespace platform::crypto {
namespace {

constexpr std::size_t kLineLen = 64;

Error bad_pem(std::string what) { return Error{ErrorCode::invalid_encoding, "The PEM text " + std::move(what) + "."}; }

// Takes one line, including its LF or CRLF ending, off the front of `text`.
// `ended_without_eol` says whether the line was the last and had no ending.
std::optional<std::string_view> take_line(std::string_view& text, bool& ended_without_eol) {
  const std::size_t lf = text.find('\n');
  std::string_view line;
  if (lf == std::string_view::npos) {
    if (text.empty()) return std::nullopt;
    line = text;
    text = {};
    ended_without_eol = true;
  } else {
    line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    // Only one CR directly before the LF counts as part of the ending; any other CR makes the line
    // invalid below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ended_without_eol = false;
  }
  if (line.find('\r') != std::string_view::npos) return std::nullopt;
  return line;
}

}  // namespace

std::string pem_encode(std::string_view label, ByteView der) {
  const std::string body = base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // 100 bytes of DER become 136 base64 characters, written as lines of 64, 64 and 8; append stops
  // at the end of body.
  for (std::size_t at = 0; at < body.size(); at += kLineLen) {
    out.append(body, at, kLineLen);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

Result<Bytes> pem_decode(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  bool no_eol = false;

  auto first = take_line(text, no_eol);
  if (!first || *first != begin || no_eol) {
    return std::unexpected(bad_pem("does not start with the line \"" + begin + "\""));
  }
  std::string body;
  bool short_line_seen = false;
  for (;;) {
    auto line = take_line(text, no_eol);
    if (!line) return std::unexpected(bad_pem("ends before its END line"));
    // Tested before no_eol, so the END line may be the last text without a line ending.
    if (*line == end) break;
    if (no_eol) return std::unexpected(bad_pem("ends before its END line"));
    if (short_line_seen) return std::unexpected(bad_pem("has a base64 line after a short one"));
    if (line->empty() || line->size() > kLineLen) {
      return std::unexpected(bad_pem("has a base64 line that is empty or longer than 64 characters"));
    }
    // A short line is allowed only as the last one, so the next line has to be END.
    if (line->size() < kLineLen) short_line_seen = true;
    body.append(*line);
  }
  if (!text.empty()) return std::unexpected(bad_pem("has text after its END line"));
  if (body.empty()) return std::unexpected(bad_pem("has no content"));
  auto der = base64_decode(body);
  if (!der) return std::unexpected(bad_pem("holds invalid base64"));
  return der;
}

}  // namespace platform::crypto
