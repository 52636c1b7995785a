/*
 * Runs a dialling and an accepting connection against each other in one process, with queues in
 * place of sockets and a counter in place of the clock, to check what the handshake settles and
 * when it must fail. A test makes each side's key, dials with the wire's client path and clock,
 * then hands the client to run(). That makes the server connection from the first packet and
 * carries packets both ways until both sides finish or one reports an error. The tests then read
 * the error codes, the learnt keys and the ALPNs.
 */
#include "platform/p2p/internal/peer_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace platform::p2p::internal {
namespace {

struct Side {
  SecretKey key = SecretKey::generate().value();
  std::shared_ptr<TlsIdentity> identity = TlsIdentity::create(key).value();
};

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Two connections joined by memory: the dialler's packets go to the
// acceptor (made from the first Initial, as an endpoint's driver does) and
// back, with a clock that only moves when nothing is in flight.
class Wire {
 public:
  // The acceptor is kept by reference, so the Side must outlive the wire.
  Wire(const Side& acceptor, std::vector<std::string> alpns) : acceptor_(acceptor), alpns_(std::move(alpns)) {}

  // Both paths point into this wire's own address members, so a path is good only while the wire
  // lives and stays where it is.
  ngtcp2_path client_path() { return path(client_addr_, server_addr_); }
  ngtcp2_path server_path() { return path(server_addr_, client_addr_); }

  // Runs until both handshakes are done or a side has failed.
  void run(PeerConn& client) {
    // A handshake that stalls leaves the loop after 100 rounds, one second of this clock, with
    // both error codes still 0. That is why the tests also check handshake_completed().
    for (int round = 0; round < 100; ++round) {
      const bool c_sent = flush(client, to_server_);
      while (!to_server_.empty()) {
        auto pkt = std::move(to_server_.front());
        to_server_.pop_front();
        if (!server_) {
          ngtcp2_pkt_hd hd{};
          // A failed ASSERT here leaves run() only, not the test; server_ then stays null, which
          // the caller can see through server().
          ASSERT_EQ(ngtcp2_accept(&hd, pkt.data(), pkt.size()), 0);
          const auto sp = server_path();
          auto s = PeerConn::accept(*acceptor_.identity, alpns_, hd, sp, now_);
          ASSERT_TRUE(s) << s.error().message;
          server_ = std::move(*s);
        }
        // The packet that made the server is read here as well, since accept() was given only its
        // header. After an error the queue is still emptied but nothing more is read, so the first
        // code is the one kept.
        if (server_failed_ == 0) server_failed_ = server_->read(server_path(), pkt.data(), pkt.size(), now_);
      }
      const bool s_sent = server_ && server_failed_ == 0 && flush(*server_, to_client_);
      while (!to_client_.empty()) {
        auto pkt = std::move(to_client_.front());
        to_client_.pop_front();
        if (client_failed_ == 0) client_failed_ = client.read(client_path(), pkt.data(), pkt.size(), now_);
      }
      if (client_failed_ != 0 || server_failed_ != 0) return;
      // Completion alone does not end the run: a round in which neither side sent anything must
      // follow, so packets sent after the handshake are delivered and read too.
      if (client.handshake_completed() && server_ && server_->handshake_completed() && !c_sent && !s_sent) return;
      // Timestamps given to ngtcp2 must not go backwards; each round is 10 ms later than the one
      // before.
      now_ += 10 * NGTCP2_MILLISECONDS;
    }
  }

  PeerConn* server() { return server_.get(); }
  int client_failed() const { return client_failed_; }
  int server_failed() const { return server_failed_; }
  ngtcp2_tstamp now() const { return now_; }

 private:
  static ngtcp2_path path(sockaddr_in& local, sockaddr_in& remote) {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = sizeof local;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = sizeof remote;
    return p;
  }

  bool flush(PeerConn& c, std::deque<std::vector<std::uint8_t>>& out) {
    bool any = false;
    for (;;) {
      std::array<std::uint8_t, 1500> buf{};
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const ngtcp2_ssize n = c.write(ps, buf.data(), buf.size(), now_);
      // Zero and a negative code both end the loop; the result says only whether a packet was
      // queued.
      if (n <= 0) return any;
      out.emplace_back(buf.begin(), buf.begin() + n);
      any = true;
    }
  }

  const Side& acceptor_;
  std::vector<std::string> alpns_;
  sockaddr_in client_addr_ = loopback_address(40001);
  sockaddr_in server_addr_ = loopback_address(40002);
  std::deque<std::vector<std::uint8_t>> to_server_, to_client_;
  std::unique_ptr<PeerConn> server_;
  int client_failed_ = 0;
  int server_failed_ = 0;
  // ngtcp2 counts in nanoseconds, so the clock starts at one second.
  ngtcp2_tstamp now_ = 1'000'000'000;
};

TEST(PeerConn, DialByKeyAndAlpnAndLearnTheDiallersKey) {
  Side dialler, acceptor;
  // The wanted ALPN is second in the acceptor's list, so the test would notice a choice that
  // simply took the first.
  Wire wire(acceptor, {"other/1", "velid/rpc/1"});
  const auto path = wire.client_path();
  auto client = PeerConn::dial(*dialler.identity, acceptor.key.public_id(), "velid/rpc/1", path, wire.now()).value();
  wire.run(*client);
  ASSERT_EQ(wire.client_failed(), 0) << ngtcp2_strerror(wire.client_failed()) << " " << client->refusal();
  ASSERT_EQ(wire.server_failed(), 0) << ngtcp2_strerror(wire.server_failed());
  ASSERT_TRUE(client->handshake_completed());
  ASSERT_NE(wire.server(), nullptr);
  ASSERT_TRUE(wire.server()->handshake_completed());
  EXPECT_EQ(client->peer_id(), acceptor.key.public_id());
  EXPECT_EQ(wire.server()->peer_id(), dialler.key.public_id());
  EXPECT_EQ(client->alpn(), "velid/rpc/1");
  EXPECT_EQ(wire.server()->alpn(), "velid/rpc/1");
}

// Neither side completes, so no stream could ever open.
TEST(PeerConn, AHandshakeThatFailsCompletesOnNeitherSide) {
  Side dialler, acceptor, someone_else;
  const struct {
    const char* what;
    EndpointId dialled;
    const char* alpn;
  } cases[] = {
      {"another key than the acceptor's", someone_else.key.public_id(), "velid/rpc/1"},
      {"an ALPN the acceptor does not offer", acceptor.key.public_id(), "velid/blobs/1"},
  };
  for (const auto& c : cases) {
    // Each case needs its own wire, because a wire keeps its server connection and error codes
    // from one run to the next.
    Wire wire(acceptor, {"velid/rpc/1"});
    const auto path = wire.client_path();
    auto client = PeerConn::dial(*dialler.identity, c.dialled, c.alpn, path, wire.now()).value();
    wire.run(*client);
    // Either side may be the one that notices the mismatch, so an error from one of them is
    // enough.
    EXPECT_TRUE(wire.client_failed() != 0 || wire.server_failed() != 0) << c.what;
    EXPECT_FALSE(client->handshake_completed()) << c.what;
    if (wire.server() != nullptr) EXPECT_FALSE(wire.server()->handshake_completed()) << c.what;
  }
}

TEST(PeerConn, RefusesAnEmptyOrOverlongAlpn) {
  Side dialler, acceptor;
  Wire wire(acceptor, {"x"});
  const auto path = wire.client_path();
  // TLS stores an ALPN's length in one byte and allows no empty name, so 1 to 255 bytes fit; 0 and
  // 256 are the nearest lengths outside. The wire only lends its path and clock here, as dial()
  // fails before any packet exists.
  for (const std::string& alpn : {std::string(), std::string(256, 'a')}) {
    const auto r = PeerConn::dial(*dialler.identity, acceptor.key.public_id(), alpn, path, wire.now());
    ASSERT_FALSE(r) << alpn.size();
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_argument);
  }
}

}  // namespace
}  // namespace platform::p2p::internal
