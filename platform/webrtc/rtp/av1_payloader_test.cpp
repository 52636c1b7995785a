#include "platform/webrtc/rtp/av1_payloader.h"

#include <gtest/gtest.h>

#include <random>

namespace platform::webrtc::rtp {
namespace {

// An OBU as an encoder writes it: header with the size flag, LEB128 size, payload.
Bytes obu(std::uint8_t type, std::size_t size, std::uint8_t fill = 0xA0, bool with_size = true) {
  Bytes b{static_cast<std::uint8_t>((type << 3) | (with_size ? 0x02 : 0))};
  if (with_size) av1::append_leb128(b, size);
  for (std::size_t i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(fill + i));
  return b;
}

// The same OBU as it travels: size flag cleared, no size field.
Bytes sent(std::uint8_t type, std::size_t size, std::uint8_t fill = 0xA0) { return obu(type, size, fill, false); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A receiver's reading of the payloads: the OBUs they carry, reassembled
// across Z/Y, with every rule of the aggregation header checked on the way.
std::vector<Bytes> depacketize(const std::vector<Bytes>& payloads, std::size_t limit, bool* n_first) {
  std::vector<Bytes> obus;
  Bytes partial;
  bool open = false;
  for (std::size_t p = 0; p < payloads.size(); ++p) {
    const Bytes& pl = payloads[p];
    EXPECT_LE(pl.size(), limit);
    EXPECT_GE(pl.size(), 2u);
    std::uint8_t agg = pl[0];
    bool z = (agg & av1::kZ) != 0, y = (agg & av1::kY) != 0;
    int w = (agg >> 4) & 0x03;
    if (p == 0)
      *n_first = (agg & av1::kN) != 0;
    else
      EXPECT_EQ(agg & av1::kN, 0) << "N only on the first payload";
    EXPECT_EQ(z, open) << "Z must follow a Y, payload " << p;
    std::size_t at = 1;
    std::vector<ByteView> elements;
    while (at < pl.size()) {
      bool last_without_length = w != 0 && static_cast<int>(elements.size()) == w - 1;
      std::size_t len = pl.size() - at;
      if (!last_without_length) {
        std::uint64_t v = 0;
        int i = 0;
        for (;; ++i) {
          std::uint8_t b = pl[at + i];
          v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
          if ((b & 0x80) == 0) break;
        }
        at += i + 1;
        len = v;
      }
      EXPECT_LE(at + len, pl.size());
      EXPECT_GT(len, 0u) << "no empty elements";
      elements.push_back(ByteView(pl).subspan(at, len));
      at += len;
    }
    if (w != 0) EXPECT_EQ(static_cast<int>(elements.size()), w);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Bytes e(elements[i].begin(), elements[i].end());
      if (i == 0 && z) {
        partial.insert(partial.end(), e.begin(), e.end());
      } else {
        if (open && i == 0) ADD_FAILURE() << "an OBU left open";
        partial = e;
      }
      bool goes_on = y && i + 1 == elements.size();
      if (!goes_on) obus.push_back(std::move(partial)), partial.clear();
    }
    open = y;
  }
  EXPECT_FALSE(open) << "the last payload must not announce a continuation";
  return obus;
}

TEST(Av1PayloaderTest, WireFormOfSmallUnits) {
  struct Case {
    const char* name;
    Bytes unit;
    std::size_t limit;
    std::vector<Bytes> payloads;
  };
  const std::vector<Case> cases = {
      // Temporal delimiter dropped; a sequence header sets N; W = 2, the last without a length.
      {"key unit",
       cat({obu(2, 0), obu(1, 3, 0x10), obu(6, 4, 0x20)}),
       1200,
       {cat({Bytes{0x28, 4}, sent(1, 3, 0x10), sent(6, 4, 0x20)})}},
      // A delta frame: no N, one element, padding dropped.
      {"delta unit", cat({obu(2, 0), obu(6, 5), obu(15, 3)}), 1200, {cat({Bytes{0x10}, sent(6, 5)})}},
      // The last OBU written without a size field runs to the end of the unit.
      {"open last obu",
       cat({obu(6, 2, 1), obu(6, 3, 9, false)}),
       1200,
       {cat({Bytes{0x20, 3}, sent(6, 2, 1), sent(6, 3, 9)})}},
      // Four elements: W = 0, every element with its length.
      {"four obus",
       cat({obu(3, 1, 1), obu(4, 1, 2), obu(4, 1, 3), obu(4, 1, 4)}),
       1200,
       {cat({Bytes{0x00, 2}, sent(3, 1, 1), Bytes{2}, sent(4, 1, 2), Bytes{2}, sent(4, 1, 3), Bytes{2},
             sent(4, 1, 4)})}},
      // One OBU of 1 + 10 bytes over payloads of 5: 4 + 4 + 3 bytes, Y, Z|Y, Z.
      {"fragmented", obu(6, 10, 0), 5, {Bytes{0x50, 0x30, 0, 1, 2}, Bytes{0xD0, 3, 4, 5, 6}, Bytes{0x90, 7, 8, 9}}},
      {"only a temporal delimiter", obu(2, 0), 1200, {}},
      {"empty unit", Bytes{}, 1200, {}},
  };
  for (const auto& c : cases) {
    Av1Payloader p;
    auto got = p.payload(c.limit, c.unit);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.payloads) << c.name;
  }
}

TEST(Av1PayloaderTest, MalformedUnitsAreRefusedWithAText) {
  struct Case {
    const char* name;
    Bytes unit;
    const char* says;
  };
  Bytes long_size{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  const std::vector<Case> cases = {
      {"size past the end", cat({obu(6, 4), Bytes{0x32, 9, 1, 2}}), "claims 9 bytes; 2 remain"},
      {"forbidden bit", Bytes{0xB2, 0}, "forbidden bit"},
      {"size field cut", Bytes{0x32, 0x80}, "cut short"},
      {"extension byte missing", Bytes{0x36}, "header at byte 0 is cut short"},
      {"size over 8 bytes", long_size, "past 8 bytes"},
      {"size over 32 bits", Bytes{0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, "claims"},
  };
  for (const auto& c : cases) {
    Av1Payloader p;
    auto got = p.payload(1200, c.unit);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message.find(c.says), std::string::npos) << c.name << ": " << got.error().message;
  }
  Av1Payloader p;
  EXPECT_FALSE(p.payload(1, obu(6, 1)));
}

// Any unit over any limit: payloads within the limit that a receiver
// reassembles into exactly the OBUs sent, TDs and padding left out.
TEST(Av1PayloaderTest, ReassemblesToTheSentObusOverManyLimits) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::size_t limit = 2 + rng() % 60;
    Bytes unit = obu(2, 0);
    std::vector<Bytes> expected;
    bool key = rng() % 3 == 0;
    if (key) {
      std::size_t size = 1 + rng() % 12;
      unit = cat({unit, obu(1, size, 0x11)});
      expected.push_back(sent(1, size, 0x11));
    }
    int n = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) {
      std::size_t size = rng() % 4 == 0 ? 100 + rng() % 300 : rng() % 8;
      auto fill = static_cast<std::uint8_t>(rng());
      if (rng() % 5 == 0) {
        unit = cat({unit, obu(15, size, fill)});
        continue;
      }
      unit = cat({unit, obu(6, size, fill)});
      expected.push_back(sent(6, size, fill));
    }
    Av1Payloader p;
    auto got = p.payload(limit, unit);
    ASSERT_TRUE(got) << got.error().message;
    bool n_first = false;
    EXPECT_EQ(depacketize(*got, limit, &n_first), expected) << "round " << round << " limit " << limit;
    EXPECT_EQ(n_first, key);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace platform::webrtc::rtp
