// HTTP/3 over the peer-to-peer endpoint's connection layer, against peers
// that speak only X.509 and "h3" (ngtcp2's gtlsserver and gtlsclient): the
// endpoint binds with a test X.509 identity, and requests and answers are
// framed with platform/quic's HTTP/3 frames and QPACK (static table only).
//
//   p2p_h3_interop fetch ADDR PATH OUT TRUST   GET PATH from the HTTP/3 server at ADDR
//                                              ("127.0.0.1:port"; its chain must verify
//                                              against the PEM file TRUST), the body to
//                                              the file OUT; prints {"ok":..,"status":..,"bytes":..}
//   p2p_h3_interop serve CERT KEY FILE         listens for "h3" on 127.0.0.1, prints
//                                              {"port":..} and answers every GET with the
//                                              bytes of FILE until stdin closes
//
// Exit status 0 only when the fetch got a 200 and its whole body.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/internal/core.h"
#include "platform/quic/h3_frame.h"
#include "platform/quic/qpack.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace p2p = platform::p2p;
namespace h3 = platform::quic::h3;
namespace qpack = platform::quic::qpack;
namespace rt = platform::runtime;
using rt::Task;

namespace {

constexpr const char* kAlpn = "h3";
constexpr std::size_t kChunk = std::size_t{256} * 1024;
// A field section larger than this ends the exchange (ours are tiny).
constexpr std::size_t kMaxHeaders = std::size_t{64} * 1024;

// Read in one call: byte by byte, the 64 MiB body held up the serving
// endpoint's start for seconds in the sanitizer build.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string content(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(content.data(), size)) return std::nullopt;
  return content;
}

// A control stream, opened once per connection: its type, then SETTINGS
// announcing no dynamic QPACK table. HTTP/3 keeps it open for the
// connection's life, and the endpoint finishes a send half whose last
// handle goes, so the caller holds the returned handle until the
// connection ends (a finished control stream is a connection error to the
// peer). No QPACK encoder or decoder stream is opened: with no dynamic
// table there is nothing to send on them.
Task<std::optional<p2p::SendStream>> open_control_stream(p2p::Connection conn) {
  auto control = co_await conn.open_uni();
  if (!control) co_return std::nullopt;
  std::string out;
  h3::append_varint(out, h3::stream_type::control);
  h3::Settings settings;
  settings.entries = {{h3::setting::qpack_max_table_capacity, 0}, {h3::setting::qpack_blocked_streams, 0}};
  h3::append_settings_frame(out, settings);
  if (!co_await control->write_all(out)) co_return std::nullopt;
  co_return std::move(*control);
}

// The peer's one-way streams (its control and QPACK streams) are read to
// their end, which for those comes only with the connection's: each keeps
// its handle while it reads, so none is stopped early. With no dynamic
// table on either side they carry nothing this program acts on.
Task<void> drain_peer_streams(p2p::Connection conn) {
  for (;;) {
    auto uni = co_await conn.accept_uni();
    if (!uni) co_return;
    (void)rt::spawn([](p2p::RecvStream s) -> Task<void> {
      for (;;) {
        auto chunk = co_await s.read_chunk(kChunk);
        if (!chunk || !*chunk) co_return;
      }
    }(*uni));
  }
}

// The frames of one request stream, read as they come: the first HEADERS
// section whole, DATA payloads handed on in pieces, other frames skipped.
class FrameReader {
 public:
  explicit FrameReader(p2p::RecvStream s) : s_(std::move(s)) {}

  // The next field section, or none at the end of the stream or on error
  // (`failed` says which). DATA before it is an error.
  Task<std::optional<qpack::Fields>> headers() {
    for (;;) {
      if (auto h = h3::read_frame_header(h3::bytes_of(buf_))) {
        if (h->type == h3::frame_type::headers) {
          if (h->length > kMaxHeaders) co_return fail();
          if (buf_.size() >= h->header_size + h->length) {
            auto fields = qpack::decode(
                std::span(reinterpret_cast<const std::uint8_t*>(buf_.data()) + h->header_size, h->length), kMaxHeaders);
            buf_.erase(0, h->header_size + h->length);
            if (!fields) co_return fail();
            co_return std::move(*fields);
          }
        } else if (h->type == h3::frame_type::data) {
          co_return fail();
        } else if (buf_.size() >= h->header_size + h->length) {
          buf_.erase(0, h->header_size + h->length);  // a frame this exchange has no use for
          continue;
        }
      }
      if (!co_await more()) co_return std::nullopt;
    }
  }

  // The next piece of body, empty at the end of the stream; none on error.
  Task<std::optional<std::string>> body() {
    for (;;) {
      if (data_left_ > 0 && !buf_.empty()) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, buf_.size()));
        std::string piece = buf_.substr(0, take);
        buf_.erase(0, take);
        data_left_ -= take;
        co_return piece;
      }
      if (data_left_ == 0) {
        if (auto h = h3::read_frame_header(h3::bytes_of(buf_))) {
          if (h->type == h3::frame_type::data) {
            buf_.erase(0, h->header_size);
            data_left_ = h->length;
            continue;
          }
          if (buf_.size() >= h->header_size + h->length) {
            buf_.erase(0, h->header_size + h->length);  // trailers or a reserved frame
            continue;
          }
        }
      }
      if (!co_await more()) {
        if (failed_ || data_left_ > 0 || !buf_.empty()) co_return std::nullopt;
        co_return std::string();
      }
    }
  }

  bool failed() const { return failed_; }

 private:
  std::nullopt_t fail() {
    failed_ = true;
    return std::nullopt;
  }
  Task<bool> more() {
    if (ended_) co_return false;
    auto chunk = co_await s_.read_chunk(kChunk);
    if (!chunk) {
      failed_ = true;
      co_return false;
    }
    if (!*chunk) {
      ended_ = true;
      co_return false;
    }
    buf_ += **chunk;
    co_return true;
  }

  p2p::RecvStream s_;
  std::string buf_;
  std::uint64_t data_left_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

std::optional<std::string> field(const qpack::Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

p2p::Result<std::shared_ptr<p2p::Endpoint>> bind_x509(const std::string& cert, const std::string& key,
                                                      const std::string& trust, std::vector<std::string> alpns) {
  auto secret = p2p::SecretKey::generate();
  if (!secret) return std::unexpected(secret.error());
  auto identity = p2p::internal::TlsIdentity::create_x509_for_tests(cert, key, trust, *secret);
  if (!identity) return std::unexpected(identity.error());
  p2p::Builder b;
  b.secret_key(*secret).alpns(std::move(alpns)).bind_addr_v4("127.0.0.1:0");
  return p2p::internal::BuilderAccess::bind_with_identity(b, std::move(*identity));
}

Task<int> fetch(std::string addr, std::string path, std::string out_path, std::string trust_path) {
  auto trust = slurp(trust_path);
  if (!trust) {
    std::cerr << "cannot read " << trust_path << "\n";
    co_return 2;
  }
  // The client presents no certificate of its own.
  auto ep = bind_x509("", "", *trust, {});
  if (!ep) {
    std::cerr << ep.error().message << "\n";
    co_return 1;
  }
  auto endpoint = *ep;
  // The address book is keyed by id: the server goes in under a name of
  // our own (its X.509 chain is what the handshake checks).
  const p2p::EndpointId name = p2p::SecretKey::generate().value().public_id();
  if (auto added = endpoint->add_address(name, addr); !added) {
    std::cerr << added.error().message << "\n";
    co_return 2;
  }
  auto connecting = endpoint->connect(name, kAlpn);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    std::cerr << conn.error().message << "\n";
    co_return 1;
  }
  (void)rt::spawn(drain_peer_streams(*conn));
  // Held until the connection is closed below.
  auto control = co_await open_control_stream(*conn);
  if (!control) co_return 1;
  auto st = co_await conn->open_bi();
  if (!st) co_return 1;
  std::string request;
  h3::append_frame(request, h3::frame_type::headers,
                   qpack::encode({{":method", "GET"}, {":scheme", "https"}, {":authority", addr}, {":path", path}}));
  if (!co_await st->send.write_all(request) || !st->send.finish()) co_return 1;

  FrameReader reader(st->recv);
  auto headers = co_await reader.headers();
  std::string status = headers ? field(*headers, ":status").value_or("") : "";
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr) co_return 2;
  std::uint64_t bytes = 0;
  bool whole = false;
  while (headers) {
    auto piece = co_await reader.body();
    if (!piece) break;
    if (piece->empty()) {
      whole = true;
      break;
    }
    bytes += piece->size();
    if (std::fwrite(piece->data(), 1, piece->size(), out) != piece->size()) break;
  }
  const bool written = std::fclose(out) == 0;
  const bool ok = status == "200" && whole && written;
  std::cout << R"({"ok":)" << (ok ? "true" : "false") << R"(,"status":")" << status << R"(","bytes":)" << bytes << "}"
            << std::endl;
  (void)conn->close(static_cast<std::uint64_t>(h3::ErrorCode::no_error), "");
  auto closing = endpoint->close();
  co_await std::move(closing);
  co_return ok ? 0 : 1;
}

Task<void> answer(p2p::BiStream st, std::shared_ptr<const std::string> body) {
  FrameReader reader(st.recv);
  auto headers = co_await reader.headers();
  if (!headers) {
    (void)st.send.reset(static_cast<std::uint32_t>(h3::ErrorCode::message_error));
    co_return;
  }
  // The request's own body (none for a GET) is read to its end.
  for (;;) {
    auto piece = co_await reader.body();
    if (!piece || piece->empty()) break;
  }
  const bool get = field(*headers, ":method") == std::optional<std::string>("GET");
  std::string head;
  h3::append_frame(
      head, h3::frame_type::headers,
      qpack::encode({{":status", get ? "200" : "405"}, {"content-length", std::to_string(get ? body->size() : 0)}}));
  if (get) {
    h3::append_varint(head, h3::frame_type::data);
    h3::append_varint(head, body->size());
  }
  if (!co_await st.send.write_all(head)) co_return;
  for (std::size_t at = 0; get && at < body->size(); at += kChunk) {
    const std::string_view piece = std::string_view(*body).substr(at, kChunk);
    if (!co_await st.send.write_all(piece)) co_return;
  }
  (void)st.send.finish();
}

Task<void> serve_connection(p2p::Connection conn, std::shared_ptr<const std::string> body) {
  (void)rt::spawn(drain_peer_streams(conn));
  // Held while requests are accepted, that is until the connection ends.
  auto control = co_await open_control_stream(conn);
  if (!control) co_return;
  for (;;) {
    auto st = co_await conn.accept_bi();
    if (!st) co_return;
    (void)rt::spawn(answer(*st, body));
  }
}

Task<int> serve(std::string cert_path, std::string key_path, std::string file) {
  auto cert = slurp(cert_path);
  auto key = slurp(key_path);
  auto content = slurp(file);
  if (!cert || !key || !content) {
    std::cerr << "cannot read the certificate, key or file\n";
    co_return 2;
  }
  auto ep = bind_x509(*cert, *key, *cert, {kAlpn});
  if (!ep) {
    std::cerr << ep.error().message << "\n";
    co_return 1;
  }
  auto endpoint = *ep;
  auto body = std::make_shared<const std::string>(std::move(*content));
  std::cout << R"({"port":)" << endpoint->local_port() << "}" << std::endl;
  auto accepting =
      rt::spawn([](std::shared_ptr<p2p::Endpoint> ep, std::shared_ptr<const std::string> body) -> Task<void> {
        for (;;) {
          auto conn = co_await ep->accept();
          if (!conn) co_return;
          (void)rt::spawn(serve_connection(*conn, body));
        }
      }(endpoint, body));
  auto waiting = rt::spawn_blocking([] {
    char c = 0;
    while (::read(0, &c, 1) > 0) {
    }
  });
  (void)co_await waiting;
  auto closing = endpoint->close();
  co_await std::move(closing);
  (void)co_await accepting;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  if (args.size() == 5 && args[0] == "fetch") return runtime.block_on(fetch(args[1], args[2], args[3], args[4]));
  if (args.size() == 4 && args[0] == "serve") return runtime.block_on(serve(args[1], args[2], args[3]));
  std::cerr << "usage: p2p_h3_interop fetch ADDR PATH OUT TRUST | serve CERT KEY FILE\n";
  return 2;
}
