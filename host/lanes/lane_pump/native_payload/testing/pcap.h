// Test helper: RTP packets as a capture file tshark can read.
//
//   write_pcap(datagrams, dir / "wire.pcap");
//   shell("tshark -r " + (dir / "wire.pcap").string() + " -d udp.port==5004,rtp ...");
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_payload::testing {

// Raw IPv4 datagrams (link type 101) from and to 127.0.0.1:5004, 300 µs
// apart, for tshark's dissectors.
inline void write_pcap(const std::vector<platform::webrtc::rtp::Bytes>& datagrams, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);
  std::uint32_t usec = 0;
  for (const auto& d : datagrams) {
    const std::size_t total = 20 + 8 + d.size();
    platform::webrtc::rtp::Bytes ip = {0x45,
                                       0,
                                       static_cast<std::uint8_t>(total >> 8),
                                       static_cast<std::uint8_t>(total),
                                       0,
                                       0,
                                       0x40,
                                       0,
                                       64,
                                       17,
                                       0,
                                       0,
                                       127,
                                       0,
                                       0,
                                       1,
                                       127,
                                       0,
                                       0,
                                       1};
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    const std::size_t udp = 8 + d.size();
    ip.insert(ip.end(),
              {0x13, 0x8c, 0x13, 0x8c, static_cast<std::uint8_t>(udp >> 8), static_cast<std::uint8_t>(udp), 0, 0});
    ip.insert(ip.end(), d.begin(), d.end());
    put32(1);
    put32(usec += 300);
    put32(static_cast<std::uint32_t>(ip.size()));
    put32(static_cast<std::uint32_t>(ip.size()));
    out.write(reinterpret_cast<const char*>(ip.data()), static_cast<std::streamsize>(ip.size()));
  }
}

}  // namespace tavric_host::lane_pump::native_payload::testing
