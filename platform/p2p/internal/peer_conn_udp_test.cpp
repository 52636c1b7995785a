// Two peer connections over real loopback sockets, moved by the QUIC
// transport layer the HTTP/3 server runs on: the dialler's socket sends
// and reads through transport::UdpSocket, and the acceptor routes each
// datagram to its connection by connection id (transport::CidTable),
// making the connection from the first Initial.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/p2p/internal/peer_conn.h"
#include "platform/quic/transport/cid_table.h"
#include "platform/quic/transport/udp_socket.h"

namespace platform::p2p::internal {
namespace {

namespace transport = quic::transport;

// A bound loopback socket and its address. The port is left at zero so that the kernel picks a
// free one, and getsockname() reads the choice back into `addr` for the paths and for the other
// end's sends. It cannot be copied, since the destructor closes the descriptor.
struct UdpEnd {
  transport::UdpSocket sock;
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;

  UdpEnd() {
    // Non-blocking, because one thread drives both ends: a read that waited on an empty socket
    // would stop the side that has to fill it.
    sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&addr), &addr_len);
    sock.gso = transport::gso_available(sock.fd);
  }
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;
  ~UdpEnd() { ::close(sock.fd); }
};

// The path holds pointers to both addresses, not copies, so `local` and `remote` must stay alive
// and in place while it is in use.
ngtcp2_path path_between(UdpEnd& local, sockaddr_storage& remote, socklen_t remote_len) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local.addr);
  p.local.addrlen = local.addr_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  p.remote.addrlen = remote_len;
  return p;
}

// What the acceptor knows of one connection: the table's entry.
struct Accepted {
  std::vector<std::string> cids;  // registered in the table
  // The source of the datagram that made the connection. Replies go here, and the paths given to
  // ngtcp2 point at it, so it lives in the shared entry rather than on the callback's stack.
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::unique_ptr<PeerConn> conn;
  // The first non-zero result of read(); from then on the connection is neither read into nor
  // flushed.
  int failed = 0;
};

struct Acceptor {
  UdpEnd end;
  std::shared_ptr<TlsIdentity> identity;
  std::vector<std::string> alpns{"velid/rpc/1"};
  transport::CidTable<Accepted> table;
  std::vector<std::shared_ptr<Accepted>> conns;
  // The callback receives no time of its own, so the test copies its clock here before each round
  // of reads.
  ngtcp2_tstamp now = 0;
  // Set when accept() fails inside the callback, where an ASSERT could not end the test; the test
  // body checks it after each receive.
  bool test_failed = false;

  static void on_datagram(void* ctx, const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                          socklen_t fromlen) {
    auto& self = *static_cast<Acceptor*>(ctx);
    ngtcp2_version_cid vc{};
    // A short-header packet does not state the length of its destination id, so the caller has to
    // supply it, here 18; a long header carries its own. With another length the lookup below
    // would use the wrong bytes. A datagram that does not decode is dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, 18) != 0) return;
    auto c = self.table.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (!c) {
      ngtcp2_pkt_hd hd{};
      // An unknown id may start a connection only if ngtcp2 accepts the packet as a client's first
      // one; other strays are dropped without making an entry.
      if (ngtcp2_accept(&hd, data, len) != 0) return;
      c = std::make_shared<Accepted>();
      // The address is filled in before accept(), because the path passed there points into this
      // entry.
      c->remote = from;
      c->remote_len = fromlen;
      auto conn =
          PeerConn::accept(*self.identity, self.alpns, hd, path_between(self.end, c->remote, c->remote_len), self.now);
      if (!conn) {
        self.test_failed = true;
        return;
      }
      c->conn = std::move(*conn);
      // The id the client made up for its first packet. It may send more packets with that id
      // before it hears from the acceptor, and they must reach this same connection.
      self.table.add(c, hd.dcid.data, hd.dcid.datalen);
      std::array<ngtcp2_cid, 8> scids{};
      // The acceptor's own ids, which the dialler uses as destination once it has a reply. Without
      // them its later packets would match no entry.
      const std::size_t n = ngtcp2_conn_get_scid(c->conn->conn(), scids.data());
      for (std::size_t i = 0; i < n && i < scids.size(); ++i) self.table.add(c, scids[i].data, scids[i].datalen);
      self.conns.push_back(c);
    }
    if (c->failed == 0) {
      // A new connection reads the very datagram that created it here, since accept() saw only the
      // parsed header.
      c->failed = c->conn->read(path_between(self.end, c->remote, c->remote_len), data, len, self.now);
    }
  }
};

// Writes what `conn` has to `to` through the transport's socket.
void flush(PeerConn& conn, transport::UdpSocket& sock, sockaddr_storage& to, socklen_t to_len, ngtcp2_tstamp now) {
  for (;;) {
    std::array<std::uint8_t, 1500> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n = conn.write(ps, buf.data(), buf.size(), now);
    if (n <= 0) return;
    // A failed send is recorded and leaves this function only; the test body carries on.
    ASSERT_TRUE(transport::send_packet(sock, {to, to_len}, buf.data(), static_cast<std::size_t>(n)));
  }
}

TEST(PeerConnOverUdp, TheTransportCarriesADialByKeyToTheAcceptorsTable) {
  const auto dialler_key = SecretKey::generate().value();
  const auto acceptor_key = SecretKey::generate().value();
  const auto dialler_identity = TlsIdentity::create(dialler_key).value();
  Acceptor acceptor;
  acceptor.identity = TlsIdentity::create(acceptor_key).value();
  UdpEnd dialler;
  ngtcp2_tstamp now = 1'000'000'000;
  acceptor.now = now;

  auto client = PeerConn::dial(*dialler_identity, acceptor_key.public_id(), "velid/rpc/1",
                               path_between(dialler, acceptor.end.addr, acceptor.end.addr_len), now)
                    .value();
  std::mutex mu;  // the endpoint's lock, which the reads let go of
  std::vector<std::uint8_t> rx_acceptor, rx_dialler;
  int client_failed = 0;
  // At most 50 rounds of 5 ms. Each round goes dialler to acceptor, then acceptor to dialler, so a
  // flight and its answer fit in one round.
  for (int round = 0; round < 50 && client_failed == 0; ++round) {
    flush(*client, dialler.sock, acceptor.end.addr, acceptor.end.addr_len, now);
    {
      std::unique_lock lock(mu);
      // Loopback delivers within the send call: the datagrams are there.
      transport::receive_datagrams(acceptor.end.sock, rx_acceptor, lock, Acceptor::on_datagram, &acceptor);
    }
    ASSERT_FALSE(acceptor.test_failed);
    for (auto& c : acceptor.conns) {
      if (c->failed == 0) flush(*c->conn, acceptor.end.sock, c->remote, c->remote_len, now);
    }
    // The callback below captures nothing, so all it needs travels through this struct's address.
    struct Client {
      PeerConn* conn;
      UdpEnd* end;
      sockaddr_storage* remote;
      socklen_t remote_len;
      ngtcp2_tstamp now;
      int* failed;
    } ctx{client.get(), &dialler, &acceptor.end.addr, acceptor.end.addr_len, now, &client_failed};
    {
      std::unique_lock lock(mu);
      transport::receive_datagrams(
          dialler.sock, rx_dialler, lock,
          [](void* p, const std::uint8_t* data, std::size_t len, const sockaddr_storage&, socklen_t) {
            auto& c = *static_cast<Client*>(p);
            if (*c.failed == 0)
              *c.failed = c.conn->read(path_between(*c.end, *c.remote, c.remote_len), data, len, c.now);
          },
          &ctx);
    }
    // The count is tested before the first element is touched, as the list is empty until an
    // Initial has arrived.
    if (client->handshake_completed() && acceptor.conns.size() == 1 && acceptor.conns[0]->conn->handshake_completed())
      break;
    now += 5 * NGTCP2_MILLISECONDS;
    acceptor.now = now;
  }
  ASSERT_EQ(client_failed, 0) << ngtcp2_strerror(client_failed);
  // Exactly one entry shows that the dialler's later packets were routed to the first connection
  // and did not make a second.
  ASSERT_EQ(acceptor.conns.size(), 1u);
  const auto& accepted = *acceptor.conns[0];
  ASSERT_EQ(accepted.failed, 0) << ngtcp2_strerror(accepted.failed);
  ASSERT_TRUE(client->handshake_completed());
  ASSERT_TRUE(accepted.conn->handshake_completed());
  EXPECT_EQ(accepted.conn->peer_id(), dialler_key.public_id());
  EXPECT_EQ(client->peer_id(), acceptor_key.public_id());
}

}  // namespace
}  // namespace platform::p2p::internal
