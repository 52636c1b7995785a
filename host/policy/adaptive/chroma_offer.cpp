/*
 * Keeps one offer record per stream under a single mutex and decides whether the viewers' vote
 * still matches it. An encoder first takes an owner token and then publishes under it, and each
 * accepted change stamps the record with a fresh token. A vote counts when it agrees with the
 * record in both size and token, so a vote given to an earlier offer stops counting once the offer
 * changes. The free functions at the end fetch the vote from the allocation registry and hand it
 * over with the HEVC switch.
 */
#include "host/policy/adaptive/chroma_offer.h"

#include <utility>

#include "host/media/ladder_alloc/registry.h"
#include "host/policy/adaptive/hevc.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::adaptive {

std::uint64_t ChromaOfferRegistry::begin_owner(std::uint32_t sid) {
  std::lock_guard lock(mutex_);
  const std::uint64_t owner = next_token_++;
  Record record;
  record.owner = owner;
  // Replacing the whole record also resets choice_gen to 0, so the next codec_choice hands out a
  // new generation even if its answer is the same as before.
  records_[sid] = std::move(record);
  ++revision_;
  return owner;
}

std::optional<std::uint64_t> ChromaOfferRegistry::owner(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(sid);
  if (it == records_.end()) return std::nullopt;
  return it->second.owner;
}

bool ChromaOfferRegistry::note(std::uint32_t sid, std::uint64_t owner, std::uint32_t width, std::uint32_t height,
                               std::optional<std::string> codec) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(sid);
  // A replaced encoder still holds its old token, so its late publish or withdrawal is refused
  // here and cannot touch its successor's record.
  if (it == records_.end() || it->second.owner != owner) return false;
  Record& r = it->second;
  // Repeating an unchanged offer has to keep its token, because a new one would void the votes
  // already given to it.
  if (r.width == width && r.height == height && r.codec == codec) return false;
  r.width = width;
  r.height = height;
  r.codec = std::move(codec);
  // A withdrawal takes a token too. Offering a codec, withdrawing it and offering it again uses
  // three tokens, so a vote for the first offer does not carry over to the third.
  r.token = next_token_++;
  ++revision_;
  return true;
}

std::optional<ChromaHevcOffer> ChromaOfferRegistry::offer(std::uint32_t sid, std::uint32_t width,
                                                          std::uint32_t height) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(sid);
  if (it == records_.end()) return std::nullopt;
  const Record& r = it->second;
  if (!r.codec || r.width != width || r.height != height) return std::nullopt;
  return ChromaHevcOffer{*r.codec, r.token};
}

std::optional<ChromaHevcOfferSnapshot> ChromaOfferRegistry::snapshot(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(sid);
  if (it == records_.end() || !it->second.codec) return std::nullopt;
  const Record& r = it->second;
  return ChromaHevcOfferSnapshot{*r.codec, r.width, r.height, r.token};
}

void ChromaOfferRegistry::retire(std::uint32_t sid) {
  std::lock_guard lock(mutex_);
  if (records_.erase(sid) != 0) ++revision_;
}

bool ChromaOfferRegistry::media_allowed(std::uint32_t sid, std::uint32_t width, std::uint32_t height,
                                        std::string_view codec, bool hevc_on,
                                        const std::optional<ChromaVote>& vote) const {
  if (!hevc_on || !vote) return false;
  std::lock_guard lock(mutex_);
  const auto it = records_.find(sid);
  if (it == records_.end()) return false;
  const Record& r = it->second;
  return r.codec && *r.codec == codec && r.width == width && r.height == height && vote->width == width &&
         vote->height == height && vote->token == r.token;
}

ChromaCodecChoice ChromaOfferRegistry::codec_choice(std::uint32_t sid, std::uint32_t width, std::uint32_t height,
                                                    bool hevc_on, const std::optional<ChromaVote>& vote) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(sid);
  if (it == records_.end()) return {};
  Record& r = it->second;
  // These are the conditions of media_allowed without the codec label. Keep the two in step, or
  // the encoder could choose HEVC that may not be sent.
  const bool hevc = hevc_on && r.codec && vote && r.width == width && r.height == height && vote->width == width &&
                    vote->height == height && vote->token == r.token;
  // A choice_gen of 0 marks a record that has not answered yet, so the first call takes a
  // generation even when the answer is false. Storing a choice leaves revision_ alone, as the
  // offer itself has not changed.
  if (r.choice_gen == 0 || hevc != r.choice_hevc || width != r.choice_width || height != r.choice_height) {
    r.choice_hevc = hevc;
    r.choice_width = width;
    r.choice_height = height;
    r.choice_gen = next_choice_gen_++;
    if (next_choice_gen_ == 0) next_choice_gen_ = 1;  // 0 means "no record"
  }
  return {hevc, r.choice_gen};
}

std::uint64_t ChromaOfferRegistry::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

namespace {

std::optional<ChromaVote> current_vote(const ladder_alloc::AllocRegistry* allocations, std::uint32_t sid) {
  if (allocations == nullptr) return std::nullopt;
  const auto ceiling = allocations->ceiling_for(sid, media_core::frame::wallclock_us());
  // A ceiling can exist without a vote. Either absence is passed on as no vote, which rules HEVC
  // out.
  if (!ceiling || !ceiling->vote) return std::nullopt;
  return ChromaVote{ceiling->vote->width, ceiling->vote->height, ceiling->vote->offer};
}

}  // namespace

ChromaCodecChoice chroma_codec_choice(ChromaOfferRegistry& offers, const ladder_alloc::AllocRegistry* allocations,
                                      std::uint32_t sid, std::uint32_t width, std::uint32_t height) {
  // The vote is read before the offer table's lock is taken.
  const std::optional<ChromaVote> vote = current_vote(allocations, sid);
  // If the offer changes after the vote was read, the tokens differ and the answer is no HEVC.
  return offers.codec_choice(sid, width, height, hevc_enabled(), vote);
}

bool chroma_hevc_media_allowed(const ChromaOfferRegistry& offers, const ladder_alloc::AllocRegistry* allocations,
                               std::uint32_t sid, std::uint32_t width, std::uint32_t height, std::string_view codec) {
  const std::optional<ChromaVote> vote = current_vote(allocations, sid);
  return offers.media_allowed(sid, width, height, codec, hevc_enabled(), vote);
}

}  // namespace tavric_host::adaptive
