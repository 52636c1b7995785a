// The lane readers on arbitrary bytes: a run of units is walked to the end;
// every unit read is re-framed to exactly the bytes it came from, and every
// payload the kind's reader accepts is rebuilt byte for byte by the builder.
// The same input is also read as a tombstone datagram and rebuilt.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host/media/wire/lane_frame.h"

namespace {

using tavric_host::wire::KIND_MASK;
using tavric_host::wire::KIND_PROBE;

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

void check_unit(std::span<const std::uint8_t> bytes, const tavric_host::wire::UnitView& unit) {
  namespace w = tavric_host::wire;
  if (unit.size != w::kUnitHeaderBytes + unit.payload.size() || unit.size > bytes.size()) std::abort();
  const auto reframed = w::frame_message(unit.kind, unit.payload);
  if (!reframed || !same(*reframed, bytes.first(unit.size))) std::abort();

  if (unit.kind == KIND_MASK) {
    if (const auto mask = w::read_mask(unit.payload)) {
      const auto rebuilt = w::mask_payload(mask->fid, mask->cols, mask->rows, mask->bitmap);
      if (!rebuilt || !same(*rebuilt, unit.payload)) std::abort();
    }
  } else if (unit.kind == KIND_PROBE) {
    if (const auto probe = w::read_probe(unit.payload)) {
      // The padding of a probe is zeros; anything else is not what we build.
      const bool zero_pad =
          std::ranges::all_of(unit.payload.subspan(w::kProbeHeadBytes), [](std::uint8_t b) { return b == 0; });
      const auto rebuilt =
          w::wt_frame_probe_payload(probe->sid, probe->epoch, probe->probe_id, probe->seq, probe->size);
      if (!rebuilt || (zero_pad && !same(*rebuilt, unit.payload))) std::abort();
    }
  } else if (unit.kind != w::KIND_INIT) {
    if (const auto head = w::read_media_head(unit.payload); head.has_value() != (unit.payload.size() >= 12)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = tavric_host::wire;
  const std::span<const std::uint8_t> input(data, size);

  std::span<const std::uint8_t> rest = input;
  while (!rest.empty()) {
    const auto unit = w::read_unit(rest);
    if (!unit) {
      if (unit.error() == w::ReadError::kUnknownKind && rest[0] <= KIND_PROBE) std::abort();
      break;
    }
    if (unit->kind > KIND_PROBE) std::abort();
    check_unit(rest, *unit);
    rest = rest.subspan(unit->size);
  }

  if (const auto tomb = w::read_multistream_tombstone(input)) {
    if (!same(w::multistream_tombstone(tomb->lane, tomb->sid, tomb->epoch, tomb->seqs), input)) std::abort();
  }
  return 0;
}
