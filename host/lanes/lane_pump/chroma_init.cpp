/*
 * Builds the chroma lane's INIT text and decides when that INIT has to change.
 * `chroma_offer_init_update` compares the last recorded INIT with the current HEVC offer and
 * answers with nothing to do, a rewrite or a forget; `chroma_init_json` produces the text, with
 * the recovery token added if there is a lease. Neither function keeps state.
 */
#include "host/lanes/lane_pump/chroma_init.h"

#include <nlohmann/json.hpp>

namespace tavric_host::lane_pump::chroma_lane {
namespace {

// Codec texts shorter than four characters name neither AVC nor HEVC.
bool is_avc(std::string_view codec) { return codec.size() >= 4 && codec.starts_with("avc1"); }
bool is_hevc(std::string_view codec) {
  return codec.size() >= 4 && (codec.starts_with("hvc1") || codec.starts_with("hev1"));
}

}  // namespace

std::string chroma_init_json(const wire::StreamIdent& ident, std::string_view codec, std::uint32_t coded_width,
                             std::uint32_t coded_height, std::uint32_t src_height,
                             const std::optional<wire::ChromaHevcOffer>& offer,
                             const chroma_resume::BrowserRecoveryLease* recovery) {
  const wire::StreamInit init{.role = "chroma",
                              .codec = codec,
                              .coded_width = coded_width,
                              .coded_height = coded_height,
                              .src_width = coded_width,
                              .src_height = src_height,
                              .sid = ident.sid,
                              .epoch = ident.epoch,
                              .src = ident.source ? &*ident.source : nullptr};
  std::string text = init.to_json_with_chroma_hevc_offer(offer);
  // Without a lease the text goes out exactly as the INIT writer made it, with its own member
  // order.
  if (recovery == nullptr) return text;
  // nlohmann::json keeps an object's members sorted by name, byte by byte.
  nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return text;  // the INIT writer always writes an object
  // The token is written as a decimal string, not as a JSON number.
  object["chromaRecovery"] = std::to_string(recovery->token());
  // Invalid UTF-8 is replaced by the substitute character; the default handler would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InitUpdate chroma_offer_init_update(const std::optional<ChromaInitRecord>& current,
                                    const std::optional<HevcOfferSnapshot>& snapshot) {
  if (!snapshot) {
    if (!current) return InitUnchanged{};
    // Token 0 in the record means that no offer was announced, so there is nothing to withdraw.
    if (is_avc(current->codec) && current->offer_token != 0) {
      // Withdraw the offer from the viewer.
      return InitRewrite{
          .codec = current->codec, .offer = std::nullopt, .width = current->width, .height = current->height};
    }
    // An HEVC record cannot stand without its offer, so it is dropped instead of rewritten.
    if (is_hevc(current->codec)) return InitForget{};
    return InitUnchanged{};
  }
  // A running AVC stream of the same size stays the base codec, with HEVC only offered beside it.
  // A change of size, or no record yet, makes the snapshot's codec the base.
  const bool keeps_avc =
      current && is_avc(current->codec) && current->width == snapshot->width && current->height == snapshot->height;
  const std::string& base = keeps_avc ? current->codec : snapshot->codec;
  // Same codec, size and token means the viewer already has this offer. A new token alone, say 8
  // after 7, is enough for a rewrite.
  if (current && current->codec == base && current->width == snapshot->width && current->height == snapshot->height &&
      current->offer_token == snapshot->token) {
    return InitUnchanged{};
  }
  return InitRewrite{.codec = base,
                     .offer = wire::ChromaHevcOffer{.codec = snapshot->codec, .token = snapshot->token},
                     .width = snapshot->width,
                     .height = snapshot->height};
}

}  // namespace tavric_host::lane_pump::chroma_lane
