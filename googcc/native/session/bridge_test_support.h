// A controller handle driven through the C interface, replies parsed as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "googcc/native/session/bridge_abi.h"

namespace tavric_googcc::testing {

class Bridge {
 public:
  Bridge() : handle_(tavric_googcc_create()) {}
  ~Bridge() { tavric_googcc_destroy(handle_); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The step's code; on 0 the reply is parsed into reply().
  int Step(std::string_view line) {
    const uint8_t* out = nullptr;
    size_t out_length = 0;
    const int code =
        tavric_googcc_step(handle_, reinterpret_cast<const uint8_t*>(line.data()), line.size(), &out, &out_length);
    raw_.clear();
    reply_ = nlohmann::json();
    if (code == 0) {
      raw_.assign(reinterpret_cast<const char*>(out), out_length);
      reply_ = nlohmann::json::parse(raw_);
    }
    return code;
  }
  // Runs a line that must succeed and returns its reply.
  const nlohmann::json& Ok(std::string_view line) {
    const int code = Step(line);
    if (code != 0) throw std::runtime_error(std::string(line) + " -> " + std::to_string(code) + " " + error());
    return reply_;
  }
  // Runs a line that must succeed, for a caller that does not read its reply:
  // the reply is kept in raw() but not parsed (reply() is null), which is most
  // of a step's cost in a long flow.
  void Run(std::string_view line) {
    const uint8_t* out = nullptr;
    size_t out_length = 0;
    const int code =
        tavric_googcc_step(handle_, reinterpret_cast<const uint8_t*>(line.data()), line.size(), &out, &out_length);
    reply_ = nlohmann::json();
    raw_.clear();
    if (code != 0) throw std::runtime_error(std::string(line) + " -> " + std::to_string(code) + " " + error());
    raw_.assign(reinterpret_cast<const char*>(out), out_length);
  }
  std::string error() const { return tavric_googcc_error(handle_); }
  const nlohmann::json& reply() const { return reply_; }
  const std::string& raw() const { return raw_; }
  TavricGoogccHandle* handle() { return handle_; }
  Session& session() { return *session_of(handle_); }

 private:
  TavricGoogccHandle* handle_;
  std::string raw_;
  nlohmann::json reply_;
};

}  // namespace tavric_googcc::testing
