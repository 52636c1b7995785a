#include "host/carriers/carrier_web_wt/wt_session.h"

namespace tavric_host::carrier_web_wt {

namespace rt = platform::runtime;
namespace quic = platform::quic;

namespace {

// Each wait below holds its own copy of the handle, so it stays valid if the
// port is dropped while the wait is suspended.
class RealSendStream final : public WtSendStream {
 public:
  explicit RealSendStream(quic::SendStream s) : s_(std::move(s)) {}
  rt::Task<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes) override {
    auto r = co_await s_.write(bytes);
    if (!r) co_return std::unexpected(r.error().text);
    co_return std::expected<void, std::string>{};
  }
  rt::Task<std::expected<void, std::string>> flush() override {
    auto r = co_await s_.flush();
    if (!r) co_return std::unexpected(r.error().text);
    co_return std::expected<void, std::string>{};
  }
  std::expected<void, std::string> finish() override {
    auto r = s_.finish();
    if (!r) return std::unexpected(r.error().text);
    return {};
  }
  void reset(std::uint64_t code) override { s_.reset(code); }
  bool set_priority(std::int32_t priority) override { return s_.set_priority(priority).has_value(); }
  std::optional<std::int32_t> priority() const override { return s_.priority(); }
  rt::Task<bool> wait_acknowledged() override {
    return [](quic::SendStream s) -> rt::Task<bool> {
      co_return (co_await s.wait_acknowledged()) == quic::Acknowledgement::acknowledged;
    }(s_);
  }
  std::int64_t id() const override { return s_.id(); }

 private:
  quic::SendStream s_;
};

class RealRecvStream final : public WtRecvStream {
 public:
  explicit RealRecvStream(quic::RecvStream s) : s_(std::move(s)) {}
  rt::Task<std::expected<std::optional<std::string>, std::string>> read() override {
    auto r = co_await s_.read();
    if (!r) co_return std::unexpected(r.error().text);
    co_return std::move(*r);
  }

 private:
  quic::RecvStream s_;
};

class RealSession final : public WtSession {
 public:
  explicit RealSession(quic::Session s) : s_(std::move(s)) {}
  rt::Task<BiAccepted> accept_bi() override {
    quic::Session s = s_;
    quic::Session::Accepted a = co_await s.accept_bi();
    if (std::holds_alternative<quic::Session::Ended>(a)) co_return BiEnded{};
    if (std::holds_alternative<quic::Session::NestedRequest>(a)) co_return BiNestedRequest{};
    if (auto* e = std::get_if<quic::Error>(&a)) co_return BiError{"Error { text: \"" + e->text + "\" }"};
    auto& bi = std::get<quic::Session::BiStream>(a);
    co_return BiStreams{std::make_shared<RealSendStream>(bi.send), std::make_shared<RealRecvStream>(bi.recv)};
  }
  rt::Task<std::expected<std::shared_ptr<WtSendStream>, std::string>> open_uni() override {
    quic::Session s = s_;
    auto r = co_await s.open_uni();
    if (!r) co_return std::unexpected("Error { text: \"" + r.error().text + "\" }");
    co_return std::make_shared<RealSendStream>(std::move(*r));
  }
  bool send_datagram(std::span<const std::uint8_t> payload) override { return s_.send_datagram(payload).has_value(); }
  rt::Task<std::optional<std::string>> receive_datagram() override {
    quic::Session s = s_;
    co_return co_await s.receive_datagram();
  }
  std::string debug_id() const override { return s_.debug_id(); }
  void close(std::uint32_t code, std::string_view reason) override { s_.close(code, reason); }
  bool ended() const override { return s_.ended(); }

 private:
  quic::Session s_;
};

}  // namespace

std::shared_ptr<WtSession> wt_session(quic::Session session) {
  return std::make_shared<RealSession>(std::move(session));
}

std::string refusal_reason(std::string_view text) {
  if (text.size() <= kCloseReasonMax) return std::string(text);
  std::size_t end = kCloseReasonMax;
  // Back over continuation bytes to the start of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace tavric_host::carrier_web_wt
