/*
 * Decides from the process's settings whether the host has a remote-access side, and builds the
 * function that starts it. Settings become warnings for the log, trusted issuers and node options;
 * settings that cannot be used are kept as errors and returned when the start runs. Each start
 * makes its own roster, edge policy, connect service and signaling exposure, while the
 * authorisation inputs, consent gate, grant locks, source catalog and ICE loop are shared by all
 * starts. Once the node is up, the install step opens the grant store on it, publishes the
 * authorisation state and returns the function that stops it.
 */
#include "host/assembly/host_control_facade/remote_side.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/assembly/host_control_facade/display_catalog.h"
#include "host/platform/consent/prompt_gate.h"
#include "host/platform/install_settings/edge_url.h"
#include "host/platform/state_dir/state_dir.h"
#include "host/platform/velid_id/velid_id.h"
#include "host/sessions/signaling_expose/admission.h"
#include "host/sessions/signaling_expose/intake.h"
#include "host/sessions/signaling_expose/source_route.h"
#include "host/viewer_control/webdata/reader.h"
#include "host/web/authz_consent/owner_consent.h"
#include "host/web/authz_oidc/verifier.h"
#include "host/web/authz_state/state_dir_links.h"
#include "host/web/authz_store/grant_store.h"
#include "host/web/registration/cycle.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/select.h"
#include "platform/runtime/watch.h"
#include "tavric-saas-rpc/connect.h"
#include "velid/config/velid_config.h"
#include "velid/node/node.h"

namespace tavric_host::host_control_facade {

namespace {

namespace rt = platform::runtime;
namespace sd = source_discovery;

// What the relayed source offers of every start of the side share.
struct SourceParts {
  std::shared_ptr<webdata::WebData> catalog;
  std::shared_ptr<platform::webrtc::IceLoop> loop;
};

// The "/webrtc/sources" route of one start: its own pool of discovery peers,
// each listing the host's capture sources, checked against the start's
// authorisation state and roster.
std::function<rt::Task<platform::http::Response>(platform::http::Request)> source_route(
    const SourceParts& parts, const std::shared_ptr<signaling_expose::AuthzStateCell>& cell,
    const registration::AdmittedSet& roster, const std::function<bool()>& ingress) {
  // The reader owns a share of the catalog and takes the path by value, so both outlive the
  // suspension. A failed read is passed on as an error, while an answer keeps its own status,
  // whatever that is.
  auto read = [catalog = parts.catalog](std::string path) -> rt::Task<sd::Result<sd::CatalogAnswer>> {
    auto reading = catalog->read_catalog(std::move(path));
    auto answer = co_await std::move(reading);
    if (!answer) co_return sd::fail(answer.error());
    co_return sd::CatalogAnswer{.status = answer->status, .body = std::move(answer->body)};
  };
  // One discovery serves every request of this start. It takes its authority from the same cell as
  // the route below, so both judge a request by the same authorisation state.
  auto discovery = std::make_shared<sd::Discovery>(
      sd::DiscoveryOptions{.loop = parts.loop,
                           .authority = signaling_expose::cell_discovery_authority(cell),
                           .read_catalog = std::move(read)});
  return signaling_expose::source_route(
      {.cell = cell, .roster = roster, .edge_ingress_open = ingress, .discovery = discovery, .loop = parts.loop});
}

// Gives none when the variable has no text to offer. The text is copied out because the value read
// here ends with the function.
std::optional<std::string> text_of(std::string_view name) {
  const auto value = platform::env::read(name);
  if (!value.text()) return std::nullopt;
  return std::string(*value.text());
}

bool loopback_host(std::string_view host) {
  if (host.starts_with("[")) return host == "[::1]";
  return host.starts_with("127.") && std::count(host.begin(), host.end(), '.') == 3 &&
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The host of a URL's authority ("https://127.0.0.1:9443/x" gives "127.0.0.1", "https://[::1]:1" gives "[::1]").
std::string_view url_host(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  rest = rest.substr(rest.find('@') == std::string_view::npos ? 0 : rest.find('@') + 1);
  // Brackets are handled before the port, because an IPv6 address is full of colons. Without a
  // closing bracket the result is empty.
  if (rest.starts_with("[")) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

// Why the CA file cannot serve as the bootstrap's roots; none when it can be read and is not empty.
std::optional<std::string> unreadable(const std::string& path) {
  std::error_code error;
  // Asked before opening, because on some platforms a folder opens as a stream without an error.
  // If the question itself fails the answer is false, and the open below reports the reason.
  if (std::filesystem::is_directory(path, error)) return "it is a folder";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::error_code(errno, std::generic_category()).message();
  // Opening reads nothing yet; the peek forces the first read, which is what shows an empty file.
  if (in.peek() == std::ifstream::traits_type::eof()) return "it is empty";
  return std::nullopt;
}

// Whether the settings name an edge: an override, or a saved "edge-url" (even one that cannot be used).
bool names_an_edge(const RemoteSideSettings& settings) {
  if (settings.bootstrap_override) return true;
  auto saved = install_settings::saved_edge_bootstrap_url(settings.state_dir);
  // A saved URL that fails to load counts as naming an edge, so a damaged setting is not mistaken
  // for a host that never had one.
  return !saved || saved->has_value();
}

// What every start of the side shares: the process's authorisation inputs
// and the one consent gate and grant write locks.
struct AuthzParts {
  RemoteAuthzInputs inputs;
  RemoteSideHost host = RemoteSideHost::actor;
  std::shared_ptr<consent::PromptGate> gate;
  // Every start opens its grant store on these same locks, so they must outlive any single start.
  std::shared_ptr<authz_store::GrantWriteLocks> locks;
  // The owner's passkey window in minutes, read at each use (the access
  // preferences); empty without local controls (the default window).
  std::function<std::uint64_t()> passkey_minutes;
};

// The owner's passkey window as the access preferences hold it now.
std::function<std::uint64_t()> passkey_minutes_of(const std::shared_ptr<local_control::LocalControl>& controls) {
  if (!controls) return {};
  // Held weakly so that the verifier and the state, which keep this function, do not keep the
  // local controls alive. Once the controls are gone the default window applies.
  return [weak = std::weak_ptr<local_control::LocalControl>(controls)]() -> std::uint64_t {
    const auto held = weak.lock();
    return held ? held->preferences().passkey_minutes : local_control::kDefaultPasskeyMinutes;
  };
}

// Relayed WebRTC has no negotiator in this build: an offer that got this far
// is answered 500 with this message, and its reservation is released.
signaling_expose::Negotiator no_negotiator() {
  return [](std::shared_ptr<authz_state::AuthzState>, authz::EdgeId, authz_state::QuarantineReservation, rt::Instant,
            std::string, bool, bool, signaling::IceServerList) -> rt::Task<signaling_expose::OfferResult> {
    co_return std::unexpected(
        signaling_expose::OfferFailure{.message = "relayed WebRTC is not available in this build"});
  };
}

// Brings the state in line with each switch of the running flag until the side stops.
rt::Task<void> follow_flag(std::shared_ptr<authz_lifecycle::AuthzLifecycle> life, rt::watch::Receiver<bool> running,
                           rt::CancellationToken stop) {
  for (;;) {
    // Marks the value as seen before acting on it. A switch that arrives while follow() is still
    // running therefore counts as unseen, and changed() returns at once instead of missing it.
    const bool now = *running.borrow_and_update();
    auto following = life->follow(now);
    (void)co_await std::move(following);
    auto changed = running.changed();
    // The stop is listed first and wins when both are ready, so no further switch is followed
    // after a cancel. The loop also ends when changed() reports failure, as there is then nothing
    // left to follow.
    auto woke = co_await rt::select_biased(stop.cancelled(), std::move(changed));
    if (woke.index() == 0 || !std::get<1>(woke)) co_return;
  }
}

// The authorisation over the started node: the grant store on its documents,
// the state, its install in the lifecycle and the cell; the side's stop stops it.
rt::Task<std::expected<rpc_side::SideStop, std::string>> install_authz(
    std::shared_ptr<velid::node::Node> node, std::shared_ptr<const AuthzParts> parts,
    std::shared_ptr<authz_oidc::EdgePolicy> policy, std::shared_ptr<authz_oidc::HttpJwksSource> http) {
  using Opened = std::expected<std::shared_ptr<authz_store::VelidGrantStore>, std::string>;
  auto docs = node->core().docs_client().docs;
  // Opening the store blocks, so it runs on the blocking pool and not on the runtime's own
  // threads. The result has two layers: the outer error means the job itself failed, the inner one
  // that the store refused to open.
  auto opening = rt::spawn_blocking([docs, locks = parts->locks]() -> Opened {
    return authz_store::VelidGrantStore::open_scoped(*docs, *locks, false);
  });
  auto opened = co_await opening;
  if (!opened) co_return std::unexpected("grant store: " + opened.error().text());
  if (!*opened) co_return std::unexpected(opened->error());
  // The policy and key source are the very objects the start made for its options, so sign-ins are
  // judged by the edge policy that the side itself works with.
  auto verifier = std::make_shared<authz_oidc::OidcVerifier>(
      authz_oidc::OidcOptions{.edge = policy, .jwks = http, .passkey_minutes = parts->passkey_minutes});
  auto consent = std::make_shared<authz_consent::OwnerConsentProvider>(
      std::make_shared<authz_consent::PlatformOwnerPrompt>(*parts->gate),
      std::make_shared<authz_consent::SystemAclGate>());
  // The owner may link this computer to a visitor's account while no link is saved.
  auto state = authz_state::AuthzState::create({.store = **opened,
                                                .verifier = verifier,
                                                .node_id = node->id(),
                                                .consent = consent,
                                                .links = std::make_shared<authz_state::StateDirDeviceLinks>(),
                                                .passkey_minutes = parts->passkey_minutes});
  const RemoteAuthzInputs& inputs = parts->inputs;
  // Subscribed before the install reads the flag, so no switch falls between.
  rt::watch::Receiver<bool> running = inputs.running->subscribe();
  auto installing = inputs.lifecycle->install_authz(state);
  auto installed = co_await std::move(installing);
  if (!installed) {
    co_return std::unexpected(
        std::string("authz lifecycle already installed — refusing to publish a second unmanaged AuthzState"));
  }
  // The cell is what the connect service and the signaling read, so requests find the state only
  // from here on. It is filled after the lifecycle has accepted the state, so a state nobody
  // manages is never published, and a cell that refuses the value fails the start.
  if (!inputs.installed->set(state)) {
    co_return std::unexpected(
        std::string(parts->host == RemoteSideHost::actor
                        ? "Actor authorization cell already installed"
                        : "AuthzState already published to the media seam — refusing to serve over a diverged state"));
  }
  rt::CancellationToken stop;
  auto following = std::make_shared<rt::JoinHandle<void>>(rt::spawn(follow_flag(inputs.lifecycle, running, stop)));
  // The captures of a coroutine lambda live in the function object and not in the coroutine, so
  // the caller must keep this function alive until the task it returned has finished.
  co_return [stop, following, life = inputs.lifecycle]() -> rt::Task<void> {
    // The follower is cancelled and awaited before the last follow(false). Otherwise it could
    // still be acting on a switch to true and bring the state up again after the stop.
    stop.cancel();
    rt::JoinHandle<void>& follower = *following;
    auto ended = co_await follower;
    (void)ended;
    // The host stops: no new admissions, live remote sessions dropped, tables cleared.
    auto stopping = life->follow(false);
    (void)co_await std::move(stopping);
  };
}

}  // namespace

RemoteSideSettings RemoteSideSettings::from_process() {
  // Variables without usable text arrive here as none, the same as unset ones. The TAVRIC_VELID
  // text is kept as it is, because the warnings treat "0", any other value and no value as three
  // different cases.
  return {.bootstrap_override = text_of("TAVRIC_EDGE_BOOTSTRAP_URL"),
          .state_dir = state_dir::state_dir(),
          .loopback_edge = text_of("TAVRIC_TEST_EDGE_NODE"),
          .ca_file = text_of("TAVRIC_TEST_EDGE_CA_FILE"),
          .oidc_origin = text_of("TAVRIC_TEST_OIDC_ORIGIN"),
          .velid = text_of("TAVRIC_VELID")};
}

// Explains settings that contradict each other or lack a partner; it changes nothing, and several
// warnings can apply at once. With only the CA file variable set, nothing saved and access from
// anywhere off, the result says that remote access is off and that it has no edge, plus a third
// line if the file cannot be read.
std::vector<std::string> remote_access_warnings(const RemoteSideSettings& settings, bool edge_on) {
  std::vector<std::string> said;
  std::vector<std::string_view> set;
  if (settings.bootstrap_override) set.emplace_back("TAVRIC_EDGE_BOOTSTRAP_URL");
  if (settings.loopback_edge) set.emplace_back("TAVRIC_TEST_EDGE_NODE");
  if (settings.ca_file) set.emplace_back("TAVRIC_TEST_EDGE_CA_FILE");
  if (settings.oidc_origin) set.emplace_back("TAVRIC_TEST_OIDC_ORIGIN");
  const std::string named = fmt::format("{}", fmt::join(set, ", "));
  const bool locked = settings.velid == "0";
  // Any text other than "0" counts as asking for remote access, even an empty one.
  const bool asked = settings.velid.has_value() && !locked;
  const bool edge = names_an_edge(settings);
  if (!set.empty() && locked) {
    said.push_back(
        fmt::format("remote access is off: TAVRIC_VELID=0 forbids access from anywhere, so {} {} not "
                    "used; unset TAVRIC_VELID or set it to 1 for remote access",
                    named, set.size() == 1 ? "is" : "are"));
  } else if (!set.empty() && !asked && !edge_on) {
    said.push_back(
        fmt::format("remote access is off: {} {} set but TAVRIC_VELID is not, and access from anywhere is "
                    "off; set TAVRIC_VELID=1 (or switch access from anywhere on in the host window)",
                    named, set.size() == 1 ? "is" : "are"));
  }
  // An override always counts as an edge, so this branch is reached only without one and the
  // message can truthfully say that the URL is not set.
  if (!edge && (asked || !set.empty())) {
    // Added only now, because the list joined for the messages above must name just the edge
    // variables. The count that picks "is" or "are" below includes it.
    if (asked) set.insert(set.begin(), "TAVRIC_VELID");
    said.push_back(
        fmt::format("remote access has no edge: {} {} set but TAVRIC_EDGE_BOOTSTRAP_URL is not, and no "
                    "edge is saved; set TAVRIC_EDGE_BOOTSTRAP_URL to the edge's HTTPS origin",
                    fmt::join(set, ", "), set.size() == 1 ? "is" : "are"));
  }
  if (settings.bootstrap_override && !settings.loopback_edge) {
    const std::string_view host = url_host(*settings.bootstrap_override);
    // The name is compared separately because the loopback check accepts literal addresses only.
    if (host == "localhost" || loopback_host(host)) {
      said.push_back(fmt::format(
          "TAVRIC_EDGE_BOOTSTRAP_URL names an edge on this machine ({}) but TAVRIC_TEST_EDGE_NODE is unset: the node "
          "waits for the relays of a real edge, which a test edge has none of; set TAVRIC_TEST_EDGE_NODE to the test "
          "edge's \"<node id>@<address>\"",
          host));
    }
  }
  if (settings.loopback_edge && !settings.oidc_origin) {
    said.emplace_back(
        "TAVRIC_TEST_EDGE_NODE is set without TAVRIC_TEST_OIDC_ORIGIN: the host trusts only the built-in sign-in "
        "providers and refuses every sign-in at the test edge; set TAVRIC_TEST_OIDC_ORIGIN to the test edge's origin");
  }
  if (settings.loopback_edge && !settings.ca_file) {
    said.emplace_back(
        "TAVRIC_TEST_EDGE_NODE is set without TAVRIC_TEST_EDGE_CA_FILE: the test edge's certificate is checked "
        "against the system's roots and its bootstrap fails; set TAVRIC_TEST_EDGE_CA_FILE to the test edge's CA file");
  }
  if (settings.oidc_origin && !settings.loopback_edge) {
    said.emplace_back(
        "TAVRIC_TEST_OIDC_ORIGIN is ignored without TAVRIC_TEST_EDGE_NODE: the host trusts only the built-in sign-in "
        "providers; set TAVRIC_TEST_EDGE_NODE to the test edge's node, or unset TAVRIC_TEST_OIDC_ORIGIN");
  }
  if (settings.ca_file) {
    if (auto why = unreadable(*settings.ca_file)) {
      said.push_back(
          fmt::format("TAVRIC_TEST_EDGE_CA_FILE \"{}\" cannot be read ({}): the edge's bootstrap fails "
                      "until it names a readable PEM file",
                      *settings.ca_file, *why));
    }
  }
  return said;
}

std::expected<authz_oidc::Issuers, std::string> side_issuers(const RemoteSideSettings& settings) {
  if (!settings.loopback_edge || !settings.oidc_origin) return authz_oidc::built_in_issuers();
  const std::string& origin = *settings.oidc_origin;
  constexpr std::string_view kLoopback = "https://127.0.0.1:";
  // The start is capped at the origin's length because substr throws past the end. An origin
  // shorter than the prefix leaves an empty port and is refused below. A trailing slash is refused
  // too, since it is not a digit.
  const std::string_view port = std::string_view(origin).substr(std::min(origin.size(), kLoopback.size()));
  if (!origin.starts_with(kLoopback) || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(fmt::format("TAVRIC_TEST_OIDC_ORIGIN \"{}\": expected https://127.0.0.1:<port>", origin));
  }
  return authz_oidc::Issuers{.google = origin + "/google", .velid = origin + "/api/realms/velid"};
}

// Reads "<node id>@<address>" and checks the id before the address, so the error names the first
// part that is wrong. The address must be a literal loopback one with a port of one to five
// digits, which keeps this setting from pointing the node at another machine.
std::expected<velid::id::NodeAddr, std::string> loopback_edge_from(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    return std::unexpected(fmt::format("TAVRIC_TEST_EDGE_NODE \"{}\": {}", text, why));
  };
  const auto at = text.find('@');
  if (at == std::string_view::npos) return fail("expected <node id>@<address>");
  const std::string_view id = text.substr(0, at);
  const std::string_view addr = text.substr(at + 1);
  if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return fail("the node id is not 64 lowercase hexadecimal digits");
  }
  // Searched from the end because IPv6 has colons inside the brackets: "[::1]:4433" splits into
  // "[::1]" and "4433". For "[::1]" alone the last colon leaves "1]", which is not a number, so
  // the port is reported missing.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size() ||
      addr.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos || addr.size() - colon - 1 > 5) {
    return fail("the address has no port");
  }
  if (!loopback_host(addr.substr(0, colon))) return fail("the address is not a loopback address");
  return velid::id::NodeAddr{.node_id = std::string(id), .direct_addresses = {std::string(addr)}};
}

// Has three outcomes: an empty optional when no edge is named, which means no remote side at all;
// an error when one is named but the settings cannot carry it; and otherwise the node's options.
// The node's secret seed is asked for only after the checks have passed.
std::expected<std::optional<rpc_side::VelidSideOptions>, std::string> remote_side_options(
    const RemoteSideSettings& settings) {
  if (!names_an_edge(settings)) return std::nullopt;
  if (!settings.state_dir) {
    return std::unexpected(
        std::string("no host state directory — durable TavricConnect authorization requires a persistent grant "
                    "store; refusing to start the Velid node in-memory"));
  }
  std::optional<velid::id::NodeAddr> edge;
  if (settings.loopback_edge) {
    auto parsed = loopback_edge_from(*settings.loopback_edge);
    if (!parsed) return std::unexpected(parsed.error());
    edge = std::move(*parsed);
  }
  const velid_id::Seed seed = velid_id::node_secret_seed();
  auto builder = velid::config::VelidConfig::builder();
  builder.secret_key(seed).data_dir(*settings.state_dir);
  // A test's edge on loopback: direct only, no relays, no discovery.
  if (edge) {
    builder.relay(velid::config::RelayMode::disabled()).bind_addr("127.0.0.1:0");
  } else {
    builder.relay(velid::config::RelayMode::default_relays());
  }
  velid::config::VelidConfig config = builder.build();
  // Has to come before the endpoint config is derived from this one below, or the endpoint would
  // be made with the discovery setting it had before.
  if (edge) config.transport.discovery = velid::config::Discovery::None;

  rpc_side::VelidSideOptions options;
  options.settings.endpoint = config.to_core_endpoint_config();
  options.settings.data_dir = *settings.state_dir;
  if (edge) {
    options.known_peers = {*edge};
    // A test's edge that restarts with a new key keeps its address.
    options.edge_addresses = edge->direct_addresses;
  }
  // The override and folder are copied into the function because it is called long after the
  // settings reference may have ended. The URL is worked out at each call and not fixed here.
  options.cycle = {.bootstrap_url = [override = settings.bootstrap_override,
                                     dir = settings.state_dir] { return registration::bootstrap_url(override, dir); },
                   .state_dir = settings.state_dir};
  options.ca_file = settings.ca_file;
  return options;
}

// Prepares what all starts share and returns the function that performs one start, or an empty one
// when no edge is named. Warnings are logged in both cases, so settings that lead to no remote
// side still leave an explanation.
RemoteSideStart program_remote_side(const RemoteSideSettings& settings,
                                    const std::shared_ptr<local_control::LocalControl>& controls,
                                    RemoteAuthzInputs authz, RemoteSideHost host) {
  const bool edge_on = controls && controls->edge_enabled(controls->preferences());
  for (const std::string& warning : remote_access_warnings(settings, edge_on)) TAVRIC_WARN(kTarget, warning);
  auto prepared = remote_side_options(settings);
  // Only a successful result without options ends here. An error goes on into the returned
  // function, so the caller learns of it as a failed start and not as a host without remote
  // access.
  if (prepared && !*prepared) return {};
  static const consent::HandlerSlot kNoHandler;
  // Chosen before the inputs are moved into the shared parts below, where the members are
  // initialised in order and the gate comes after the move. The static fallback lasts as long as
  // the process, and so outlives the gate's use of it.
  const consent::HandlerSlot& slot = authz.consent ? *authz.consent : kNoHandler;
  auto parts = std::make_shared<const AuthzParts>(AuthzParts{.inputs = std::move(authz),
                                                             .host = host,
                                                             .gate = std::make_shared<consent::PromptGate>(slot),
                                                             .locks = std::make_shared<authz_store::GrantWriteLocks>(),
                                                             .passkey_minutes = passkey_minutes_of(controls)});
  const bool loopback = settings.loopback_edge.has_value();
  const std::optional<std::string> ca_file = settings.ca_file;
  auto trusted = side_issuers(settings);
  // What a relayed source offer's peer lists, and the loop its connections
  // live on: one of each for every start of the side.
  auto sources = std::make_shared<const SourceParts>(
      SourceParts{.catalog = std::make_shared<webdata::WebData>(std::make_shared<DisplayCatalog>()),
                  .loop = platform::webrtc::IceLoop::start()});
  // Everything is captured by value because the starts run after this call has returned. As this
  // is a coroutine lambda, its captures stay in the function object, which must live until the
  // started task is done.
  return [prepared = std::move(prepared), trusted = std::move(trusted), controls, parts, loopback, ca_file, host,
          sources]() -> rt::Task<std::expected<rpc_side::StartedSide, std::string>> {
    if (!prepared) co_return std::unexpected(prepared.error());
    if (!trusted) co_return std::unexpected(trusted.error());
    // A copy, so that the prepared options stay untouched for the next start while this one fills
    // in and finally gives away its own.
    rpc_side::VelidSideOptions options = **prepared;
    // Each start has its own roster, filled by its registration and read by the connect service and the signaling.
    options.set = registration::new_set();
    options.edge_ready = [controls](bool ready) { controls->edge_ready(ready); };
    options.edge_policy_ready = [controls](bool ready) { controls->edge_policy_ready(ready); };
    // One key source for the edge policy here and for the verifier made at install, both using the
    // CA file from the settings.
    auto http = std::make_shared<authz_oidc::HttpJwksSource>(authz_oidc::HttpOptions{.ca_file = ca_file});
    const authz_oidc::Issuers& issuers = *trusted;
    options.policy = std::make_shared<authz_oidc::EdgePolicy>(
        http, issuers, [controls](bool ready) { controls->edge_policy_ready(ready); });
    // Asks the local controls at each call, so that the authenticator, the exposure and the routes
    // follow a change while the node is running.
    const std::function<bool()> ingress = [controls] { return controls->edge_ingress_open(); };
    // Still empty while these services are being built; the install step fills it once the node is
    // up. They are therefore handed the cell and not a state.
    const auto& cell = parts->inputs.installed;
    auto connect = std::make_shared<connect_service::Impl>(
        cell, connect_service::ImplOptions{.wt_endpoints = parts->inputs.wt_endpoints,
                                           .links = std::make_shared<authz_state::StateDirDeviceLinks>(),
                                           .google_issuer = issuers.google,
                                           .velid_issuer = issuers.velid});
    options.services = {std::make_shared<tavric_saas_rpc::TavricConnectServer>(connect)};
    // Reads the same roster as the signaling below, so an edge admitted by this start's
    // registration is known to both. A separate set in either place would leave that one without
    // the registered edges.
    options.authenticator = std::make_shared<connect_service::EdgeRosterAuthenticator>(options.set, ingress);
    auto exposure = std::make_shared<velid::expose::Expose>();
    exposure->expose_http(
        std::string(signaling_expose::kServiceName), signaling_expose::admit_known_edges(options.set, ingress),
        signaling_expose::handler_with({.negotiator = std::make_shared<const signaling_expose::Negotiator>(
                                            signaling_expose::negotiator_from(parts->inputs.relayed, no_negotiator())),
                                        .cell = cell,
                                        .roster = options.set,
                                        .edge_ingress_open = ingress,
                                        .sources = source_route(*sources, cell, options.set, ingress)}));
    options.exposed = {{std::string(signaling_expose::kSignalingAlpn), exposure}};
    // Copies the policy pointer now, because the options are moved away before the node exists and
    // this function runs.
    options.install = [parts, policy = options.policy, http](std::shared_ptr<velid::node::Node> node) {
      return install_authz(std::move(node), parts, policy, http);
    };
    // Takes the two flags by value and reads the address from the running node, since the loopback
    // node binds to port 0 and its real port is known only after the start.
    options.started = [loopback, host](const velid::node::Node& node) {
      const velid::id::NodeAddr addr = node.addr();
      if (host == RemoteSideHost::actor) {
        TAVRIC_INFO(kTarget, "Actor Velid RPC and signaling ready; edge roster fail-closed", {"node_id", addr.node_id});
      } else {
        TAVRIC_INFO("tavric_host",
                    "► Velid node up — TavricConnect RPC (velid/1) + signaling expose (edge-roster gated); legacy "
                    "auth service RETIRED; media ALPN disabled pending Gate-0 admission",
                    {"node_id", addr.node_id});
      }
      if (loopback) {
        TAVRIC_INFO(kTarget, "the remote-access node serves on loopback only", {"node_id", addr.node_id},
                    {"addrs", fmt::format("{}", fmt::join(addr.direct_addresses, ","))});
      }
    };
    auto starting = rpc_side::start_velid_side(std::move(options));
    co_return co_await std::move(starting);
  };
}

}  // namespace tavric_host::host_control_facade
