// Test support: whether an error body has the OData 4.01 JSON error shape.
// Every body checked here is checked again, when the test program ends, by
// Python's own json parser (testdata/error_shape.py), so the shape does not
// rest on one JSON reader alone.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velid_webdata_odata::testing {

inline std::vector<std::string>& checked_bodies() {
  static std::vector<std::string> bodies;
  return bodies;
}

// At the end of the program: the bodies checked, through Python's json.
class PythonShapeCheck final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (checked_bodies().empty()) return;
    const std::string file = ::testing::TempDir() + "odata_error_bodies_" + std::to_string(::getpid()) + ".txt";
    {
      std::ofstream out(file, std::ios::binary);
      for (const std::string& b : checked_bodies()) out << b.size() << '\n' << b << '\n';
    }
    const std::string command = "python3 " + std::string(TAVRIC_TEST_DATA_DIR) + "/error_shape.py " + file;
    const int rc = std::system(command.c_str());  // NOLINT(cert-env33-c): a fixed script over a file of our own
    std::remove(file.c_str());
    EXPECT_EQ(rc, 0) << "Python's json check refused an error body (printed above)";
  }
};

inline ::testing::Environment* const kPythonShapeCheck = ::testing::AddGlobalTestEnvironment(new PythonShapeCheck);

// The OData 4.01 JSON error shape: one member "error" holding string code and
// message, an optional string target and optional details, each an object
// with string code and message, an optional string target and nothing that
// is not a string, an object of params or an instance annotation.
inline ::testing::AssertionResult has_error_shape(std::string_view body) {
  checked_bodies().emplace_back(body);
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
