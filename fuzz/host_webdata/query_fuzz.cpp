// "wd" targets come from the viewer and source labels from the platform.
// Whatever both hold, `WebDataService::query` answers with a body of at most
// 32,768 bytes, and the reply frame built of it is at most 32,768 bytes and
// parses as JSON with the body as a string.
//
// Input: one byte for the number of rows (0-63), then for each row a kind
// byte, an id byte and a label length byte with that many label bytes (any
// bytes: invalid UTF-8 too); the rest is the request target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/viewer_control/control/actor_authority.h"
#include "host/viewer_control/webdata/service.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace webdata = tavric_host::webdata;
namespace rt = platform::runtime;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  webdata::CacheHandle cache = webdata::new_cache(rt::Instant{});
  std::shared_ptr<webdata::WebDataService> service;
  World() {
    auto s = webdata::WebDataService::start(cache);
    check(s.has_value());
    service = *s;
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  std::vector<webdata::CatalogRow> rows;
  const int count = next() % 64;
  for (int i = 0; i < count && at < size; ++i) {
    const bool window = (next() & 1) != 0;
    const std::uint64_t id = next();
    const std::size_t len = next();
    std::string label;
    for (std::size_t k = 0; k < len && at < size; ++k) label.push_back(static_cast<char>(next()));
    rows.push_back({window ? "window" : "display", id,
                    window ? webdata::SourceKind::Window : webdata::SourceKind::Display, window, label, label, 1, 1});
  }
  const std::string target(reinterpret_cast<const char*>(data) + at, size - at);
  World& w = world();
  (*w.cache->lock())->update(std::move(rows), rt::Instant{});
  webdata::QueryAnswer answer;
  w.runtime.block_on([&]() -> rt::Task<void> {
    answer = w.service->query(target);
    co_return;
  }());
  check(answer.body.size() <= webdata::kBodyLimit);
  const auto frame = tavric_host::control::authority::webdata_bounded_reply(7, answer.status, answer.body);
  check(frame.size() <= 32768);
  const auto json = nlohmann::json::parse(frame.begin() + 4, frame.end(), nullptr, false);
  check(!json.is_discarded() && json["body"].is_string() && json["id"] == 7);
  return 0;
}
