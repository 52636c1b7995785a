// The tables of one capture chain: what the chain's capture run writes and
// its readers ask of that chain alone (its encoder losses, its encode admission record, its
// geometry band, its diagnostics book, its key size estimate, its AV1 ring). The chain spawner builds one `ChainTables`
// for a stream on its first start and hands the same object to every run of that stream and to whoever reads it, by
// shared pointer, as it does a chain's `ChainHints`.
//
// This header names each module's table by a declaration only, so it keeps
// this layer free of the modules it names: whoever builds or reads a table
// includes its module.
//
//   chain_api::ChainTablesBook book([](std::uint32_t) { return make_tables(); });
//   const auto tables = book.tables(3);           // made on the first ask
//   tables->admission->begin_encode(3, tag, gen);
//   book.find(4);                                  // none: never started
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tavric_host::adaptive {
class GeometryBand;
}
namespace tavric_host::admission {
class AdmissionBook;
}
namespace tavric_host::base_au_diag {
class Book;
}
namespace tavric_host::key_budget {
class KeySizeEstimates;
}
namespace tavric_host::tier_select {
class Av1Ring;
}
namespace tavric_host::measure_pin {
class MeasurePin;
}
namespace tavric_host::native_policy {
class Book;
}
namespace tavric_host::ladder_alloc {
class AllocRegistry;
}
namespace tavric_host::encode_vt_mac {
class LossBook;
}
namespace tavric_host::adaptive {
class ChromaOfferRegistry;
class DecodedFrames;
class HevcRegistry;
}  // namespace tavric_host::adaptive

namespace tavric_host::chain_api {

struct ChainTables {
  // The host's HEVC viewers and codec decision (one registry for all its
  // chains), which the chain's capture asks whether to encode HEVC; none:
  // the capture run's own.
  std::shared_ptr<adaptive::HevcRegistry> hevc;
  // The host's decoded frames of every session (one book for all its
  // chains), which the chain's capture reads its stream's reports in for its
  // long-term references and recovery; none: the capture run's own.
  std::shared_ptr<adaptive::DecodedFrames> decoded;
  // The frames the chain's encoder sessions will never deliver, which each
  // session's output notes by its session tag and the chain's capture sink
  // reads back for its held-frame retry.
  std::shared_ptr<encode_vt_mac::LossBook> losses;
  // The chain's encode admission record, which its base encoder's
  // submissions and outputs move and a session's tier selection reads.
  std::shared_ptr<admission::AdmissionBook> admission;
  // The chain's geometry band, which its forced keys log.
  std::shared_ptr<adaptive::GeometryBand> band;
  // The chain's base submissions waiting for their outputs, while the base
  // unit diagnostics are on.
  std::shared_ptr<base_au_diag::Book> diag;
  // The size of the chain's last key for its source generation, which its
  // base unit sink writes and the cut before a recovery key reads.
  std::shared_ptr<key_budget::KeySizeEstimates> key_sizes;
  // What the chain's AV1 encoder was handed and emitted, which its capture
  // run's AV1 worker writes and the sessions' tier selection reads (the
  // primary's: AV1 runs on the primary chain).
  std::shared_ptr<tier_select::Av1Ring> av1_ring;
  // The host's measurement pin (one for all its chains), which the chain's
  // capture samples its sources and dumps its units through, and whose pin
  // stream 0's recovery and ladder read; none: nothing is sampled or dumped.
  std::shared_ptr<measure_pin::MeasurePin> measure;
  // The host's book of native viewers (one for all its chains), which the
  // chain's submit cadence asks whether the primary's native viewers hold
  // network evidence, are backlogged or still hold their start-up; none: no
  // native viewer ever paces the chain.
  std::shared_ptr<native_policy::Book> native_book;
  // The host's allocation registry (one for all its chains and sessions),
  // which the chain's chroma worker reads its viewers' HEVC vote in; none:
  // no vote is ever read, so the chroma layer stays H.264.
  std::shared_ptr<const ladder_alloc::AllocRegistry> allocations;
  // The host's chroma HEVC offers (one registry for all its chains and
  // sessions): the chain's chroma worker begins its owner and notes its
  // offers there, the chain scopes its chroma key requests by that owner
  // (the run hands it to its chain), and the sessions' chroma lanes and vote
  // checks read it. `make_chain_tables` gives a run without a host one of
  // its own.
  std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers;
};

// The tables of a host's chains, one set per stream id, made on a stream's
// first `tables` and kept as long as the book: a stream's chain outlives
// its runs, and its tables with it. Built once by the host's composition.
class ChainTablesBook {
 public:
  using Make = std::function<std::shared_ptr<ChainTables>(std::uint32_t sid)>;
  explicit ChainTablesBook(Make make) : make_(std::move(make)) {}
  ChainTablesBook(const ChainTablesBook&) = delete;
  ChainTablesBook& operator=(const ChainTablesBook&) = delete;

  // The stream's tables, made by the book's maker on the first ask.
  std::shared_ptr<ChainTables> tables(std::uint32_t sid) {
    std::lock_guard lock(mu_);
    auto& slot = by_sid_[sid];
    if (!slot) slot = make_(sid);
    return slot;
  }
  // The stream's tables; none before the stream was first given them.
  std::shared_ptr<ChainTables> find(std::uint32_t sid) const {
    std::lock_guard lock(mu_);
    const auto it = by_sid_.find(sid);
    return it == by_sid_.end() ? nullptr : it->second;
  }

 private:
  Make make_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<ChainTables>> by_sid_;
};

}  // namespace tavric_host::chain_api
