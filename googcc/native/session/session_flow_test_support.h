// A host stand-in over one bridge handle: enqueues packets, ticks the pacer,
// and writes each emission with a write-start and a completion as the send
// path does.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/native/session/bridge_test_support.h"

namespace tavric_googcc::testing {

// Joins parts into one command line.
inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

inline constexpr char kDefaultConfig[] = "C 0 1000000 100000 4000000 0 38 1200 1 1111 0";

class Flow {
 public:
  explicit Flow(const std::string& config = kDefaultConfig) { bridge.Ok(config); }

  std::string Time() const { return std::to_string(t); }

  // One E line of video packets (or another kind without original fields) of
  // ip_size bytes, SSRC 1111.
  const nlohmann::json& Enqueue(int count, int64_t ip_size = 1000, int type = 0) {
    std::string line = "E " + Time() + " " + std::to_string(count);
    for (int i = 0; i < count; ++i) {
      const int64_t id = next_id++;
      line += " " + std::to_string(id) + " " + std::to_string(id) + " -1 " + std::to_string(ip_size) + " " +
              std::to_string(type) + " 1111 0 0 0 -1 -1 -1";
    }
    return bridge.Ok(line);
  }
  // A repair of a retained original.
  const nlohmann::json& EnqueueRepair(int64_t original_id, int64_t original_sequence, int64_t expiry,
                                      int64_t ip_size = 1000) {
    const int64_t id = next_id++;
    return bridge.Ok("E " + Time() + " 1 " + std::to_string(id) + " " + std::to_string(id) + " " +
                     std::to_string(original_id) + " " + std::to_string(ip_size) + " 1 2222 0 0 0 1111 " +
                     std::to_string(original_sequence) + " " + std::to_string(expiry));
  }

  // Ticks the pacer and returns what it released.
  nlohmann::json Tick() { return bridge.Ok("T " + Time())["emissions"]; }

  std::string StartLine(const nlohmann::json& emission) {
    return "S " + Time() + " " + std::to_string(emission["emissionId"].get<int64_t>()) + " " + std::to_string(wire);
  }
  std::string CompletionLine(const nlohmann::json& emission, int64_t overhead = 38) {
    const int64_t stamped = emission["stampedRtpBytes"].get<int64_t>();
    const int64_t packet_id = emission["packetId"].get<int64_t>();
    return "W " + Time() + " " + std::to_string(emission["emissionId"].get<int64_t>()) + " 1 " + std::to_string(wire) +
           " " + std::to_string(stamped + overhead) + " " + Time() + " " + std::to_string(stamped) + " " +
           std::to_string(packet_id & 0xFFFF) + " 0 1111";
  }
  // Write-start and completion of one emission; returns the completion reply.
  const nlohmann::json& Write(const nlohmann::json& emission) {
    if (write_starts) bridge.Ok(StartLine(emission));
    const nlohmann::json& reply = bridge.Ok(CompletionLine(emission));
    wire_of[emission["packetId"].get<int64_t>()] = wire;
    ++wire;
    return reply;
  }
  void WriteAll(const nlohmann::json& emissions) {
    for (const nlohmann::json& emission : emissions) Write(emission);
  }
  // Ticks until the packet is released and writes everything released.
  void SendThrough(int64_t packet_id) {
    for (int i = 0; i < 1000; ++i) {
      const nlohmann::json emissions = Tick();
      WriteAll(emissions);
      for (const nlohmann::json& e : emissions) {
        if (e["packetId"] == packet_id) return;
      }
      t += 1'000;
    }
    throw std::runtime_error("packet never released");
  }

  Bridge bridge;
  int64_t t = 0;
  int64_t next_id = 1;
  uint16_t wire = 0;
  bool write_starts = true;
  std::map<int64_t, uint16_t> wire_of;
};

}  // namespace tavric_googcc::testing
