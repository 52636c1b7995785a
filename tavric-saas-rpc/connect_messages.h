// The seven payload types of the connect service "TavricConnect", which the
// host serves to the edge: the identity transaction (begin, establish), the
// two minting requests and the connection capability both of them answer.
// Fields in declared (contract) order; on the wire they travel in the payload
// rules' wire order (booleans, 64-bit, 32-bit integers, then the rest by name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavric-saas-rpc/payload.h"

namespace tavric_saas_rpc {

// Opens the identity transaction. The checks run by connect_test.cpp accept requested_mode 0 and 1
// and refuse 2 before they look at the other fields. They take an edge_session_id of 1 to 512
// bytes and want pop_key_thumbprint as unpadded base64url text that decodes to exactly 32 bytes,
// which makes it 43 characters long.
struct BeginIdentityReq : payload::Payload<BeginIdentityReq, "tavricconnect", "BeginIdentityReq", 24> {
  std::string edge_session_id;
  std::string pop_key_thumbprint;
  std::uint32_t requested_mode = 0;

  // Pairs each wire name with a pointer to its member, so generic code can walk the struct without
  // knowing it. The names are plain strings the compiler does not compare with the members. A new
  // member must be added here too: the defaulted equality would compare it although this list does
  // not mention it.
  static constexpr auto fields() {
    return std::make_tuple(payload::field("edge_session_id", &BeginIdentityReq::edge_session_id),
                           payload::field("pop_key_thumbprint", &BeginIdentityReq::pop_key_thumbprint),
                           payload::field("requested_mode", &BeginIdentityReq::requested_mode));
  }
  // The defaulted comparison covers the Payload base and then each member in turn, so a new member
  // joins it without an edit. The tests rely on this to compare whole decoded records.
  bool operator==(const BeginIdentityReq&) const = default;
};

// Answers begin_identity. The edge carries txn_id on into EstablishIdentityReq and
// AuthorizeAndMintReq, which is what ties the three calls to one transaction.
struct BeginIdentityResp : payload::Payload<BeginIdentityResp, "tavricconnect", "BeginIdentityResp", 25> {
  std::string txn_id;
  std::string oidc_nonce;
  std::uint64_t txn_expiry_unix = 0;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("txn_id", &BeginIdentityResp::txn_id),
                           payload::field("oidc_nonce", &BeginIdentityResp::oidc_nonce),
                           payload::field("txn_expiry_unix", &BeginIdentityResp::txn_expiry_unix));
  }
  bool operator==(const BeginIdentityResp&) const = default;
};

// Second step of the transaction. The checks take the fields in the order txn_id, provider_label,
// id_token and report the first one that fails. id_token may be up to 16384 bytes long, while
// txn_id stops at 512.
struct EstablishIdentityReq : payload::Payload<EstablishIdentityReq, "tavricconnect", "EstablishIdentityReq", 26> {
  std::string txn_id;
  std::string provider_label;
  std::string id_token;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("txn_id", &EstablishIdentityReq::txn_id),
                           payload::field("provider_label", &EstablishIdentityReq::provider_label),
                           payload::field("id_token", &EstablishIdentityReq::id_token));
  }
  bool operator==(const EstablishIdentityReq&) const = default;
};

struct EstablishIdentityResp : payload::Payload<EstablishIdentityResp, "tavricconnect", "EstablishIdentityResp", 27> {
  // Starts as false, so a reply that nobody filled in reads as not established.
  bool ok = false;

  static constexpr auto fields() { return std::make_tuple(payload::field("ok", &EstablishIdentityResp::ok)); }
  bool operator==(const EstablishIdentityResp&) const = default;
};

// Mints from an identity transaction, named by txn_id. Declared and wire order differ clearly
// here: offer_device_link goes first, then the two 64-bit values, then requested_mode, and last
// edge_session_id, provider, subject and txn_id by name. Reordering the members therefore does not
// reorder the wire, but renaming a string can.
struct AuthorizeAndMintReq : payload::Payload<AuthorizeAndMintReq, "tavricconnect", "AuthorizeAndMintReq", 28> {
  std::string txn_id;
  std::string edge_session_id;
  std::string provider;
  std::string subject;
  std::uint64_t session_exp_unix = 0;
  std::uint32_t requested_mode = 0;
  std::uint64_t attempt_id = 0;
  bool offer_device_link = false;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("txn_id", &AuthorizeAndMintReq::txn_id),
                           payload::field("edge_session_id", &AuthorizeAndMintReq::edge_session_id),
                           payload::field("provider", &AuthorizeAndMintReq::provider),
                           payload::field("subject", &AuthorizeAndMintReq::subject),
                           payload::field("session_exp_unix", &AuthorizeAndMintReq::session_exp_unix),
                           payload::field("requested_mode", &AuthorizeAndMintReq::requested_mode),
                           payload::field("attempt_id", &AuthorizeAndMintReq::attempt_id),
                           payload::field("offer_device_link", &AuthorizeAndMintReq::offer_device_link));
  }
  bool operator==(const AuthorizeAndMintReq&) const = default;
};

// Mints from an existing grant: grant_id stands where AuthorizeAndMintReq has txn_id, and there is
// no offer_device_link. The checks want exactly 16 bytes in grant_id, so an empty one is refused
// for its length.
struct MintConnectReq : payload::Payload<MintConnectReq, "tavricconnect", "MintConnectReq", 29> {
  std::vector<std::uint8_t> grant_id;
  std::string edge_session_id;
  std::string provider;
  std::string subject;
  std::uint64_t session_exp_unix = 0;
  std::uint32_t requested_mode = 0;
  std::uint64_t attempt_id = 0;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("grant_id", &MintConnectReq::grant_id),
                           payload::field("edge_session_id", &MintConnectReq::edge_session_id),
                           payload::field("provider", &MintConnectReq::provider),
                           payload::field("subject", &MintConnectReq::subject),
                           payload::field("session_exp_unix", &MintConnectReq::session_exp_unix),
                           payload::field("requested_mode", &MintConnectReq::requested_mode),
                           payload::field("attempt_id", &MintConnectReq::attempt_id));
  }
  bool operator==(const MintConnectReq&) const = default;
};

// Both minting calls answer with this one type, so a change to it reaches both methods, and the
// contract lists it once. Members left unset keep their empty or zero defaults and compare equal
// to them after decoding.
struct ConnCapability : payload::Payload<ConnCapability, "tavricconnect", "ConnCapability", 30> {
  std::string capability;
  std::vector<std::uint8_t> challenge;
  std::string host_node_id;
  // The test host copies this from the request, so that a caller can match a capability to its
  // attempt: attempt 77 comes back as 77.
  std::uint64_t attempt_id = 0;
  std::vector<std::uint8_t> grant_id;
  std::uint32_t issued_mode = 0;
  std::string pop_key_thumbprint;
  std::uint64_t reserve_by_unix = 0;
  std::vector<std::string> wt_candidates;
  std::string wt_cert_sha256;
  std::string device_link;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("capability", &ConnCapability::capability),
                           payload::field("challenge", &ConnCapability::challenge),
                           payload::field("host_node_id", &ConnCapability::host_node_id),
                           payload::field("attempt_id", &ConnCapability::attempt_id),
                           payload::field("grant_id", &ConnCapability::grant_id),
                           payload::field("issued_mode", &ConnCapability::issued_mode),
                           payload::field("pop_key_thumbprint", &ConnCapability::pop_key_thumbprint),
                           payload::field("reserve_by_unix", &ConnCapability::reserve_by_unix),
                           payload::field("wt_candidates", &ConnCapability::wt_candidates),
                           payload::field("wt_cert_sha256", &ConnCapability::wt_cert_sha256),
                           payload::field("device_link", &ConnCapability::device_link));
  }
  bool operator==(const ConnCapability&) const = default;
};
}  // namespace tavric_saas_rpc
