// What the host's HEVC registry weighs for each chain beside its viewers:
// the measurement pin and the live native policy of the primary chain, and
// every chain's own ladder decision and codec generation.
//
// The registry asks these on every `chain_wants_hevc` / `chain_codec_gen`.
// The ladders are held weakly (the table's ports reach the chains, which
// hold the registry); with no table, or once it is gone, every ladder is
// undecided. Without a pin or a book nothing is pinned or native.
//
//   auto inputs = chain_ladder::codec_inputs({.pin = measure, .native = native.book(), .ladders = table});
//   auto hevc = std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), inputs);
#pragma once

#include <memory>

namespace tavric_host::adaptive {
class ChainCodecInputs;
}  // namespace tavric_host::adaptive
namespace tavric_host::measure_pin {
class MeasurePin;
}  // namespace tavric_host::measure_pin
namespace tavric_host::native_policy {
class Book;
}  // namespace tavric_host::native_policy

namespace tavric_host::chain_ladder {

class ChainLadderTable;

struct CodecSources {
  std::shared_ptr<measure_pin::MeasurePin> pin;
  std::shared_ptr<native_policy::Book> native;
  std::weak_ptr<ChainLadderTable> ladders;
};

std::shared_ptr<adaptive::ChainCodecInputs> codec_inputs(CodecSources sources);

}  // namespace tavric_host::chain_ladder
