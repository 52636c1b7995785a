/*
 * Checks request values, describes the service contract and carries each incoming call from raw
 * bytes to a reply. Dispatch picks a request type, a reply type and two serialiser positions by
 * method name, and serve then decodes, runs the operation, encodes and answers. Each path through
 * serve ends by handing the call to either finish or respond, once. The serialisers are shared by
 * the whole process, while each server holds its own contract. The value checks sit outside this
 * path: serve does not run them, so a request that decodes reaches the implementation unchecked.
 */
#include "tavric-saas-rpc/connect.h"

#include <utility>

#include "platform/crypto/base64.h"
#include "platform/serial/message.h"
#include "velid/rpc/status.h"

namespace tavric_saas_rpc {
namespace {

namespace serial = platform::serial;
using velid::error::Error;
using velid::rpc::server::Call;
using velid_transport_core::envelope::RpcStatus;

// Used both for refused values and for requests that cannot be decoded; the "request decode: "
// prefix tells the two apart.
constexpr std::int32_t kInvalidArgument = 3;
constexpr std::int32_t kUnimplemented = 12;
constexpr std::int32_t kInternal = 13;

Error invalid(std::string message) { return Error::rpc(kInvalidArgument, std::move(message)); }

// An engaged result means refusal, here and in the other checks. The mode is unsigned, so only 0
// and 1 pass.
std::optional<Error> check_mode(std::uint32_t mode) {
  if (mode > 1) return invalid("unknown requested_mode " + std::to_string(mode));
  return std::nullopt;
}

// The limit is inclusive: 512 bytes pass and 513 are refused. The message carries the field's name
// and the limit but not the value, so request contents stay out of the error.
std::optional<Error> check_text(std::string_view name, std::string_view value) {
  if (value.empty()) return invalid(std::string(name) + " must not be empty");
  if (value.size() > kMaxTextBytes) {
    return invalid(std::string(name) + " exceeds " + std::to_string(kMaxTextBytes) + " bytes");
  }
  return std::nullopt;
}

// The first failure among the named texts, in order.
std::optional<Error> check_texts(std::initializer_list<std::pair<std::string_view, const std::string*>> texts) {
  // The pairs hold pointers into the request, which must outlive this call. Their order decides
  // which failure is reported when several fields are bad.
  for (const auto& [name, value] : texts) {
    if (auto e = check_text(name, *value)) return e;
  }
  return std::nullopt;
}

// The length is tested before decoding, which bounds the decoder's work. Empty text needs no test
// of its own, because it cannot yield 32 bytes.
std::optional<Error> check_thumbprint(std::string_view thumbprint) {
  if (thumbprint.size() > kMaxTextBytes) {
    return invalid("pop_key_thumbprint exceeds " + std::to_string(kMaxTextBytes) + " bytes");
  }
  auto digest = platform::crypto::base64url_decode(thumbprint);
  if (!digest) return invalid("pop_key_thumbprint is not valid base64url");
  // The rule is on decoded bytes, not characters: 32 bytes take 43 base64url characters without
  // padding. A 31-byte digest is refused with "got 31".
  if (digest->size() != kThumbprintBytes) {
    return invalid("pop_key_thumbprint must decode to exactly " + std::to_string(kThumbprintBytes) + " bytes, got " +
                   std::to_string(digest->size()));
  }
  return std::nullopt;
}

// Dispatch refers to these entries by literal position, so a new type goes at the end; inserting
// one earlier would shift the numbers there.
std::shared_ptr<const ConnectSerializers> build_connect_serializers() {
  return std::make_shared<const ConnectSerializers>(ConnectSerializers{{
      payload::registry_of<BeginIdentityReq>(),
      payload::registry_of<BeginIdentityResp>(),
      payload::registry_of<EstablishIdentityReq>(),
      payload::registry_of<EstablishIdentityResp>(),
      payload::registry_of<AuthorizeAndMintReq>(),
      payload::registry_of<ConnCapability>(),
      payload::registry_of<MintConnectReq>(),
  }});
}

// Writes two lowercase digits per byte, high half first, so the byte 0x3c becomes "3c" and leading
// zeros are kept.
std::string hex_of(const velid::rpc::contract::TypeHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(hash.size() * 2);
  for (const auto b : hash) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Request and reply types enter the contract as the hex of their type hashes, so a change to
// either hash changes the contract as well.
template <class Req, class Resp>
velid_transport_core::contract::MethodDef method(std::string name) {
  velid_transport_core::contract::MethodDef def;
  def.name = std::move(name);
  def.request_type = hex_of(Req::velid_type_hash());
  def.response_type = hex_of(Resp::velid_type_hash());
  return def;  // unary, not idempotent, no time-out, no capability requirement
}

RpcStatus status(std::int32_t code, std::string message) {
  RpcStatus s;
  s.code = code;
  s.message = std::move(message);
  return s;
}

}  // namespace

// The mode comes first, so a request with mode 2 and an empty edge_session_id is refused for its
// mode.
std::optional<Error> check_request(const BeginIdentityReq& req) {
  if (auto e = check_mode(req.requested_mode)) return e;
  if (auto e = check_text("edge_session_id", req.edge_session_id)) return e;
  return check_thumbprint(req.pop_key_thumbprint);
}

std::optional<Error> check_request(const EstablishIdentityReq& req) {
  if (auto e = check_texts({{"txn_id", &req.txn_id}, {"provider_label", &req.provider_label}})) return e;
  // Checked apart from the other texts because its limit is 16384 bytes rather than 512.
  if (req.id_token.empty()) return invalid("id_token must not be empty");
  if (req.id_token.size() > kMaxIdTokenBytes) {
    return invalid("id_token exceeds " + std::to_string(kMaxIdTokenBytes) + " bytes");
  }
  return std::nullopt;
}

std::optional<Error> check_request(const AuthorizeAndMintReq& req) {
  if (auto e = check_mode(req.requested_mode)) return e;
  return check_texts({{"txn_id", &req.txn_id},
                      {"edge_session_id", &req.edge_session_id},
                      {"provider", &req.provider},
                      {"subject", &req.subject}});
}

std::optional<Error> check_request(const MintConnectReq& req) {
  if (auto e = check_mode(req.requested_mode)) return e;
  // The field's own bytes are counted, with no decoding, so a 32-digit hex form of a 16-byte id is
  // refused. An empty id is reported as "got 0".
  if (req.grant_id.size() != kGrantIdBytes) {
    return invalid("grant_id must be exactly " + std::to_string(kGrantIdBytes) + " bytes, got " +
                   std::to_string(req.grant_id.size()));
  }
  return check_texts(
      {{"edge_session_id", &req.edge_session_id}, {"provider", &req.provider}, {"subject", &req.subject}});
}

std::shared_ptr<const ConnectSerializers> connect_serializers() {
  // Initialised once under the language's guard; a concurrent first caller waits.
  static const std::shared_ptr<const ConnectSerializers> kList = build_connect_serializers();
  return kList;
}

velid::rpc::contract::ContractArtifacts connect_contract() {
  velid::rpc::contract::ContractArtifacts out;
  out.contract.name = std::string(kConnectService);
  out.contract.version = 1;
  out.contract.serialization_modes = {"xlang"};
  // Names and type pairs here must agree with the branches in dispatch and the list in methods();
  // nothing ties the three together at compile time.
  out.contract.methods = {
      method<BeginIdentityReq, BeginIdentityResp>("begin_identity"),
      method<EstablishIdentityReq, EstablishIdentityResp>("establish_identity"),
      method<AuthorizeAndMintReq, ConnCapability>("authorize_and_mint"),
      method<MintConnectReq, ConnCapability>("mint_connect"),
  };
  // Every type named in the method list above is collected here too, so a method with a new type
  // needs a change in both places.
  velid::rpc::contract::TypeDefSet types;
  BeginIdentityReq::collect_type_defs(types);
  BeginIdentityResp::collect_type_defs(types);
  EstablishIdentityReq::collect_type_defs(types);
  EstablishIdentityResp::collect_type_defs(types);
  AuthorizeAndMintReq::collect_type_defs(types);
  ConnCapability::collect_type_defs(types);
  MintConnectReq::collect_type_defs(types);
  ConnCapability::collect_type_defs(types);  // mint_connect's reply: already there
  out.types = std::move(types).into_defs();
  return out;
}

// The serialisers are the process-wide instance, but the contract is built anew for each server
// and kept as a member, because contract_artifacts() hands out a pointer to it.
TavricConnectServer::TavricConnectServer(std::shared_ptr<TavricConnect> impl)
    : impl_(std::move(impl)), serializers_(connect_serializers()), artifacts_(connect_contract()) {}

std::vector<std::string> TavricConnectServer::methods() const {
  return {"begin_identity", "establish_identity", "authorize_and_mint", "mint_connect"};
}

// The call and op are taken by value, so they live in this coroutine's frame across each
// suspension. The two positions must match Req and Resp; the compiler cannot check that.
template <class Req, class Resp, class Op>
platform::runtime::Task<void> TavricConnectServer::serve(Call call, std::size_t request_at, std::size_t reply_at,
                                                         Op op) {
  auto payload = co_await call.recv_request();
  // A missing payload is treated as zero bytes, which leaves the decoder to accept or refuse it.
  const std::vector<std::uint8_t> bytes = payload ? std::move(*payload) : std::vector<std::uint8_t>{};
  auto req = serial::decode<Req>(serializers_->at[request_at], bytes);
  if (!req) {
    auto refused = status(kInvalidArgument, "request decode: " + req.error().message);
    (void)co_await Call::finish(std::move(call), std::move(refused));
    co_return;
  }
  auto reply = co_await op(std::move(*req));
  if (!reply) {
    auto failed = velid::rpc::status::status_from_error(reply.error());
    (void)co_await Call::finish(std::move(call), std::move(failed));
    co_return;
  }
  // The operation has already succeeded by now, so a caller that receives 13 from here cannot
  // conclude that nothing was done.
  auto encoded = serial::encode(serializers_->at[reply_at], *reply);
  if (!encoded) {
    auto failed = status(kInternal, "response encode: " + encoded.error().message);
    (void)co_await Call::finish(std::move(call), std::move(failed));
    co_return;
  }
  RpcStatus ok;
  (void)co_await Call::respond(std::move(call), std::move(*encoded), std::move(ok));
}

platform::runtime::Task<void> TavricConnectServer::dispatch(std::string method, Call call) {
  // The call holds its own reference to the implementation.
  const std::shared_ptr<TavricConnect> held = impl_;
  // The lambdas below capture this reference. It stays valid because held lives in this
  // coroutine's frame until the awaited serve finishes.
  TavricConnect& impl = *held;
  if (method == "begin_identity") {
    co_await serve<BeginIdentityReq, BeginIdentityResp>(
        std::move(call), 0, 1, [&impl](BeginIdentityReq r) { return impl.begin_identity(std::move(r)); });
  } else if (method == "establish_identity") {
    co_await serve<EstablishIdentityReq, EstablishIdentityResp>(
        std::move(call), 2, 3, [&impl](EstablishIdentityReq r) { return impl.establish_identity(std::move(r)); });
  } else if (method == "authorize_and_mint") {
    co_await serve<AuthorizeAndMintReq, ConnCapability>(
        std::move(call), 4, 5, [&impl](AuthorizeAndMintReq r) { return impl.authorize_and_mint(std::move(r)); });
  } else if (method == "mint_connect") {
    // Position 5 is shared with authorize_and_mint, since both reply with ConnCapability; that is
    // why seven serialisers cover four methods.
    co_await serve<MintConnectReq, ConnCapability>(
        std::move(call), 6, 5, [&impl](MintConnectReq r) { return impl.mint_connect(std::move(r)); });
  } else {
    // The name can be moved into the message because all comparisons are done.
    auto unknown = status(kUnimplemented, std::move(method));
    (void)co_await Call::finish(std::move(call), std::move(unknown));
  }
}

}  // namespace tavric_saas_rpc
