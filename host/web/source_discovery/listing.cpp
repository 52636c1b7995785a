#include "host/web/source_discovery/listing.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "platform/runtime/select.h"

namespace tavric_host::source_discovery {
namespace {

namespace rt = platform::runtime;

// The admission of one pass or page: the identity unexpired, then the policy.
bool admitted(const ListingInputs& in) {
  if (in.identity_expiry <= in.unix_now()) return false;
  return in.policy(in.subject).allowed;
}

rt::Task<Result<void>> deny(ListingInputs& in) {
  auto sent = co_await in.send("denied");
  if (!sent) co_return sent;
  (void)co_await rt::select_random(in.closed.cancelled(), rt::sleep(in.denied_linger));
  co_return Result<void>{};
}

}  // namespace

std::string page_request(std::uint64_t skip) {
  return "/CaptureSources?$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$skip=" + std::to_string(skip) +
         "&$top=32";
}

Result<std::pair<std::string, std::size_t>> page_message(std::string_view body, bool first) {
  // nlohmann's default object keeps its keys sorted by byte, which is the order the page is written in.
  nlohmann::json page;
  try {
    page = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(e.what());
  }
  if (!page.is_object() || !page.contains("value") || !page["value"].is_array()) return fail("invalid catalog");
  const std::size_t entries = page["value"].size();
  if (entries > kPageSize) return fail("invalid page size");
  if (first) page["reusable"] = true;
  return std::pair{page.dump(), entries};
}

rt::Task<Result<void>> run_listing(ListingInputs in) {
  for (;;) {
    if (!admitted(in)) co_return co_await deny(in);
    std::uint64_t skip = 0;
    for (;;) {
      auto read = co_await rt::timeout(in.read_limit, in.read_catalog(page_request(skip)));
      if (!read || !*read || (*read)->status != 200) co_return fail("source list unavailable");
      if (!admitted(in)) co_return fail("source list unavailable");
      auto page = page_message((*read)->body, skip == 0);
      if (!page) co_return std::unexpected(page.error());
      auto sent = co_await in.send(std::move(page->first));
      if (!sent) co_return sent;
      if (page->second < kPageSize) break;
      skip += kPageSize;
    }
    auto done = co_await in.send("done");
    if (!done) co_return done;
    if (auto idle = in.slot->set_idle(true); !idle) co_return idle;

    auto next = co_await in.inbound->recv();
    if (!next) co_return fail("source channel closed");
    if (std::string_view(reinterpret_cast<const char*>(next->data()), next->size()) != kRefresh)
      co_return fail("unknown source request");
    if (auto busy = in.slot->set_idle(false); !busy) co_return busy;
  }
}

}  // namespace tavric_host::source_discovery
