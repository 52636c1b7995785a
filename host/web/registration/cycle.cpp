/*
 * Registers the host with its edge, over and over. `run` goes one way: bootstrap document, dial,
 * name, startup, join, first reload, then `watch` until there is a reason to start again. A step
 * that fails returns its error text up through `run`, and `registration_loop` logs it and picks
 * the pause. The name and the access domain are kept in the state folder between runs, and failing
 * to write them does not stop a cycle.
 */
#include "host/web/registration/cycle.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "host/platform/install_settings/edge_url.h"
#include "host/platform/state_dir/state_dir.h"
#include "platform/crypto/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::registration {
namespace {

namespace rt = platform::runtime;
using Fail = std::unexpected<std::string>;

constexpr const char* kCycleTarget = "tavric_host::registration";

// Returns a view into `text`, which must outlive it: " a b\n" gives first 1 and last 3, so 3
// characters, "a b". Text of white space alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A missing folder, a failed read, a missing file and a blank file all count as no name, which
// makes the caller ask the edge for one. The name is copied out because `trimmed` only points into
// the local text.
std::optional<std::string> cached_name(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::nullopt;
  auto text = install_settings::read_optional(*dir / std::string(kHostNameFile));
  if (!text || !*text) return std::nullopt;
  const auto name = trimmed(**text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The edge's node id from its bootstrap document. The status is not looked
// at: an edge answering with an error status but a usable document is still
// the edge, and a body that is no such document fails below.
std::expected<std::string, std::string> edge_id_of(const BootstrapReply& reply) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be checked
  // before anything else.
  const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (doc.is_discarded()) return Fail(std::string("node.json is not JSON"));
  // The order matters: indexing a const document is only valid for an object that has the key.
  if (!doc.is_object() || !doc.contains("node_id") || !doc["node_id"].is_string()) {
    return Fail(std::string("node.json missing node_id"));
  }
  return doc["node_id"].get<std::string>();
}

// Two results are nested here: the outer one tells whether the time ran out, the inner one is the
// call's own. A timeout becomes a text such as "rpc_connect timed out", and the call's own error
// passes through unchanged.
template <typename T>
rt::Task<std::expected<T, std::string>> bounded(rt::Task<std::expected<T, std::string>> call, std::string what) {
  auto timed = rt::timeout(kCallBound, std::move(call));
  auto result = co_await timed;
  if (!result) co_return Fail(what + " timed out");
  co_return std::move(*result);
}

// Names the host: the cached friendly name, or one allocated by `first_launch`.
CycleResult<std::monostate> name_host(EdgeDesk& desk, const CycleSettings& settings) {
  if (auto name = cached_name(settings.state_dir)) {
    TAVRIC_INFO(kCycleTarget, "registration: using cached name", {"friendly_name", *name});
    co_return std::monostate{};
  }
  tavric_saas_rpc::FirstLaunchReq req;
  req.version = std::string(kHostVersion);
  req.platform = "mac";
  auto launched = co_await bounded(desk.first_launch(std::move(req)), "first_launch");
  if (!launched) co_return Fail(launched.error());
  if (settings.state_dir) {
    // The name still holds for this run; the next start asks the edge again.
    if (auto wrote =
            state_dir::write_private(*settings.state_dir / std::string(kHostNameFile), launched->friendly_name);
        !wrote) {
      TAVRIC_WARN(kCycleTarget, "first_launch: the host's name could not be cached", {"error", wrote.error().message});
    }
  }
  // `run` stores the domain from `startup` later in the same cycle, which replaces this one unless
  // it is blank.
  cache_access_domain(launched->access_domain, settings.state_dir);
  TAVRIC_INFO(kCycleTarget, "first_launch: name allocated + cached", {"friendly_name", launched->friendly_name});
  co_return std::monostate{};
}

// Re-reads the bootstrap document every `every` and returns once it names
// another edge node than `edge`; a failed read says nothing (the roster
// being followed stays). Holds only what it is given, so an aborted check
// outlives nothing it uses.
rt::Task<void> until_edge_moved(std::shared_ptr<EdgePorts> ports, std::string url, std::string edge,
                                rt::Duration every) {
  for (;;) {
    // The wait comes first, since `run` has read the document shortly before.
    auto pause = rt::sleep(every);
    co_await std::move(pause);
    auto reading = ports->get(url);
    auto reply = co_await std::move(reading);
    if (!reply) continue;
    auto named = edge_id_of(*reply);
    // A body without a usable node id gives no name and is passed over like a failed read.
    if (named && *named != edge) co_return;
  }
}

// Follows the roster document until the refresh, the edge leaving, the
// bootstrap naming another edge node, or the stream's end.
CycleResult<std::monostate> watch(std::shared_ptr<EdgePorts> ports, const std::string& url, RosterFeed& feed,
                                  const std::string& edge, AdmittedSet set, SyncStamp stamp, rt::Duration check_every) {
  // Made once, outside the loop, so the 600 s count from the start of the watch; a timer made on
  // each pass would be put off by every event.
  auto refresh = rt::sleep(kRefreshAfter);
  // A zero or negative interval would have the document fetched again and again without a pause.
  if (check_every <= rt::Duration::zero()) check_every = kEdgeCheckEvery;
  // The checker runs beside the loop and is aborted whichever way this function is left.
  rt::AbortOnDrop<void> moved(rt::spawn(until_edge_moved(std::move(ports), url, edge, check_every)));
  for (;;) {
    // The timer and the checker carry over from pass to pass, while `next` is asked anew. Dropping
    // an unfinished `next` costs nothing here, as a win by either of the others ends the watch.
    // The index of the winner follows the argument order.
    auto choosing = rt::select_random(refresh, moved.handle(), feed.next());
    auto picked = co_await choosing;
    if (picked.index() == 0) {
      TAVRIC_DEBUG(kCycleTarget, "registration: periodic refresh — re-dialing a live edge");
      co_return std::monostate{};
    }
    if (picked.index() == 1) {
      TAVRIC_INFO(kCycleTarget, "registration: the edge is another node now — re-bootstrapping", {"edge", edge});
      co_return std::monostate{};
    }
    RosterEvent event = std::move(std::get<2>(picked));
    switch (event.kind) {
      // An ended stream counts as success, so the loop comes back after the short pause; a failed
      // one lengthens the back-off.
      case RosterEvent::Kind::Ended: co_return std::monostate{};
      case RosterEvent::Kind::Failed: co_return Fail(event.error);
      case RosterEvent::Kind::NeighborDown:
        if (event.peer == edge) {
          TAVRIC_INFO(kCycleTarget, "registration: sync edge left — re-bootstrapping", {"edge", edge});
          co_return std::monostate{};
        }
        break;
      case RosterEvent::Kind::Changed: break;
    }
    // Reached for a changed document and for the leaving of a node other than the edge.
    co_await feed.reload(set, stamp);
  }
}

}  // namespace

// An override that is set but not valid, even an empty one, is an error and does not fall back to
// the saved or built-in edge. A saved setting that cannot be read is an error as well; only its
// absence leads to the built-in one.
std::expected<std::string, std::string> bootstrap_url(std::optional<std::string> env_override,
                                                      const std::optional<std::filesystem::path>& state_dir) {
  if (env_override) {
    auto checked = install_settings::edge_bootstrap_url(*env_override);
    if (!checked) return Fail("TAVRIC_EDGE_BOOTSTRAP_URL: " + checked.error().message);
    return *checked;
  }
  auto saved = install_settings::saved_edge_bootstrap_url(state_dir);
  if (!saved) return Fail(saved.error().message);
  if (*saved) return **saved;
  return std::string(kDefaultEdgeOrigin) + "/_velid/node.json";
}

// A blank domain leaves an earlier stored one in place.
void cache_access_domain(std::string_view access_domain, const std::optional<std::filesystem::path>& state_dir) {
  const auto domain = trimmed(access_domain);
  if (domain.empty() || !state_dir) return;
  if (auto wrote = state_dir::write_private(*state_dir / std::string(kAccessDomainFile), domain); !wrote) {
    TAVRIC_WARN(kCycleTarget, "first_launch: the access domain could not be cached", {"error", wrote.error().message});
  }
}

CycleResult<std::monostate> run(std::shared_ptr<EdgePorts> ports, AdmittedSet set, SyncStamp stamp,
                                CycleSettings settings) {
  // Calling an empty `std::function` would throw, so a missing source is turned into an ordinary
  // cycle error.
  auto url = settings.bootstrap_url ? settings.bootstrap_url() : Fail(std::string("no bootstrap URL"));
  if (!url) co_return Fail(url.error());
  auto reply = co_await ports->get(*url);
  if (!reply) co_return Fail(reply.error());
  auto edge = edge_id_of(*reply);
  if (!edge) co_return Fail(edge.error());
  TAVRIC_INFO(kCycleTarget, "registration: bootstrap ok, dialing TavricDesktop RPC", {"edge", *edge});
  // `desk` lives until `run` ends, so the connection stays open while the roster is followed.
  auto desk = co_await bounded(ports->dial(*edge), "rpc_connect");
  if (!desk) co_return Fail(desk.error());
  auto named = co_await name_host(**desk, settings);
  if (!named) co_return Fail(named.error());
  tavric_saas_rpc::StartupReq req;
  req.version = std::string(kHostVersion);
  req.os = "macos";
  auto started = co_await bounded((*desk)->startup(std::move(req)), "startup");
  if (!started) co_return Fail(started.error());
  // Stored before the namespace check, so a cycle that fails on that check still leaves the new
  // domain behind.
  cache_access_domain(started->access_domain, settings.state_dir);
  // The copy below fills a fixed 32-byte array: a longer id would write past its end, a shorter
  // one would leave zeros in the key.
  if (started->edge_docs_ns_id.size() != 32)
    co_return Fail(std::string("startup returned invalid roster namespace id"));
  std::array<std::uint8_t, 32> ns_id{};
  std::copy(started->edge_docs_ns_id.begin(), started->edge_docs_ns_id.end(), ns_id.begin());
  const std::string ns_hex = platform::crypto::hex_encode(platform::crypto::ByteView(ns_id.data(), ns_id.size()));
  TAVRIC_INFO(kCycleTarget, "startup: subscribing to edge roster namespace", {"ns_id", ns_hex});
  auto feed = co_await bounded(ports->join(ns_id, *edge), "join_and_subscribe_namespace");
  if (!feed) co_return Fail(feed.error());
  // Fills the admitted set from the joined document at once, without waiting for a first event.
  co_await (*feed)->reload(set, stamp);
  // `watch` takes the URL, feed and edge id by reference; they are locals of this coroutine, which
  // stays suspended until `watch` is done.
  co_return co_await watch(ports, *url, **feed, *edge, set, stamp,
                           std::chrono::duration_cast<rt::Duration>(settings.edge_check_every));
}

rt::Task<void> registration_loop(std::shared_ptr<EdgePorts> ports, AdmittedSet set, SyncStamp stamp,
                                 CycleSettings settings) {
  rt::Duration backoff = kFirstBackoff;
  for (;;) {
    // Each cycle gets a fresh copy of the settings and asks for the bootstrap URL again, so a
    // changed source takes effect at the next cycle.
    auto cycle = co_await run(ports, set, stamp, settings);
    if (cycle) {
      backoff = kFirstBackoff;
    } else {
      TAVRIC_ERROR(kCycleTarget, "host registration cycle failed; retrying", {"error", cycle.error()});
      // Doubled before the pause, so the first failure waits 4 s rather than 2: then 8, 16, and 32
      // cut to 30. One success puts it back to 2 s.
      backoff = std::min<rt::Duration>(backoff * 2, kMaxBackoff);
    }
    auto pause = rt::sleep(backoff);
    co_await std::move(pause);
  }
}

}  // namespace tavric_host::registration
