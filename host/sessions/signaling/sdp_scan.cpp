/*
 * Answers narrow questions about SDP text by cutting it into string views and comparing prefixes
 * and fields, without building a model of the description. The section scan groups lines under
 * their m= line, settles on one usable video section, then on one AV1 payload type in it, and only
 * then looks up the retransmission type and feedback that belong to that type. Ambiguity or a
 * missing piece gives an empty result rather than a guess. The views borrow from the caller's
 * text, which has to outlive them.
 */
#include "host/sessions/signaling/sdp_scan.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace tavric_host::signaling {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    // At trailing white space `start` reaches the end and `i` stays there, so no empty field is
    // pushed.
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using Section = std::vector<std::string_view>;

// Each section begins with its own m= line, so `front()` is valid on every section returned. Lines
// ahead of the first m= are dropped.
std::vector<Section> sections_of(const std::vector<std::string_view>& lines) {
  std::vector<Section> out;
  for (auto line : lines) {
    if (line.starts_with("m=")) {
      out.emplace_back();
    }
    if (!out.empty()) out.back().push_back(line);
  }
  return out;
}

enum class Dir : std::uint8_t { sendrecv, sendonly, recvonly, inactive };

// The first direction line wins. A section without one counts as sendrecv, the default in SDP.
// Whole lines are compared, so the lines must already be trimmed.
Dir direction_of(const Section& s) {
  for (auto line : s) {
    if (line == "a=sendrecv") return Dir::sendrecv;
    if (line == "a=sendonly") return Dir::sendonly;
    if (line == "a=recvonly") return Dir::recvonly;
    if (line == "a=inactive") return Dir::inactive;
  }
  return Dir::sendrecv;
}

// Payload types of "a=rtpmap:P E" lines whose E matches `encoding`, in line order.
std::vector<std::uint8_t> rtpmap_types(const Section& s, std::string_view encoding,
                                       const std::vector<std::uint8_t>& formats) {
  std::vector<std::uint8_t> out;
  for (auto line : s) {
    if (!line.starts_with("a=rtpmap:")) continue;
    auto rest = line.substr(9);
    const auto sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    auto pt = read_u8(rest.substr(0, sp));
    // The whole remainder must match the encoding, so "AV1/90000/1" is not "AV1/90000".
    if (!pt || !iequals(rest.substr(sp + 1), encoding)) continue;
    bool listed = false;
    for (auto f : formats) listed = listed || f == *pt;
    // A type mapped on two lines is pushed twice; `av1_video_mapping` relies on this to see the
    // repeat.
    if (listed) out.push_back(*pt);
  }
  return out;
}

// Some "a=fmtp:P ..." line has a ';' piece (trimmed) equal to `piece`.
bool fmtp_has(const Section& s, std::uint8_t pt, std::string_view piece) {
  // The closing space keeps type 4 from matching a line for type 45.
  const std::string prefix = "a=fmtp:" + std::to_string(pt) + " ";
  for (auto line : s) {
    if (!line.starts_with(prefix)) continue;
    auto rest = line.substr(prefix.size());
    std::size_t start = 0;
    for (;;) {
      const auto semi = rest.find(';', start);
      auto p = trim(rest.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      // A piece must match in full: "profile=0" is found in "level-idx=5; profile=0 ;tier=0", but
      // not in "profile=01".
      if (p == piece) return true;
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return false;
}

// Compares entire lines, so "nack pli" does not also count as "nack". A "*" line applies to every
// payload type.
bool has_feedback(const Section& s, std::uint8_t pt, std::string_view kind) {
  const std::string own = "a=rtcp-fb:" + std::to_string(pt) + " " + std::string(kind);
  const std::string any = "a=rtcp-fb:* " + std::string(kind);
  for (auto line : s)
    if (line == own || line == any) return true;
  return false;
}

}  // namespace

// Text that ends in a line feed yields a last empty line, and empty text yields one empty line. A
// carriage return on an unterminated last line stays unless `trim_lines` is set.
std::vector<std::string_view> sdp_lines(std::string_view sdp, bool trim_lines) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = sdp.find('\n', start);
    auto line = sdp.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(trim_lines ? trim(line) : line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::uint8_t> read_u8(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps `v` at 2559 or less before the test, so a long run of digits
    // cannot overflow. Leading zeros are accepted: "0007" reads as 7.
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

std::string debug_text(const Av1SdpMapping& m) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // `std::to_string` promotes the 8-bit value to an integer, so 45 prints as digits and not as a
  // character.
  std::string out = "Av1SdpMapping { pt: " + std::to_string(m.pt) + ", rtx_pt: ";
  out += m.rtx_pt ? "Some(" + std::to_string(*m.rtx_pt) + ")" : std::string("None");
  out += std::string(", nack: ") + b(m.nack) + ", pli: " + b(m.pli) + ", twcc: " + b(m.twcc) + " }";
  return out;
}

std::optional<Av1SdpMapping> av1_video_mapping(std::string_view sdp, bool sending) {
  const auto lines = sdp_lines(sdp, true);
  const auto sections = sections_of(lines);
  const Section* candidate = nullptr;
  for (const auto& s : sections) {
    if (!s.front().starts_with("m=video ")) continue;
    const auto fields = split_ws(s.front().substr(8));
    // Port 0 marks a rejected media section, which must not compete with a live one.
    if (!fields.empty() && fields.front() == "0") continue;
    const Dir d = direction_of(s);
    if (d == Dir::inactive) continue;
    // The direction is read from the side that wrote the text: our own answer must not be
    // recvonly, and the viewer's offer must not be sendonly.
    if (sending ? d == Dir::recvonly : d == Dir::sendonly) continue;
    // Two usable video sections leave no single answer, so neither is taken.
    if (candidate != nullptr) return std::nullopt;
    candidate = &s;
  }
  if (candidate == nullptr) return std::nullopt;
  const Section& s = *candidate;
  const auto fields = split_ws(s.front().substr(8));
  // The fields are port, transport and then the formats, hence three at least and a loop from
  // index 2. A format that is not a number from 0 to 255 is skipped.
  if (fields.size() < 3) return std::nullopt;
  std::vector<std::uint8_t> formats;
  for (std::size_t i = 2; i < fields.size(); ++i)
    if (auto pt = read_u8(fields[i])) formats.push_back(*pt);

  std::optional<std::uint8_t> chosen;
  for (auto pt : rtpmap_types(s, "AV1/90000", formats)) {
    // The profile has to be declared; a missing fmtp line is not read as profile 0.
    if (!fmtp_has(s, pt, "profile=0")) continue;
    // A second match ends the search empty, even when it is the same type mapped twice.
    if (chosen) return std::nullopt;
    chosen = pt;
  }
  if (!chosen) return std::nullopt;

  Av1SdpMapping m{.pt = *chosen};
  const std::string apt = "apt=" + std::to_string(*chosen);
  for (auto rtx : rtpmap_types(s, "rtx/90000", formats)) {
    // For chosen type 45 this needs the piece "apt=45". The first match in line order is kept.
    if (fmtp_has(s, rtx, apt)) {
      m.rtx_pt = rtx;
      break;
    }
  }
  m.nack = has_feedback(s, *chosen, "nack");
  m.pli = has_feedback(s, *chosen, "nack pli");
  m.twcc = has_feedback(s, *chosen, "transport-cc");
  return m;
}

std::optional<std::uint8_t> negotiated_playout_delay_ext(std::string_view sdp) {
  bool in_video = false;
  for (auto line : sdp_lines(sdp, true)) {
    if (line.starts_with("m=")) {
      // Any other m= line clears the flag, so an extmap under audio is not picked up.
      in_video = line.starts_with("m=video ");
      continue;
    }
    if (!in_video || !line.starts_with("a=extmap:")) continue;
    const auto fields = split_ws(line.substr(9));
    // A malformed extmap line ends the whole scan, while an entry for another URI is passed over.
    if (fields.size() < 2) return std::nullopt;
    if (fields[1] != kPlayoutDelayUri) continue;
    const auto value = fields[0];
    const auto slash = value.find('/');
    if (slash != std::string_view::npos) {
      // For "4/recvonly" this leaves "recvonly"; anything after a further slash is cut off.
      // Entries that are recvonly or inactive are skipped and a later one may still be used.
      auto dir = value.substr(slash + 1);
      dir = dir.substr(0, dir.find('/'));
      if (dir == "recvonly" || dir == "inactive") continue;
    }
    auto id = read_u8(value.substr(0, slash));
    if (!id) return std::nullopt;
    // One-byte RTP header extensions can carry ids 1 to 14 only. A number outside that range lets
    // the scan go on, unlike an unreadable id.
    if (*id >= 1 && *id <= 14) return id;
  }
  return std::nullopt;
}

bool mdns_host_candidate(std::string_view candidate) {
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  if (!candidate.starts_with("candidate:")) return false;
  std::vector<std::string_view> fields;
  while (!candidate.empty() && fields.size() < 8) {
    const auto space = candidate.find(' ');
    const std::string_view field = candidate.substr(0, space);
    // Empty fields are left out, so repeated spaces do not shift the positions tested below. Eight
    // fields reach just past "typ host".
    if (!field.empty()) fields.push_back(field);
    candidate = space == std::string_view::npos ? std::string_view() : candidate.substr(space + 1);
  }
  if (fields.size() < 8 || fields[6] != "typ" || fields[7] != "host") return false;
  constexpr std::string_view kMdns = ".local";
  const std::string_view address = fields[4];
  // A bare ".local" has no name before the suffix and is refused. The check also keeps the
  // subtraction below from wrapping.
  if (address.size() <= kMdns.size()) return false;
  const std::string_view suffix = address.substr(address.size() - kMdns.size());
  // The suffix constant is lower case, so folding only the address side is enough: "ABC.LOCAL"
  // matches.
  return std::equal(suffix.begin(), suffix.end(), kMdns.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace tavric_host::signaling
