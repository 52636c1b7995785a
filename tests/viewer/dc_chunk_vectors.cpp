// Writes the data-channel chunk vectors the viewer's reassembler is tested
// against, from the host's own lane framing (host/media/wire) and chunk cutting
// (host/viewer_feedback/dc_repair): the bytes are the host's, not a second implementation's.
// With --check FILE it compares FILE with what the host makes now and fails on
// any difference, so a change of the host's chunk wire shows up as a stale fixture.
//
//   cmake --build --preset ci --target dc_chunk_vectors
//   build/ci/tests/viewer/dc_chunk_vectors > viewer/test/fixtures/dc_chunk_vectors.json
//   build/ci/tests/viewer/dc_chunk_vectors --check viewer/test/fixtures/dc_chunk_vectors.json   (ctest
//   viewer_dc_chunk_vectors)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/dc_repair/unit_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace rep = tavric_host::dc_repair;

std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto x : b) {
    out.push_back(kDigits[x >> 4U]);
    out.push_back(kDigits[x & 15U]);
  }
  return out;
}

void be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8U * static_cast<unsigned>(i))));
}

// A media payload: frame id, µs time stamp, then a counting pattern.
Bytes media(std::uint32_t fid, std::uint64_t ts, std::size_t data) {
  Bytes p;
  be(p, fid, 4);
  be(p, ts, 8);
  for (std::size_t i = 0; i < data; ++i) p.push_back(static_cast<std::uint8_t>((i * 7U + fid) & 0xFFU));
  return p;
}

Bytes frame(std::uint8_t kind, const Bytes& payload) { return *tavric_host::wire::frame_message(kind, payload); }

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

Bytes envelope(std::uint32_t sid, std::uint32_t epoch, std::uint32_t seq, const Bytes& unit) {
  Bytes out{0xFC, 0x00};
  be(out, sid, 4);
  be(out, epoch, 4);
  be(out, seq, 4);
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

struct Unit {
  std::uint32_t seq;
  Bytes bytes;  // the unit as the writer hands it to the chunker
  Bytes frame;  // the lane frame inside it
  int kind;
  bool enveloped = false;
  std::uint32_t sid = 0, epoch = 0, eseq = 0;
};

void write_vector(std::ostream& o, const char* name, const char* about, bool v2, const std::vector<Unit>& units,
                  bool last) {
  o << "    {\"name\": \"" << name << "\", \"about\": \"" << about << "\", \"v2\": " << (v2 ? "true" : "false")
    << ", \"units\": [\n";
  for (std::size_t u = 0; u < units.size(); ++u) {
    const auto& unit = units[u];
    const auto version = v2 ? rep::Version::L4R2 : rep::Version::L4R1;
    const auto count = *rep::chunk_count(version, unit.bytes);
    // The lane frame ends the unit; its head is enough to find it.
    o << "      {\"seq\": " << unit.seq << ", \"kind\": " << unit.kind << ", \"unit_bytes\": " << unit.bytes.size()
      << ", \"frame_at\": " << unit.bytes.size() - unit.frame.size() << ", \"frame_head\": \""
      << hex(Bytes(unit.frame.begin(), unit.frame.begin() + 17)) << "\"";
    if (unit.enveloped)
      o << ", \"envelope\": {\"sid\": " << unit.sid << ", \"epoch\": " << unit.epoch << ", \"seq\": " << unit.eseq
        << "}";
    o << ", \"chunks\": [";
    for (std::uint16_t i = 0; i < count; ++i) {
      o << (i ? ", " : "") << "\"" << hex(*rep::chunk(version, unit.seq, i, unit.bytes)) << "\"";
    }
    o << "]}" << (u + 1 < units.size() ? "," : "") << "\n";
  }
  o << "    ]}" << (last ? "" : ",") << "\n";
}

std::string make() {
  std::ostringstream o;
  o << "{\n  \"about\": \"Chunk messages of data-channel lanes as the host cuts them (host/viewer_feedback/dc_repair "
       "chunk over "
       "host/media/wire frames), written by tests/viewer/dc_chunk_vectors.cpp. Each unit: its sequence, the lane "
       "frame's kind, the unit's length (repair header and envelope included), where its lane frame starts and the "
       "frame's first 17 bytes (kind, length, media head), and its chunk messages in index order; joined, the "
       "chunks give the unit back.\",\n  \"vectors\": [\n";

  const Bytes init_json =
      text(R"({"role":"base","codec":"avc1.640028","codedWidth":1920,"codedHeight":1080,"sid":0,"epoch":1})");
  const Bytes init = frame(0, init_json);
  const Bytes key_small = frame(1, media(1, 1'000'000, 10));
  // 16,377 bytes: one byte past a whole chunk.
  const Bytes key_edge = frame(1, media(2, 1'033'333, 16'377 - 5 - 12));
  // Three chunks, the last of a few hundred bytes.
  const Bytes delta_big = frame(2, media(3, 1'066'666, 33'000));

  write_vector(o, "plain_init_key", "an INIT copy and its KEY, one chunk each, consecutive sequences", false,
               {{.seq = 10, .bytes = init, .frame = init, .kind = 0},
                {.seq = 11, .bytes = key_small, .frame = key_small, .kind = 1}},
               false);
  write_vector(o, "plain_two_chunks", "a KEY of 16,377 bytes: a whole chunk and one of a single byte", false,
               {{.seq = 12, .bytes = key_edge, .frame = key_edge, .kind = 1}}, false);
  write_vector(o, "plain_three_chunks", "a DELTA of three chunks", false,
               {{.seq = 13, .bytes = delta_big, .frame = delta_big, .kind = 2}}, false);

  const Bytes l4r1 = rep::stamp(rep::Version::L4R1, key_small, 0x0102030405060708ULL, 9, 0);
  write_vector(o, "l4r1_stamped", "a KEY stamped with the version-1 repair header, which is cut like any unit", false,
               {{.seq = 14, .bytes = l4r1, .frame = key_small, .kind = 1}}, false);

  const Bytes env_init = envelope(7, 3, 9, init);
  const Bytes env_key = envelope(7, 3, 10, key_edge);
  const Bytes v2_init = rep::stamp(rep::Version::L4R2, env_init, 0x1112131415161718ULL, 2, 5'000'000);
  const Bytes v2_key = rep::stamp(rep::Version::L4R2, env_key, 0x1112131415161718ULL, 2, 5'000'000);
  write_vector(
      o, "v2_enveloped_init_key",
      "chunks-v2: the INIT copy and a two-chunk KEY of stream 7 epoch 3, enveloped, stamped \\\"L4R2\\\", the "
      "repair header repeated in every chunk",
      true,
      {{.seq = 20, .bytes = v2_init, .frame = init, .kind = 0, .enveloped = true, .sid = 7, .epoch = 3, .eseq = 9},
       {.seq = 21, .bytes = v2_key, .frame = key_edge, .kind = 1, .enveloped = true, .sid = 7, .epoch = 3, .eseq = 10}},
      false);
  const Bytes v2_delta = rep::stamp(rep::Version::L4R2, key_small, 0x1112131415161718ULL, 2, 0);
  write_vector(o, "v2_plain", "chunks-v2: a small KEY without an envelope, stamped without a deadline", true,
               {{.seq = 22, .bytes = v2_delta, .frame = key_small, .kind = 1}}, true);
  o << "  ]\n}\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string made = make();
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream held;
    held << in.rdbuf();
    if (held.str() != made) {
      std::cerr << argv[2] << " differs from the host's chunk wire: regenerate it with dc_chunk_vectors\n";
      return 1;
    }
    return 0;
  }
  std::cout << made;
  return 0;
}
