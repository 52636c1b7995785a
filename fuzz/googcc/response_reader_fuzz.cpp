// Reply texts through the typed reader: nothing may crash, and a reply it
// accepts must be one JSON object holding every required member, whose
// members the record does not name are kept with the values a whole-document
// parse gives them (the last of repeats).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "googcc/src/lib/response.h"

namespace {

constexpr const char* kRequired[] = {
    "event",         "timeUs",           "encoderTargetBps",  "actualPacerBps", "queuePackets",
    "queueBytes",    "pendingEmissions", "emissions",         "sends",          "discardedPackets",
    "repairRetired", "nackRequests",     "discardedPacketIds"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<tavric_googcc::Response> reply = tavric_googcc::Response::parse(text);
  if (!reply) return 0;
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) std::abort();
  for (const char* key : kRequired) {
    if (!document.contains(key) || reply->other.contains(key)) std::abort();
  }
  for (const auto& [key, value] : reply->other) {
    const auto it = document.find(key);
    if (it == document.end() || *it != value) std::abort();
  }
  if (document["emissions"].size() != reply->emissions.size() || document["sends"].size() != reply->sends.size() ||
      document["nackRequests"].size() != reply->nack_requests.size()) {
    std::abort();
  }
  return 0;
}
