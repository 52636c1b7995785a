// A discovery host for the browser test: one JSON object on stdin
// {"offer": sdp, "sources": n}, or {"offers": [sdp, ...]} for several
// browsers at once; each offer's answer (or error) as one JSON line, in
// order ({"busy": "source catalog busy"} when the pool had no place, as the
// relayed route answers 429); then it serves the peers until stdin ends. The identity provider is a
// stand-in whose token is "<subject>|<nonce>|<expiry>", the catalog has n
// display entries, and the policy admits "alice" until 4,000,000,000.
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "host/web/source_discovery/peer.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = platform::runtime;
namespace sd = tavric_host::source_discovery;
using json = nlohmann::json;

void emit(const json& j) { std::cout << j.dump() << std::endl; }

class StandInAuthority : public sd::DiscoveryAuthority {
 public:
  std::optional<sd::DiscoveryContext> discovery_context() override {
    return sd::DiscoveryContext{.node_id = "node-test", .run = run_};
  }
  std::uint64_t unix_now() override { return static_cast<std::uint64_t>(std::time(nullptr)); }
  sd::Result<sd::VerifiedClaims> verify(std::string_view, std::string_view token, std::uint64_t) override {
    const auto a = token.find('|');
    const auto b = token.rfind('|');
    if (a == std::string_view::npos || a == b) return sd::fail("bad token");
    return sd::VerifiedClaims{.subject = std::string(token.substr(0, a)),
                              .nonce = std::string(token.substr(a + 1, b - a - 1)),
                              .expiry = std::stoull(std::string(token.substr(b + 1)))};
  }

 private:
  rt::CancellationToken run_;
};

rt::Task<int> serve(json in) {
  const std::size_t sources = in.value("sources", std::size_t{33});
  auto read = [sources](std::string path) -> rt::Task<sd::Result<sd::CatalogAnswer>> {
    const std::size_t skip = std::stoul(path.substr(path.find("$skip=") + 6));
    json page = {{"@odata.context", "$metadata#CaptureSources"}, {"value", json::array()}};
    for (std::size_t i = skip; i < sources && i < skip + sd::kPageSize; ++i)
      page["value"].push_back({{"kind", "display"},
                               {"id", std::to_string(i)},
                               {"label", "Display " + std::to_string(i)},
                               {"source_kind", "screen"},
                               {"can_resize", false}});
    co_return sd::CatalogAnswer{.body = page.dump(1)};
  };
  sd::Discovery discovery({.loop = platform::webrtc::IceLoop::start(),
                           .authority = std::make_shared<StandInAuthority>(),
                           .read_catalog = read,
                           .local_addresses = {"127.0.0.1"}});
  std::vector<std::string> offers;
  if (in.contains("offers") && in["offers"].is_array()) {
    for (const json& o : in["offers"]) offers.push_back(o.is_string() ? o.get<std::string>() : std::string());
  } else {
    offers.push_back(in.value("offer", std::string()));
  }
  // Every place is reserved before any peer could list (and turn idle), as
  // browsers that arrive together find the pool.
  std::vector<std::optional<sd::PeerSlot>> slots;
  for (std::size_t i = 0; i < offers.size(); ++i) slots.push_back(discovery.pool()->reserve());
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (!slots[i]) {
      emit({{"busy", "source catalog busy"}});
      continue;
    }
    sd::SubjectPolicy policy = [](std::string_view subject) {
      return sd::PolicyDecision{.allowed = subject == "alice", .expiry = 4'000'000'000};
    };
    auto offering = discovery.offer_with_policy("alice", offers[i], {}, std::move(*slots[i]), std::move(policy));
    auto answer = co_await std::move(offering);
    if (!answer) {
      emit({{"error", answer.error().message}});
    } else {
      emit({{"answer", *answer}});
    }
  }
  auto reader = rt::spawn_blocking([] {
    std::string l;
    while (std::getline(std::cin, l)) {
    }
  });
  (void)co_await std::move(reader);
  emit({{"peers", discovery.pool()->idle_flags().size()}});
  co_return 0;
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  json in = json::parse(line, nullptr, false);
  if (!in.is_object()) return 2;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on(serve(std::move(in)));
}
