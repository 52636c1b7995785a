// Test support: whether an error body has the OData 4.01 JSON error shape.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace velid_webdata_odata::testing {

// The OData 4.01 JSON error shape: one member "error" holding string code and
// message, an optional string target and optional details, each an object
// with string code and message, an optional string target and nothing that
// is not a string, an object of params or an instance annotation.
inline ::testing::AssertionResult has_error_shape(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << body;
  if (!doc.is_object() || doc.size() != 1 || !doc.contains("error")) return ::testing::AssertionFailure() << body;
  const auto& e = doc["error"];
  const auto string_member = [](const nlohmann::json& o, const char* k) { return o.contains(k) && o[k].is_string(); };
  if (!e.is_object() || !string_member(e, "code") || !string_member(e, "message")) {
    return ::testing::AssertionFailure() << body;
  }
  for (const auto& [k, v] : e.items()) {
    const bool ok =
        k == "code" || k == "message" || (k == "target" && v.is_string()) || (k == "details" && v.is_array());
    if (!ok) return ::testing::AssertionFailure() << "member " << k << " in " << body;
  }
  if (e.contains("details")) {
    for (const auto& d : e["details"]) {
      if (!d.is_object() || !string_member(d, "code") || !string_member(d, "message")) {
        return ::testing::AssertionFailure() << body;
      }
      for (const auto& [k, v] : d.items()) {
        const bool ok = k == "code" || k == "message" || (k == "target" && v.is_string()) ||
                        (k == "params" && v.is_object()) || k.starts_with('@');
        if (!ok) return ::testing::AssertionFailure() << "detail member " << k << " in " << body;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velid_webdata_odata::testing
