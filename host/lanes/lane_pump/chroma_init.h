// What a chroma lane tells the viewer about its stream before the units it
// applies to: the chroma INIT message, with the stream's HEVC offer and the
// lane's browser recovery token ("chromaRecovery", the token the viewer
// echoes in its chroma recovery requests), and the rule by which a change of
// the stream's HEVC offer rewrites the lane's current INIT.
//
//   auto lease = book->register_lane(ident.sid, ident.epoch);
//   std::string init = chroma_init_json(ident, "avc1.64002a", 1920, 1080, 1080, offer, &lease);
//   auto update = chroma_offer_init_update(current_init, adaptive::chroma_hevc_offer_snapshot(...));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/media/wire/stream_init.h"
#include "host/policy/chroma_resume/browser_recovery.h"

namespace tavric_host::lane_pump::chroma_lane {

// The INIT the lane wrote last.
struct ChromaInitRecord {
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t offer_token = 0;  // 0: the INIT carries no HEVC offer
  bool operator==(const ChromaInitRecord&) const = default;
};

// The stream's current HEVC offer.
struct HevcOfferSnapshot {
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t token = 0;
};

// Without a recovery lease the members come in the INIT's own order (the
// offer's two last); with one, "chromaRecovery" (the lease's token as a
// decimal string) is added and every object's members come in byte order of
// their names.
std::string chroma_init_json(const wire::StreamIdent& ident, std::string_view codec, std::uint32_t coded_width,
                             std::uint32_t coded_height, std::uint32_t src_height,
                             const std::optional<wire::ChromaHevcOffer>& offer,
                             const chroma_resume::BrowserRecoveryLease* recovery);

struct InitUnchanged {
  bool operator==(const InitUnchanged&) const = default;
};
// The INIT announced HEVC media and the stream no longer offers HEVC.
struct InitForget {
  bool operator==(const InitForget&) const = default;
};
struct InitRewrite {
  std::string codec;
  std::optional<wire::ChromaHevcOffer> offer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const InitRewrite& o) const {
    return codec == o.codec && width == o.width && height == o.height && offer.has_value() == o.offer.has_value() &&
           (!offer || (offer->codec == o.offer->codec && offer->token == o.offer->token));
  }
};
using InitUpdate = std::variant<InitUnchanged, InitForget, InitRewrite>;

InitUpdate chroma_offer_init_update(const std::optional<ChromaInitRecord>& current,
                                    const std::optional<HevcOfferSnapshot>& snapshot);

}  // namespace tavric_host::lane_pump::chroma_lane
