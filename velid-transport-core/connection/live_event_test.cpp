// Each live event of a document in its core form: ids as lower-case hex,
// keys as bytes, and a failed sync's further outcome words left out.
#include "velid-transport-core/connection/live_event.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velid_transport_core {
namespace {

namespace docs = platform::docs;

template <typename Id>
Id id_from(std::uint8_t first) {
  Id id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i * 7);
  return id;
}

// The same bytes written out two digits each, high nibble first.
std::string hex_from(std::uint8_t first) {
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto b = static_cast<std::uint8_t>(first + i * 7);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(LiveEventToCore, EveryVariant) {
  const auto author = id_from<docs::AuthorId>(0xA0);
  const auto peer = id_from<docs::PeerId>(0x10);
  const auto hash = id_from<docs::ContentHash>(0xF5);
  const std::vector<std::uint8_t> key = {'k', 0x00, 0xFF};
  ASSERT_EQ(hex_from(0xA0).substr(0, 6), "a0a7ae");

  struct Case {
    const char* name;
    docs::Event in;
    CoreLiveEvent want;
  };
  const Case cases[] = {
      {"local insert", docs::LocalInsert{author, key, hash, 12, 1'700'000'000'000'000},
       CoreLocalInsert{hex_from(0xA0), key, hex_from(0xF5), 12, 1'700'000'000'000'000}},
      {"remote insert", docs::RemoteInsert{peer, author, key, hash, 0, 5},
       CoreRemoteInsert{hex_from(0x10), hex_from(0xA0), key, hex_from(0xF5), 0, 5}},
      {"content ready", docs::ContentReady{hash}, CoreContentReady{hex_from(0xF5)}},
      {"all pending ready", docs::AllPendingContentReady{}, CoreAllPendingContentReady{}},
      {"neighbour up", docs::NeighbourUp{peer}, CoreNeighbourUp{hex_from(0x10)}},
      {"neighbour down", docs::NeighbourDown{peer}, CoreNeighbourDown{hex_from(0x10)}},
      {"sync ok", docs::SyncFinished{peer, {3, 4, 250, ""}, docs::SyncOrigin::accepted},
       CoreSyncFinished{hex_from(0x10), 3, 4, 250, true}},
      {"sync failed keeps only the first word",
       docs::SyncFinished{peer, {docs::kSyncFailed, 9, 9, "lost"}, docs::SyncOrigin::dialled},
       CoreSyncFinished{hex_from(0x10), docs::kSyncFailed, 0, 0, true}},
      {"reserved origin", docs::SyncFinished{peer, {1, 2, 3, ""}, static_cast<docs::SyncOrigin>(0xFF)},
       CoreSyncFinished{hex_from(0x10), 1, 2, 3, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(live_event_to_core(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velid_transport_core
