/*
 * Gives the calling thread's request and operation ids as text, read from const thread-local cells
 * that start empty, so ids returns two empty strings and current returns none.
 */
#include "velid-webdata/observe/diagnostic.h"

#include <array>
#include <cstdint>
#include <optional>

namespace velid_webdata_observe {

namespace {

using Uuid = std::array<std::uint8_t, 16>;

struct DiagnosticCell {
  std::optional<Uuid> request;
  std::optional<Uuid> operation;
};

// Read-only borrows of the calling thread's cells, created empty on first use.
const DiagnosticCell& diagnostic_cell() {
  // The returned reference is valid only while the calling thread lives.
  thread_local const DiagnosticCell cell;
  return cell;
}

const std::optional<velid_webdata_ir::shared_str::SharedStr>& request_cell() {
  thread_local const std::optional<velid_webdata_ir::shared_str::SharedStr> cell;
  return cell;
}

std::string hyphenated(const std::optional<Uuid>& id) {
  if (!id) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id->size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits; 32 digits
    // and 4 hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[(*id)[i] >> 4]);
    out.push_back(kHex[(*id)[i] & 0x0f]);
  }
  return out;
}

}  // namespace

namespace diagnostic {

Ids ids() {
  const DiagnosticCell& cell = diagnostic_cell();
  return {hyphenated(cell.request), hyphenated(cell.operation)};
}

}  // namespace diagnostic

namespace request {

std::optional<velid_webdata_ir::shared_str::SharedStr> current() { return request_cell(); }

}  // namespace request

}  // namespace velid_webdata_observe
