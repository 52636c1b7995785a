// A capture chain's tables, made whole: every table a `chain_api::ChainTables`
// names, fresh (a chroma offer registry of the tables' own included, which a
// host replaces with its one). The chain spawner makes one for each stream it
// starts; a capture run handed none makes its own.
//
//   auto tables = capture_mac::make_chain_tables();
//   zc_base_run::run_zerocopy_base(tx, std::nullopt, display, 8'000'000, 0, nullptr, chain, timing, {}, tables);
#pragma once

#include <memory>

#include "host/media/chain_api/chain_tables.h"

namespace tavric_host::capture_mac {

std::shared_ptr<chain_api::ChainTables> make_chain_tables();

}  // namespace tavric_host::capture_mac
