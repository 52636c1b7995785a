// The paged source listing of an accepted discovery peer: the host reads its
// capture sources from its own query service in pages of 32 ("CaptureSources"
// by kind, then id) and pushes each page to the browser as one text message
// as soon as it has it, then "done"; the peer is marked idle and waits for
// "refresh", which starts a new pass. Every pass and every page is allowed
// only while the identity is unexpired and the policy still admits the
// subject: a pass refused at its start is answered "denied" and the listing
// ends at most 1 s later; a page refused after its read ends it silently.
//
//   auto r = co_await run_listing(ListingInputs{.send = ..., .read_catalog = ..., .inbound = answered.inbound,
//                                               .closed = answered.closed, .slot = slot, ...});
//
// The browser sends no queries: anything but exactly "refresh" ends the
// listing ("unknown source request"). The first page of each pass carries
// "reusable": true. Pages are written compact, every object's keys in
// ascending byte order. The peer bounds the whole listing by the identity's
// expiry; nothing here logs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/web/source_discovery/error.h"
#include "host/web/source_discovery/peer_pool.h"
#include "platform/crypto/bytes.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::source_discovery {

inline constexpr std::size_t kPageSize = 32;
inline constexpr std::string_view kRefresh = "refresh";

// The query service's answer to one read.
struct CatalogAnswer {
  std::uint16_t status = 200;
  std::string body;
};

// Whether the access policy admits a subject now, and until when (Unix seconds, when allowed).
struct PolicyDecision {
  bool allowed = false;
  std::uint64_t expiry = 0;
};
using SubjectPolicy = std::function<PolicyDecision(std::string_view subject)>;

// "/CaptureSources?$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$skip=<skip>&$top=32"
std::string page_request(std::uint64_t skip);

struct ListingInputs {
  // One text message on the channel; an error when it is not open or the send fails.
  std::function<platform::runtime::Task<Result<void>>(std::string)> send;
  std::function<platform::runtime::Task<Result<CatalogAnswer>>(std::string)> read_catalog;
  std::function<std::uint64_t()> unix_now;
  SubjectPolicy policy;
  platform::runtime::mpsc::Receiver<platform::crypto::Bytes>* inbound = nullptr;
  platform::runtime::CancellationToken closed;
  PeerSlot* slot = nullptr;
  std::string subject;
  std::uint64_t identity_expiry = 0;
  platform::runtime::Duration read_limit = std::chrono::seconds(5);
  platform::runtime::Duration denied_linger = std::chrono::seconds(1);
};

// Ends without error after a refused pass ("denied" sent); otherwise with the
// reason: "source list unavailable", the JSON parser's error, "invalid
// catalog", "invalid page size", "source peer evicted", "source channel
// closed", "unknown source request", or a failed send's error.
platform::runtime::Task<Result<void>> run_listing(ListingInputs in);

// The page message: the catalog's object, "reusable": true set on the first
// page of a pass, compact and sorted; the number of entries of its "value".
// Errors: the parser's, "invalid catalog", "invalid page size".
Result<std::pair<std::string, std::size_t>> page_message(std::string_view body, bool first);

}  // namespace tavric_host::source_discovery
