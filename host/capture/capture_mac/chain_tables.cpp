/*
 * Allocates a full set of tables on every call, so chains given separate sets share no loss,
 * admission or key-size state through them.
 */
#include "host/capture/capture_mac/chain_tables.h"

#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/admission/admission.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/key_budget/frame_identity.h"
#include "host/policy/tier_select/av1_ring.h"

namespace tavric_host::capture_mac {

std::shared_ptr<chain_api::ChainTables> make_chain_tables() {
  auto tables = std::make_shared<chain_api::ChainTables>();
  tables->losses = std::make_shared<encode_vt_mac::LossBook>();
  tables->admission = std::make_shared<admission::AdmissionBook>();
  tables->band = std::make_shared<adaptive::GeometryBand>();
  tables->diag = std::make_shared<base_au_diag::Book>();
  tables->key_sizes = std::make_shared<key_budget::KeySizeEstimates>();
  tables->av1_ring = std::make_shared<tier_select::Av1Ring>();
  // A host replaces it with its one registry.
  tables->chroma_offers = std::make_shared<adaptive::ChromaOfferRegistry>();
  // A copy of the `chroma_offers` pointer taken before a host swaps it still refers to the
  // registry made here, so the swap has to come before readers take theirs.
  return tables;
}

}  // namespace tavric_host::capture_mac
