// The shared byte vectors (testdata/lane_vectors.json): every builder must
// produce them exactly, and every reader must give back the values they hold.
// The viewer's tests read the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/media/wire/lane_frame.h"
#include "host/media/wire/stream_init.h"

namespace tavric_host::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Turns each pair of hex digits into one byte: "0aff" gives 0x0A and 0xFF. A last digit without a
// partner is ignored, because the loop needs i + 1 inside the text.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Dereferences without a check, which holds as long as the payload is under 2^32 bytes.
Bytes framed(std::uint8_t kind, const Bytes& payload) { return *frame_message(kind, payload); }

json load_vectors() {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/lane_vectors.json");
  // This records a failure but does not stop; on an unreadable file the parse below then throws,
  // which ends the test.
  EXPECT_TRUE(in.good());
  return json::parse(in);
}

// Rebuilds the INIT text from a vector's named inputs. Optional inputs are copied only when the
// key exists, so an absent member stays distinct from one that is zero or false.
std::string build_init(const json& v) {
  const json& in = v["input"];
  std::optional<SourceIdent> src;
  if (in.contains("src")) {
    src = SourceIdent{in["src"]["kind"] == "window", in["src"]["id"].get<std::uint64_t>(),
                      in["src"]["label"].get<std::string>()};
  }
  // StreamInit keeps only views of role and codec, so these strings must live until the text is
  // built at the end of the function.
  const std::string role = in["role"];
  const std::string codec = in["codec"];
  StreamInit init;
  init.role = role;
  init.codec = codec;
  init.coded_width = in["codedWidth"];
  init.coded_height = in["codedHeight"];
  init.sid = in["sid"];
  init.epoch = in["epoch"];
  // The pointer refers into the local optional, which outlives the call that reads it.
  init.src = src ? &*src : nullptr;
  if (in.contains("srcWidth")) init.src_width = in["srcWidth"].get<std::uint32_t>();
  if (in.contains("srcHeight")) init.src_height = in["srcHeight"].get<std::uint32_t>();
  init.b3 = in.value("b3", false);
  if (in.contains("chroma444")) init.chroma444 = in["chroma444"].get<bool>();
  std::optional<ChromaHevcOffer> offer;
  if (v.contains("offer")) offer = ChromaHevcOffer{v["offer"]["codec"], v["offer"]["token"]};
  // One call serves both sorts of vector, since an empty offer gives the plain text.
  return init.to_json_with_chroma_hevc_offer(offer);
}

TEST(LaneVectors, BuildersProduceEveryVectorAndReadersGiveItBack) {
  const json doc = load_vectors();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_GE(doc["vectors"].size(), 1u);
  for (const json& v : doc["vectors"]) {
    const std::string name = v["name"];
    const std::string type = v["type"];
    SCOPED_TRACE(name);
    const Bytes expected = from_hex(v["hex"]);
    // The conditional yields a temporary, which the const reference keeps alive for the whole
    // pass. Vectors without inputs get an empty object, as a const json must not be indexed with a
    // missing key.
    const json& in = v.contains("input") ? v["input"] : json::object();

    // A tombstone has no unit header, so it is handled before read_unit, which would refuse its
    // first byte as an unknown kind.
    if (type == "tombstone") {
      const auto seqs = in["seqs"].get<std::vector<std::uint32_t>>();
      EXPECT_EQ(multistream_tombstone(in["lane"], in["sid"], in["epoch"], seqs), expected);
      const auto seen = read_multistream_tombstone(expected);
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->lane, in["lane"].get<std::uint8_t>());
      EXPECT_EQ(seen->sid, in["sid"].get<std::uint32_t>());
      EXPECT_EQ(seen->epoch, in["epoch"].get<std::uint32_t>());
      EXPECT_EQ(seen->seqs, seqs);
      continue;
    }

    const auto unit = read_unit(expected);
    ASSERT_TRUE(unit.has_value());
    // A vector holds exactly one unit, so no bytes may be left over.
    EXPECT_EQ(unit->size, expected.size());
    const Bytes payload(unit->payload.begin(), unit->payload.end());

    if (type == "init" || type == "init_audio") {
      const std::string text = type == "init" ? build_init(v) : std::string(kAudioInitJson);
      EXPECT_EQ(text, v["json"].get<std::string>());
      EXPECT_EQ(framed(KIND_INIT, Bytes(text.begin(), text.end())), expected);
      // The text must be JSON a strict reader takes, with the inputs as members.
      const json parsed = json::parse(text);
      if (type == "init") {
        // Only the inputs are compared as members. Offer fields lie outside `input` and are
        // covered by the text comparison above.
        for (const auto& [key, value] : in.items()) EXPECT_EQ(parsed[key], value) << key;
      }
    } else if (type == "mask") {
      const Bytes bitmap = from_hex(in["bitmap"]);
      EXPECT_EQ(framed(KIND_MASK, *mask_payload(in["fid"], in["cols"], in["rows"], bitmap)), expected);
      ASSERT_EQ(unit->kind, KIND_MASK);
      const auto mask = read_mask(unit->payload);
      ASSERT_TRUE(mask.has_value());
      EXPECT_EQ(mask->fid, in["fid"].get<std::uint32_t>());
      // Bit layout: tile (c, r) is bit 7 - i % 8 of byte i / 8, i = r × cols + c.
      std::vector<std::vector<int>> changed;
      // Rows are the outer loop, so tiles are collected row by row, and the vector's list must use
      // that order with the column first in each pair.
      for (int r = 0; r < mask->rows; ++r) {
        for (int c = 0; c < mask->cols; ++c) {
          const int i = r * mask->cols + c;
          // With 3 columns, tile (2, 2) has i = 2 × 3 + 2 = 8, which is the top bit of byte 1.
          if (mask->bitmap[i / 8] & (0x80 >> (i % 8))) changed.push_back({c, r});
        }
      }
      EXPECT_EQ(changed, in["changed"].get<std::vector<std::vector<int>>>());
    } else if (type == "probe") {
      // The flag picks the builder and thereby the length cap; the bytes are laid out alike for
      // both.
      const bool wt = in["wtFrame"];
      const auto p = wt ? wt_frame_probe_payload(in["sid"], in["epoch"], in["probeId"], in["seq"], in["length"])
                        : probe_payload(in["sid"], in["epoch"], in["probeId"], in["seq"], in["length"]);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(framed(KIND_PROBE, *p), expected);
      const auto probe = read_probe(unit->payload);
      ASSERT_TRUE(probe.has_value());
      EXPECT_EQ(probe->sid, in["sid"].get<std::uint32_t>());
      EXPECT_EQ(probe->epoch, in["epoch"].get<std::uint32_t>());
      EXPECT_EQ(probe->probe_id, in["probeId"].get<std::uint32_t>());
      EXPECT_EQ(probe->seq, in["seq"].get<std::uint16_t>());
    } else if (type == "media") {
      // Media vectors are only read here. The kind comes from the inputs because several kinds
      // share this head.
      EXPECT_EQ(unit->kind, in["kind"].get<std::uint8_t>());
      const auto head = read_media_head(unit->payload);
      ASSERT_TRUE(head.has_value());
      EXPECT_EQ(head->fid, in["fid"].get<std::uint32_t>());
      EXPECT_EQ(head->timestamp_us, in["timestampUs"].get<std::uint64_t>());
      // The encoded data starts right after the 12 head bytes and must match to the last byte.
      EXPECT_EQ(Bytes(payload.begin() + kMediaHeadBytes, payload.end()), from_hex(in["accessUnit"]));
    } else {
      // An unknown type fails instead of being skipped, so a new type in the data needs its own
      // branch here.
      ADD_FAILURE() << "unknown vector type " << type;
    }
  }
}

}  // namespace
}  // namespace tavric_host::wire
