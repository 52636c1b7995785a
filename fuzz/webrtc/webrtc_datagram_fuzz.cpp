// Datagrams as a hostile peer sends them to an ICE component: the STUN
// framing check, the DTLS record framing check, and a DTLS server session in
// mid-handshake. A framing check that accepts must account for every byte;
// the session must answer every datagram without crashing, and refuse
// exactly the datagrams the record check refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/webrtc/dtls_record.h"
#include "platform/webrtc/dtls_session.h"
#include "platform/webrtc/stun.h"

using namespace platform::webrtc;

namespace {

std::optional<DtlsSession>& session() {
  static std::shared_ptr<const DtlsCertificate> cert = *DtlsCertificate::generate();
  static std::optional<DtlsSession> s;
  if (!s || s->state() != DtlsState::handshaking) {
    s.emplace(*DtlsSession::create({.role = DtlsRole::server, .certificate = cert}));
    (void)s->start();
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::crypto::ByteView d(data, size);

  if (auto m = parse_stun(d)) {
    std::size_t covered = 20;
    for (const StunAttribute& a : m->attributes) {
      if (a.value.data() < data || a.value.data() + a.value.size() > data + size) std::abort();
      covered += 4 + ((a.value.size() + 3) & ~std::size_t{3});
    }
    if (covered != size) std::abort();
  }

  auto records = parse_dtls_records(d);
  if (records) {
    std::size_t at = 0;
    for (const DtlsRecordHeader& r : *records) {
      if (r.offset != at || r.length == 0 || r.length > kDtlsMaxRecordBody) std::abort();
      at += kDtlsRecordHeaderSize + r.length;
    }
    if (at != size) std::abort();
  }

  auto& s = session();
  auto r = s->handle_datagram(d);
  if (!records && (r || r.error().code != ErrorCode::invalid_input)) std::abort();
  (void)s->take_outgoing();
  return 0;
}
