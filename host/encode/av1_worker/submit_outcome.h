// What one submission to the AV1 encoder came to: submitted, skipped by the
// encoder, or failed with an error text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tavric_host::av1_worker {

// What a submission came to.
struct SubmitOutcome {
  enum class Kind : std::uint8_t { Submitted, Skipped, Failed };
  Kind kind = Kind::Submitted;
  std::string error;
  static SubmitOutcome submitted() { return {}; }
  static SubmitOutcome skipped() { return {Kind::Skipped, {}}; }
  static SubmitOutcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
};

}  // namespace tavric_host::av1_worker
