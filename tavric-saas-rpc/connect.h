// The connect service "TavricConnect" that the host serves to the edge: the
// value checks every request passes first, the implementation interface, and
// the server wrapper that decodes each call, hands it to the implementation
// and answers with exact statuses.
//
//   auto server = std::make_shared<TavricConnectServer>(std::make_shared<MyConnect>());
//   builder.service(server);   // "TavricConnect" v1, four unary methods
//
// Statuses of the wrapper itself: 12 with the received name for an unknown
// method, 3 "request decode: ..." for a request it cannot read (the
// implementation is not called), 13 "response encode: ..."; an
// implementation's status passes through with its code, message and details.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/serial/serial.h"
#include "tavric-saas-rpc/connect_messages.h"
#include "velid/error/error.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/server/service.h"

namespace tavric_saas_rpc {

inline constexpr std::string_view kConnectService = "TavricConnect";
inline constexpr std::size_t kMaxTextBytes = 512;
inline constexpr std::size_t kMaxIdTokenBytes = 16384;
inline constexpr std::size_t kThumbprintBytes = 32;
inline constexpr std::size_t kGrantIdBytes = 16;

// The first step of each method: nothing when the values are acceptable,
// else status 3 with the first failure's text ("unknown requested_mode 2",
// "subject exceeds 512 bytes", ...). Text limits count UTF-8 bytes.
std::optional<velid::error::Error> check_request(const BeginIdentityReq& req);
std::optional<velid::error::Error> check_request(const EstablishIdentityReq& req);
std::optional<velid::error::Error> check_request(const AuthorizeAndMintReq& req);
std::optional<velid::error::Error> check_request(const MintConnectReq& req);

// What the host does with each call; every operation takes the decoded request.
class TavricConnect {
 public:
  template <class T>
  using Reply = platform::runtime::Task<std::expected<T, velid::error::Error>>;

  virtual ~TavricConnect() = default;
  virtual Reply<BeginIdentityResp> begin_identity(BeginIdentityReq req) = 0;
  virtual Reply<EstablishIdentityResp> establish_identity(EstablishIdentityReq req) = 0;
  virtual Reply<ConnCapability> authorize_and_mint(AuthorizeAndMintReq req) = 0;
  virtual Reply<ConnCapability> mint_connect(MintConnectReq req) = 0;
};

// One serialiser instance per payload type, each from a registry holding that
// type alone: 0 BeginIdentityReq, 1 BeginIdentityResp, 2 EstablishIdentityReq,
// 3 EstablishIdentityResp, 4 AuthorizeAndMintReq, 5 ConnCapability,
// 6 MintConnectReq. Built once per process and shared read-only.
struct ConnectSerializers {
  std::array<platform::serial::Registry, 7> at;
};
std::shared_ptr<const ConnectSerializers> connect_serializers();

// The service's contract: four unary methods, seven type definitions.
velid::rpc::contract::ContractArtifacts connect_contract();

class TavricConnectServer final : public velid::rpc::server::ServiceDispatch {
 public:
  explicit TavricConnectServer(std::shared_ptr<TavricConnect> impl);

  std::string name() const override { return std::string(kConnectService); }
  std::int32_t version() const override { return 1; }
  std::vector<std::string> methods() const override;
  const velid::rpc::contract::ContractArtifacts* contract_artifacts() const override { return &artifacts_; }
  platform::runtime::Task<void> dispatch(std::string method, velid::rpc::server::Call call) override;

 private:
  template <class Req, class Resp, class Op>
  platform::runtime::Task<void> serve(velid::rpc::server::Call call, std::size_t request_at, std::size_t reply_at,
                                      Op op);

  std::shared_ptr<TavricConnect> impl_;
  std::shared_ptr<const ConnectSerializers> serializers_;
  velid::rpc::contract::ContractArtifacts artifacts_;
};

}  // namespace tavric_saas_rpc
