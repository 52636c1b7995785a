#include "platform/quic/transport/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::quic::transport {
namespace {

// A loopback socket pair: an endpoint's socket, and a peer that reads what
// it sends.
class BatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    sock_.fd = bound_socket(local_, local_len_);
    peer_ = bound_socket(remote_, remote_len_);
    ASSERT_GE(sock_.fd, 0);
    ASSERT_GE(peer_, 0);
    sock_.gso = GetParam();
  }
  void TearDown() override {
    if (sock_.fd >= 0) ::close(sock_.fd);
    sock_.fd = -1;
    if (peer_ >= 0) ::close(peer_);
  }

  static int bound_socket(sockaddr_storage& addr, socklen_t& len) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Room for every packet of a test, so none is dropped before it is read.
    const int buffer = 4 * 1024 * 1024;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return -1;
    len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
  }

  std::vector<std::string> received() {
    std::vector<std::string> out;
    std::vector<char> buf(kMaxDatagram);
    for (;;) {
      const ssize_t n = ::recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
  }

  UdpSocket sock_;
  std::mutex mu_;  // the endpoint's lock
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  int peer_ = -1;
};

// Each packet is its own byte pattern, so a packet split, merged or sent out
// of order shows. The batch lets go of the lock for its sends and must hold
// it again whenever it returns.
TEST_P(BatchTest, PacketsLeaveWholeAndInOrderWithTheLockHeldAgain) {
  const std::vector<std::size_t> sizes = {1200, 1200, 1200, 700,  // equal segments closed by a shorter one
                                          1200, 1200, 1350,       // a longer one sends the batch first
                                          1350, 1350, 900,  1200};
  std::vector<std::uint8_t> tx(kMaxBatchBytes);
  std::unique_lock lock(mu_);
  std::vector<std::string> sent;
  {
    Batch batch(sock_, {remote_, remote_len_}, tx, lock, 1452, 1452);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string packet(sizes[i], static_cast<char>('a' + i));
      std::copy(packet.begin(), packet.end(), batch.dest());
      ASSERT_LE(packet.size(), batch.room());
      ASSERT_TRUE(batch.add(packet.size()));
      ASSERT_TRUE(lock.owns_lock()) << "after packet " << i;
      sent.push_back(std::move(packet));
    }
    ASSERT_TRUE(batch.flush());
    ASSERT_TRUE(lock.owns_lock());
  }
  EXPECT_TRUE(sock_.blocked.empty());
  EXPECT_EQ(received(), sent);
}

// Reading lets go of the lock for the system call and hands every datagram
// over with it held.
TEST_P(BatchTest, ReceivedDatagramsAreHandedOverWithTheLockHeld) {
  static std::unique_lock<std::mutex>* held = nullptr;
  static std::vector<std::string> got;
  got.clear();
  const std::vector<std::string> sent = {
      "one", std::string(1500, 'x'), "three", std::string(20, 'y'), "five", "six", "seven", "eight", "nine", "ten"};
  for (const auto& d : sent) {
    ASSERT_EQ(::sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&local_), local_len_),
              static_cast<ssize_t>(d.size()));
  }
  std::vector<std::uint8_t> rx;
  std::unique_lock lock(mu_);
  held = &lock;
  receive_datagrams(
      sock_, rx, lock,
      [](void*, const std::uint8_t* data, std::size_t len, const sockaddr_storage&, socklen_t) {
        EXPECT_TRUE(held->owns_lock());
        got.emplace_back(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(got, sent);
  held = nullptr;
}

// A zero-length datagram is nobody's packet: ngtcp2 asserts on an empty
// packet, so it must never be handed on. The ones around it are.
TEST_P(BatchTest, EmptyDatagramsAreNotHandedOver) {
  static std::vector<std::string> got;
  got.clear();
  const std::vector<std::string> sent = {"", "one", "", "two"};
  for (const auto& d : sent) {
    ASSERT_EQ(::sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&local_), local_len_),
              static_cast<ssize_t>(d.size()));
  }
  std::vector<std::uint8_t> rx;
  std::unique_lock lock(mu_);
  receive_datagrams(
      sock_, rx, lock,
      [](void*, const std::uint8_t* data, std::size_t len, const sockaddr_storage&, socklen_t) {
        got.emplace_back(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

INSTANTIATE_TEST_SUITE_P(Segmentation, BatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Gso" : "DatagramByDatagram"; });

}  // namespace
}  // namespace platform::quic::transport
