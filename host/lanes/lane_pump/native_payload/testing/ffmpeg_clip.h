// Test helpers for feeding encoded clips to ffmpeg over RTP: the command
// that encodes a test clip, the clip's access units, a free loopback UDP
// port, the SDP and the ffmpeg that decodes what arrives on it and whether
// it bound the port, and the frame hashes of a framemd5 file.
//
//   ASSERT_EQ(shell(encode_clip_command(hevc, "libx264", params, clip)), 0);
//   auto units = split_at_delimiters(read_all(clip), hevc);
//   const std::uint16_t port = free_udp_port();
//   write_rtp_sdp(sdp, port, "H264", fmtp);
//   const pid_t child = start_rtp_decoder(sdp, out);
//   while (!port_bound(port)) ...;
//   ... send, until frame_hashes(out) holds every frame ...
//   stop_ffmpeg(child);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_payload::testing {

using platform::webrtc::rtp::Bytes;

inline bool have_ffmpeg() {
  return std::system("ffmpeg -hide_banner -version > /dev/null 2>&1") ==  // NOLINT(concurrency-mt-unsafe)
         0;
}

inline Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The hash column of each frame line of a framemd5 file.
inline std::vector<std::string> frame_hashes(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// Access units of an Annex B stream whose encoder wrote a delimiter ahead
// of each: cut at every delimiter's start code.
inline std::vector<Bytes> split_at_delimiters(const Bytes& s, bool hevc) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const unsigned type = hevc ? (s[i + 3] >> 1) & 0x3F : s[i + 3] & 0x1F;
    if (type == (hevc ? 35u : 9u)) cuts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    const std::size_t end = k + 1 < cuts.size() ? cuts[k + 1] : s.size();
    units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(cuts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

inline bool port_bound(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (std::string line; std::getline(in, line);) {
    if (line.find(hex) != std::string::npos && line.find(hex) < 30) return true;
  }
  return false;
}

inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The clips go through ffmpeg, one child at a time from the test's only thread.
inline int shell(const std::string& cmd) {
  return std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): the test's only thread runs children
}

// The ffmpeg command that encodes 20 frames of its 320x240 test source with
// `encoder` and its `params` into the Annex B file `out`.
inline std::string encode_clip_command(bool hevc, const char* encoder, const char* params,
                                       const std::filesystem::path& out) {
  return std::string(
             "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
             "-frames:v 20 -pix_fmt yuv420p -c:v ") +
         encoder + " " + params + " -f " + (hevc ? "hevc " : "h264 ") + out.string();
}

// The SDP that has ffmpeg take RTP payload type 102 of `sdp_codec` (with the
// `fmtp` lines given) on loopback `port`, written to `path`.
inline void write_rtp_sdp(const std::filesystem::path& path, std::uint16_t port, const char* sdp_codec,
                          const char* fmtp) {
  std::ofstream out(path);
  out << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=pump\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " << port
      << " RTP/AVP 102\na=rtpmap:102 " << sdp_codec << "/90000\n"
      << fmtp;
}

// Starts an ffmpeg that decodes the RTP the SDP at `sdp` announces into the
// framemd5 file `out`, writing each frame as it comes; its pid.
inline pid_t start_rtp_decoder(const std::filesystem::path& sdp, const std::filesystem::path& out) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file,udp,rtp",
             "-reorder_queue_size", "0", "-analyzeduration", "200000", "-i", sdp.c_str(), "-flush_packets", "1", "-f",
             "framemd5", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// Ends an ffmpeg reading RTP and reaps it. ffmpeg takes a first signal as "stop after this packet", and while it
// waits in a read for a packet that no longer comes it lets the socket's read time out first (10 s); a second
// signal ends the wait. Call it once the frames wanted are in its output (-flush_packets 1 writes each as it comes).
inline void stop_ffmpeg(pid_t child) {
  int status = 0;
  for (int i = 0; ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    if (i % 20 == 0) ::kill(child, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tavric_host::lane_pump::native_payload::testing
