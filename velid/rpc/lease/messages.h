// The payloads of the lease grantor "velid.lease.Grantor": the requests
// `LeaseAcquire`, `LeaseRenew`, `LeaseRelease`, `LeaseRevoke` and
// `LeaseQuery`, and the reply `LeaseDecision`. Every field is one required
// scalar. Each has its contract shape (fields in declared order) and its
// wire code: named compatible structs, fields on the wire grouped booleans,
// varint64s, varint32s, texts, each group in name order.
//
//   const LeaseXsers& x = client_xsers();          // one serialiser per message, built once
//   auto bytes = platform::serial::encode(x.query, LeaseQuery{"job-1"});
//
// Only `LeaseQuery` is ever sent and only `LeaseDecision` read; the other
// requests are defined and registered and nothing sends them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/serial.h"
#include "velid/rpc/contract.h"

namespace velid::rpc::lease {

namespace serial = platform::serial;

struct LeaseAcquire {
  static constexpr std::string_view kName = "velid.LeaseAcquire";
  static constexpr std::string_view kCppName = "velid::rpc::lease::LeaseAcquire";
  std::string resource;
  std::int64_t ttl_ms = 0;
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const LeaseAcquire& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, LeaseAcquire& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, LeaseAcquire& out);
  friend bool operator==(const LeaseAcquire&, const LeaseAcquire&) = default;
};

struct LeaseRenew {
  static constexpr std::string_view kName = "velid.LeaseRenew";
  static constexpr std::string_view kCppName = "velid::rpc::lease::LeaseRenew";
  std::string resource;
  std::int64_t epoch = 0;
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const LeaseRenew& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, LeaseRenew& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, LeaseRenew& out);
  friend bool operator==(const LeaseRenew&, const LeaseRenew&) = default;
};

struct LeaseRelease {
  static constexpr std::string_view kName = "velid.LeaseRelease";
  static constexpr std::string_view kCppName = "velid::rpc::lease::LeaseRelease";
  std::string resource;
  std::int64_t epoch = 0;
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const LeaseRelease& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, LeaseRelease& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, LeaseRelease& out);
  friend bool operator==(const LeaseRelease&, const LeaseRelease&) = default;
};

struct LeaseRevoke {
  static constexpr std::string_view kName = "velid.LeaseRevoke";
  static constexpr std::string_view kCppName = "velid::rpc::lease::LeaseRevoke";
  std::string resource;
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const LeaseRevoke& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, LeaseRevoke& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, LeaseRevoke& out);
  friend bool operator==(const LeaseRevoke&, const LeaseRevoke&) = default;
};

struct LeaseQuery {
  static constexpr std::string_view kName = "velid.LeaseQuery";
  static constexpr std::string_view kCppName = "velid::rpc::lease::LeaseQuery";
  std::string resource;
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const LeaseQuery& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, LeaseQuery& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, LeaseQuery& out);
  friend bool operator==(const LeaseQuery&, const LeaseQuery&) = default;
};

// Fields this side does not know are skipped; fields not sent keep their
// defaults. Wire order: held, epoch, remaining_ms, deny_reason, outcome, holder, resource.
struct LeaseDecision {
  static constexpr std::string_view kName = "velid.LeaseDecision";
  static constexpr std::string_view kCppName = "velid::rpc::lease::LeaseDecision";
  std::int32_t outcome = 0;  // 6 answers an inspect
  std::int32_t deny_reason = 0;
  std::string resource;
  std::int64_t epoch = 0;
  std::string holder;  // empty: nobody holds the lease
  bool held = false;
  std::int64_t remaining_ms = 0;  // negative: not given
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const LeaseDecision& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, LeaseDecision& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, LeaseDecision& out);
  friend bool operator==(const LeaseDecision&, const LeaseDecision&) = default;
};

// Contract shapes (package "velid"), fields in declared order.
contract::TypeShape acquire_shape();
contract::TypeShape renew_shape();
contract::TypeShape release_shape();
contract::TypeShape revoke_shape();
contract::TypeShape query_shape();
contract::TypeShape decision_shape();

// Serialiser type indexes 19 to 24, structs.
const contract::PayloadType& acquire_type();
const contract::PayloadType& renew_type();
const contract::PayloadType& release_type();
const contract::PayloadType& revoke_type();
const contract::PayloadType& query_type();
const contract::PayloadType& decision_type();

// One serialiser instance per message, each holding its own type only.
struct LeaseXsers {
  serial::Registry acquire;
  serial::Registry renew;
  serial::Registry release;
  serial::Registry revoke;
  serial::Registry query;
  serial::Registry decision;

  static LeaseXsers build();
};

// The process-wide set, built on first use (once, also for concurrent first callers).
const LeaseXsers& client_xsers();

}  // namespace velid::rpc::lease
