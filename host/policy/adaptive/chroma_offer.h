// The chroma stream's HEVC offers: per stream, which encoder owns the offer
// and which HEVC codec it can deliver at which size. The chroma encoder
// begins ownership when it starts, publishes the codec its key units carry
// and withdraws it when the HEVC build fails; the chain ladder retires the
// record with the chain. Every published change takes a fresh token, so a
// viewer's vote names exactly the offer it answered.
//
// A host keeps one registry for all its chains and sessions (its chains'
// tables carry it, `chain_api::ChainTables::chroma_offers`): the chains'
// ladders and chroma workers write it, the sessions' chroma lanes and vote
// checks read it.
//
//   adaptive::ChromaOfferRegistry offers;                  // the host's
//   const std::uint64_t owner = offers.begin_owner(sid);
//   offers.note(sid, owner, 1280, 720, "hvc1.1.6.L93.B0");
//   auto offer = offers.offer(sid, 1280, 720);             // {codec, token}
//   offers.retire(sid);
//
// The chroma encoder asks `chroma_codec_choice` whether to encode HEVC: only
// when the viewers' vote (the chain's allocation ceiling) accepted exactly
// the current offer at exactly that size. Its generation moves whenever the
// answer or the size changes, so the encoder rebuilds once per change.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::ladder_alloc {
class AllocRegistry;
}

namespace tavric_host::adaptive {

struct ChromaHevcOffer {
  std::string codec;
  std::uint64_t token = 0;
  bool operator==(const ChromaHevcOffer&) const = default;
};

// The offer as the lanes read it: codec, the size it was made for, token.
struct ChromaHevcOfferSnapshot {
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t token = 0;
  bool operator==(const ChromaHevcOfferSnapshot&) const = default;
};

// The offer the viewers of a stream accepted: its coded size and token.
struct ChromaVote {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t token = 0;
  bool operator==(const ChromaVote&) const = default;
};

struct ChromaCodecChoice {
  bool hevc = false;
  // 0 for a stream without record; otherwise replaced by a fresh value
  // whenever (hevc, width, height) differs from the previous call's.
  std::uint32_t generation = 0;
  bool operator==(const ChromaCodecChoice&) const = default;
};

class ChromaOfferRegistry {
 public:
  // A fresh owner token; the stream's record starts over (no codec, no size).
  std::uint64_t begin_owner(std::uint32_t sid);
  std::optional<std::uint64_t> owner(std::uint32_t sid) const;
  // False for a stream without a record, another owner, or no change.
  // A codec of none withdraws the offer.
  bool note(std::uint32_t sid, std::uint64_t owner, std::uint32_t width, std::uint32_t height,
            std::optional<std::string> codec);
  // The offer made for exactly that size; none otherwise.
  std::optional<ChromaHevcOffer> offer(std::uint32_t sid, std::uint32_t width, std::uint32_t height) const;
  std::optional<ChromaHevcOfferSnapshot> snapshot(std::uint32_t sid) const;
  void retire(std::uint32_t sid);
  // HEVC only when `hevc_on`, the record has a codec for exactly (w, h) and
  // the vote names the same size and the record's token.
  ChromaCodecChoice codec_choice(std::uint32_t sid, std::uint32_t width, std::uint32_t height, bool hevc_on,
                                 const std::optional<ChromaVote>& vote);
  // HEVC media of `codec` at (w, h) may be sent: `hevc_on`, the record's
  // offer is that codec at exactly that size, and the vote names the size
  // and the record's token. Changes nothing.
  bool media_allowed(std::uint32_t sid, std::uint32_t width, std::uint32_t height, std::string_view codec, bool hevc_on,
                     const std::optional<ChromaVote>& vote) const;
  // Moves on every change of any record; watchers compare it.
  std::uint64_t revision() const;

 private:
  struct Record {
    std::uint64_t owner = 0;
    std::optional<std::string> codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t token = 0;
    bool choice_hevc = false;
    std::uint32_t choice_width = 0;
    std::uint32_t choice_height = 0;
    std::uint32_t choice_gen = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Record> records_;
  // Owner tokens and offer tokens come from one counter, so a token is
  // never reused for another purpose.
  std::uint64_t next_token_ = 1;
  std::uint64_t revision_ = 0;
  std::uint32_t next_choice_gen_ = 1;
};

// The vote is the stream's ceiling now in the host's allocation registry
// `allocations` (none: no vote); HEVC also needs the process-wide HEVC switch.
ChromaCodecChoice chroma_codec_choice(ChromaOfferRegistry& offers, const ladder_alloc::AllocRegistry* allocations,
                                      std::uint32_t sid, std::uint32_t width, std::uint32_t height);
// The offers' `media_allowed` under the HEVC switch and the stream's ceiling
// now in `allocations` (none: no vote).
bool chroma_hevc_media_allowed(const ChromaOfferRegistry& offers, const ladder_alloc::AllocRegistry* allocations,
                               std::uint32_t sid, std::uint32_t width, std::uint32_t height, std::string_view codec);

}  // namespace tavric_host::adaptive
