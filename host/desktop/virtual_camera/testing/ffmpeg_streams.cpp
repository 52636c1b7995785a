/*
 * Makes short test videos with ffmpeg and repacks them as the messages a camera decoder is fed.
 * make_stream encodes a test pattern to a file, reads it back and cuts it into one payload per
 * frame plus a decoder description. H.264 and HEVC go through length_prefixed, AV1 through
 * temporal_units. config_message and frame_message then add the message headers, while ffmpeg_bgra
 * decodes the same file to give reference pixels.
 */
#include "host/desktop/virtual_camera/testing/ffmpeg_streams.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host/desktop/virtual_camera/cam_core.h"

namespace tavric_host::cam_sink::testing {

// Reads raw bytes without skipping whitespace. A file that cannot be opened gives an empty result,
// not an error.
Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The redirection is appended to the text, so in a command made of several parts it covers just
// the last one.
bool run(const std::string& command) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests and benchmarks run their tools from one thread
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

namespace {

// NAL units of an Annex B stream, start codes removed.
std::vector<Bytes> annexb_units(const Bytes& s) {
  // A start code is 00 00 01, and `start` stays npos until the first is found, so bytes before it
  // are ignored.
  std::vector<Bytes> out;
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        // Drops zeros between units. In 00 00 00 01 the match begins at the second zero, which
        // would leave the first one on the end of the previous unit.
        std::size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(end));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // No start code closes the last unit, so it runs to the end of the buffer.
  if (start != std::string::npos) out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
  return out;
}

// Big-endian, as the avcC and hvcC records need: 0x0123 becomes 01 23. Bits above the lower 16 are
// lost.
void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8U));
  b.push_back(static_cast<std::uint8_t>(v & 0xFFU));
}

// Access units split at the inserted delimiters, parameter sets in the record.
Stream length_prefixed(const Bytes& annexb, bool hevc) {
  Stream st{.codec = hevc ? "hvc1" : "avc1", .description = {}, .frames = {}};
  // Slots hold VPS, SPS and PPS in that order. H.264 has no VPS and leaves slot 0 empty. A
  // repeated parameter set replaces the earlier one.
  std::vector<Bytes> params(3);
  Bytes au;
  for (const Bytes& nal : annexb_units(annexb)) {
    // HEVC keeps the type in bits 1 to 6 of the first byte, H.264 in the low five: 0x40 gives 32
    // (VPS), 0x67 gives 7 (SPS).
    const unsigned type = hevc ? (nal[0] >> 1U) & 0x3FU : nal[0] & 0x1FU;
    const bool delimiter = hevc ? type == 35 : type == 9;
    if (delimiter) {
      // A delimiter closes the frame before it and is not kept itself. The check stops the first
      // delimiter from adding an empty frame.
      if (!au.empty()) st.frames.push_back(std::move(au));
      au.clear();
      continue;
    }
    const int param = hevc ? (type >= 32 && type <= 34 ? static_cast<int>(type) - 32 : -1)
                           : (type == 7   ? 1
                              : type == 8 ? 2
                                          : -1);
    if (param >= 0) {
      params[static_cast<std::size_t>(param)] = nal;
      continue;
    }
    // Four length bytes, highest first, replace the start code: a unit of 300 bytes gets 00 00 01
    // 2C. The description below must announce the same length size.
    for (int shift = 24; shift >= 0; shift -= 8) au.push_back(static_cast<std::uint8_t>(nal.size() >> shift));
    au.insert(au.end(), nal.begin(), nal.end());
  }
  if (!au.empty()) st.frames.push_back(std::move(au));
  Bytes& r = st.description;
  if (hevc) {
    // The fixed part of hvcC is 23 bytes. Byte 21 holds the length size minus one (3 for four
    // bytes) and byte 22 the number of arrays, one for each parameter set type.
    r.assign(23, 0);
    r[0] = 1;
    r[21] = 3;
    r[22] = 3;
    for (unsigned t = 0; t < 3; ++t) {
      r.push_back(static_cast<std::uint8_t>(32 + t));
      put16(r, 1);
      put16(r, params[t].size());
      r.insert(r.end(), params[t].begin(), params[t].end());
    }
  } else {
    const Bytes& sps = params[1];
    // Version, then profile, compatibility and level copied from the SPS. The low bits of 0xFF say
    // four-byte lengths, those of 0xE1 one SPS.
    r = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    put16(r, sps.size());
    r.insert(r.end(), sps.begin(), sps.end());
    r.push_back(1);
    put16(r, params[2].size());
    r.insert(r.end(), params[2].begin(), params[2].end());
  }
  return st;
}

// Seven bits per byte, lowest group first, until a byte has its top bit clear: AC 02 is 44 + (2 <<
// 7) = 300. `at` ends just past the number.
std::size_t leb128(const Bytes& s, std::size_t& at) {
  std::size_t v = 0;
  for (int i = 0; i < 8 && at < s.size(); ++i) {
    const std::uint8_t b = s[at++];
    v |= static_cast<std::size_t>(b & 0x7FU) << (7U * static_cast<unsigned>(i));
    if ((b & 0x80U) == 0) break;
  }
  return v;
}

// Temporal units of a low-overhead OBU stream; av1C with the sequence header.
Stream temporal_units(const Bytes& s) {
  Stream st{.codec = "av01", .description = {0x81, 0, 0, 0}, .frames = {}};
  std::size_t at = 0;
  Bytes tu;
  while (at < s.size()) {
    const std::size_t start = at;
    const std::uint8_t header = s[at++];
    const unsigned type = (header >> 3U) & 0xFU;
    // Bit 2 announces an extension byte, which sits between the header and the size.
    if ((header & 4U) != 0) ++at;
    const std::size_t size = leb128(s, at);
    at += size;
    // A temporal delimiter opens the next unit and, unlike the H.264 and HEVC delimiters, stays in
    // the payload.
    if (type == 2 && !tu.empty()) {
      st.frames.push_back(std::move(tu));
      tu.clear();
    }
    const Bytes obu(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(at));
    // The size is 4 only until the first sequence header is added, so later repeats do not enter
    // av1C.
    if (type == 1 && st.description.size() == 4) st.description.insert(st.description.end(), obu.begin(), obu.end());
    tu.insert(tu.end(), obu.begin(), obu.end());
  }
  if (!tu.empty()) st.frames.push_back(std::move(tu));
  return st;
}

}  // namespace

Bytes config_message(const Stream& st) {
  Bytes m(cam_core::CONFIG_HEADER + st.description.size(), 0);
  m[0] = cam_core::CONFIG_MARKER;
  for (std::size_t i = 0; i < 4 && i < st.codec.size(); ++i) m[2 + i] = static_cast<std::uint8_t>(st.codec[i]);
  const std::size_t fields[3] = {static_cast<std::size_t>(st.w), static_cast<std::size_t>(st.h), st.description.size()};
  for (std::size_t f = 0; f < 3; ++f) {
    // Little-endian 16-bit fields for width, height and description length: 320 is written as 40
    // 01.
    m[6 + (2 * f)] = static_cast<std::uint8_t>(fields[f] & 0xFFU);
    m[7 + (2 * f)] = static_cast<std::uint8_t>(fields[f] >> 8U);
  }
  std::copy(st.description.begin(), st.description.end(), m.begin() + cam_core::CONFIG_HEADER);
  return m;
}

Bytes frame_message(const Bytes& payload, bool key) {
  Bytes m(cam_core::FRAME_HEADER + payload.size(), 0);
  m[0] = cam_core::FRAME_MARKER;
  m[1] = key ? 1 : 0;
  std::copy(payload.begin(), payload.end(), m.begin() + cam_core::FRAME_HEADER);
  return m;
}

std::optional<Stream> make_stream(const std::filesystem::path& dir, const std::string& kind, int w, int h, int frames) {
  std::string encoder;
  std::string format;
  if (kind == "h264") {
    // Without B-frames decode order equals display order. The inserted delimiters are what
    // length_prefixed splits at; without them the whole stream would become one frame.
    encoder = "-c:v libx264 -bf 0 -bsf:v h264_metadata=aud=insert";
    format = "h264";
  } else if (kind == "hevc") {
    encoder = "-c:v libx265 -x265-params bframes=0:log-level=error -bsf:v hevc_metadata=aud=insert";
    format = "hevc";
  } else {
    encoder = "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0";
    format = "obu";
  }
  // The name depends only on the format, so a second stream of the same kind in `dir` overwrites
  // the file an earlier Stream points to.
  const auto file = dir / ("camera." + format);
  const std::string command = "ffmpeg -nostdin -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" +
                              std::to_string(h) + ":rate=30 -frames:v " + std::to_string(frames) +
                              " -pix_fmt yuv420p " + encoder + " -f " + format + " '" + file.string() + "'";
  if (!run(command)) return std::nullopt;
  const Bytes bytes = read_all(file);
  Stream st = format == "obu" ? temporal_units(bytes) : length_prefixed(bytes, format == "hevc");
  st.w = w;
  st.h = h;
  st.file = file;
  st.format = format;
  return st;
}

std::optional<Bytes> ffmpeg_bgra(const Stream& st, const std::filesystem::path& out) {
  if (!run("ffmpeg -nostdin -y -f " + st.format + " -i '" + st.file.string() + "' -f rawvideo -pix_fmt bgra '" +
           out.string() + "'")) {
    return std::nullopt;
  }
  // Rows have no padding, so a frame takes w * h * 4 bytes: 307200 for 320x240.
  return read_all(out);
}

}  // namespace tavric_host::cam_sink::testing
