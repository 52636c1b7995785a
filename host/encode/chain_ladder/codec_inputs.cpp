/*
 * Answers the HEVC registry's questions from three optional sources: the measurement pin, the
 * native policy book and the ladder table. A source that is absent yields "no answer", zero, false
 * or undecided, which leaves the choice to the registry.
 */
#include "host/encode/chain_ladder/codec_inputs.h"

#include <utility>

#include "host/encode/chain_ladder/internal/ladder.h"
#include "host/encode/chain_ladder/table.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/native_policy/book.h"

namespace tavric_host::chain_ladder {
namespace {

class TableCodecInputs final : public adaptive::ChainCodecInputs {
 public:
  explicit TableCodecInputs(CodecSources sources) : sources_(std::move(sources)) {}

  std::optional<bool> pin_names_hevc() override {
    if (!sources_.pin) return std::nullopt;
    const auto pin = sources_.pin->pin();
    if (!pin) return std::nullopt;
    // False means a pin is set and names another codec; an empty result means there is no pin to
    // follow.
    return pin->codec == measure_pin::PinCodec::Hevc;
  }

  std::optional<adaptive::PrimaryCodec> native_primary_codec() override {
    if (!sources_.native) return std::nullopt;
    const auto codec = sources_.native->primary_codec();
    if (!codec) return std::nullopt;
    return *codec == native_policy::NativeCodec::Hevc ? adaptive::PrimaryCodec::Hevc : adaptive::PrimaryCodec::Other;
  }

  std::uint32_t native_policy_revision() override { return sources_.native ? sources_.native->revision() : 0; }

  bool native_primary_ceiling() override {
    // The weak pointer is locked anew in each call, so the table stays alive for that call but is
    // not kept alive by this object.
    const auto table = sources_.ladders.lock();
    return table && table->native_primary_ceiling().has_value();
  }

  adaptive::HevcDecision ladder_hevc_ok(std::uint32_t sid) override {
    const auto table = sources_.ladders.lock();
    if (!table) return adaptive::HevcDecision::Undecided;
    // The table's answer has three states: 0 is no, `kHevcUndecided` (2) is undecided, and other
    // values such as 1 are yes.
    switch (table->hevc_ok(sid)) {
      case 0: return adaptive::HevcDecision::No;
      case internal::kHevcUndecided: return adaptive::HevcDecision::Undecided;
      default: return adaptive::HevcDecision::Yes;
    }
  }

  std::uint32_t ladder_codec_gen(std::uint32_t sid) override {
    const auto table = sources_.ladders.lock();
    return table ? table->codec_gen(sid) : 0;
  }

 private:
  const CodecSources sources_;
};

}  // namespace

std::shared_ptr<adaptive::ChainCodecInputs> codec_inputs(CodecSources sources) {
  return std::make_shared<TableCodecInputs>(std::move(sources));
}

}  // namespace tavric_host::chain_ladder
