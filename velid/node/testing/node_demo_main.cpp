// velid-node-demo: one framework node in a process of its own, started from
// a data folder (or in memory), on loopback with the relay off.
//
//   velid-node-demo [--data DIR] [--key-file PATH] [--secret-key-fill BYTE]
//                   [--blobs-cache-bytes N] [--peer ID:PORT]... [--refuse-peers-from N]
//                   [--write KEY=VALUE] [--join NAMESPACE --from ID --author AUTHOR --read KEY]
//                   [--engine-down-first] [--stdin] [--log LEVEL]
//
// Prints "node ID PORT" once started (PORT: its 127.0.0.1 port). `--peer`
// adds the node at 127.0.0.1:PORT as a peer ticket of the configuration;
// `--refuse-peers-from N` refuses the tickets from entry N on when they are
// added, as a transport that will not take their addresses would.
// `--secret-key-fill` configures a secret key of 32 equal bytes (a fixed
// test key, never a real one). `--write` creates a document, writes the
// value under the key and prints "doc NAMESPACE AUTHOR"; `--join` syncs that
// document from node ID (given with `--peer`) and prints "read KEY VALUE".
// Runs until SIGINT or SIGTERM, or with `--stdin` until standard input
// closes; `--engine-down-first` shuts the documents engine down before the
// node. Prints "stopped" after the node's shutdown. A failed start prints
// "velid-node-demo: TEXT" on standard error and exits with 1. Logs go to
// standard error at LEVEL (default "info").
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/docs/events.h"
#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/runtime/fd_watch.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/signal.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/content/content.h"
#include "velid/config/velid_config.h"
#include "velid/docs/docs.h"
#include "velid/node/node.h"
#include "velid/ticket/testing/ticket_text.h"

namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using rt::Task;
using velid::docs::Bytes;
using velid::node::Node;

constexpr const char* kUsage =
    "usage: velid-node-demo [--data DIR] [--key-file PATH] [--secret-key-fill BYTE] [--blobs-cache-bytes N] "
    "[--peer ID:PORT]... [--refuse-peers-from N] [--write KEY=VALUE] "
    "[--join NAMESPACE --from ID --author AUTHOR --read KEY] [--engine-down-first] [--stdin] [--log LEVEL]";

struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> peers;
  std::set<std::string> flags;
  bool has(const std::string& name) const { return values.contains(name); }
};

std::optional<Options> parse(int argc, char** argv) {
  static const std::set<std::string> kFlags{"engine-down-first", "stdin"};
  static const std::set<std::string> kValues{"data",
                                             "key-file",
                                             "secret-key-fill",
                                             "blobs-cache-bytes",
                                             "refuse-peers-from",
                                             "write",
                                             "join",
                                             "from",
                                             "author",
                                             "read",
                                             "log"};
  Options out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.starts_with("--")) return std::nullopt;
    const std::string name = arg.substr(2);
    if (kFlags.contains(name)) {
      out.flags.insert(name);
    } else if ((kValues.contains(name) || name == "peer") && i + 1 < argc) {
      if (name == "peer") {
        out.peers.emplace_back(argv[++i]);
      } else {
        out.values[name] = argv[++i];
      }
    } else {
      return std::nullopt;
    }
  }
  const bool joining = out.has("join") || out.has("from") || out.has("author") || out.has("read");
  if (joining && !(out.has("join") && out.has("from") && out.has("author") && out.has("read"))) return std::nullopt;
  if (out.has("write") && out.values["write"].find('=') == std::string::npos) return std::nullopt;
  return out;
}

Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

velid::config::VelidConfig configure(const Options& o) {
  auto b = velid::config::VelidConfig::builder();
  b.relay(velid::config::RelayMode::disabled()).bind_addr("127.0.0.1:0");
  if (o.has("data")) b.data_dir(o.values.at("data"));
  if (o.has("key-file")) b.secret_key_file(o.values.at("key-file"));
  if (o.has("secret-key-fill")) {
    velid::id::Bytes32 key{};
    key.fill(static_cast<std::uint8_t>(std::stoul(o.values.at("secret-key-fill"))));
    b.secret_key(key);
  }
  if (o.has("blobs-cache-bytes")) b.blobs_cache_bytes(std::stoull(o.values.at("blobs-cache-bytes")));
  for (const auto& p : o.peers) {
    const auto colon = p.rfind(':');
    b.peer_addr(velid::ticket::testing::ticket_at(p.substr(0, colon),
                                                  static_cast<std::uint16_t>(std::stoul(p.substr(colon + 1)))));
  }
  return b.build();
}

Task<velid::node::Result<std::shared_ptr<Node>>> start(const Options& o) {
  auto config = configure(o);
  if (!o.has("refuse-peers-from")) {
    auto starting = Node::start_with_alpns(std::move(config), {});
    co_return co_await std::move(starting);
  }
  const std::size_t refused_from = std::stoul(o.values.at("refuse-peers-from"));
  auto added = std::make_shared<std::size_t>(0);
  auto starting = Node::start_with_ticket_adder(
      std::move(config), {},
      [refused_from, added](const Node& node, const velid::ticket::Ticket& t) -> velid::node::Result<std::string> {
        if ((*added)++ >= refused_from) return std::unexpected(velid::error::Error::transport("refused by the demo"));
        return node.add_ticket_addr(t);
      });
  co_return co_await std::move(starting);
}

std::string port_of(const Node& node) {
  for (const auto& a : node.addr().direct_addresses) {
    if (a.starts_with("127.0.0.1:")) return a.substr(a.find(':') + 1);
  }
  return "-";
}

Task<bool> write(const Node& node, std::string item) {
  const auto eq = item.find('=');
  const velid::docs::Docs docs = node.docs();
  auto author = docs.default_author();
  auto creating = docs.create();
  auto doc = co_await std::move(creating);
  if (!author || !doc) {
    std::cerr << "velid-node-demo: " << (author ? doc.error() : author.error()).display() << std::endl;
    co_return false;
  }
  auto setting = doc->set_bytes(*author, bytes_of(item.substr(0, eq)), bytes_of(item.substr(eq + 1)));
  auto set = co_await std::move(setting);
  if (!set) {
    std::cerr << "velid-node-demo: " << set.error().display() << std::endl;
    co_return false;
  }
  std::cout << "doc " << doc->namespace_id()->to_hex() << " " << *author << std::endl;
  co_return true;
}

// The entry comes with the sync; its value is fetched after it, and the
// document's events tell when it is complete here.
Task<std::string> read_synced(velid::docs::Doc doc, velid::docs::DocEvents events, std::string author,
                              std::string key) {
  for (;;) {
    auto reading = doc.get_exact(author, bytes_of(key));
    auto got = co_await std::move(reading);
    if (got) co_return *got ? std::string((*got)->begin(), (*got)->end()) : "failed no entry";
    if (got.error().get<velid_transport_core::content::CoreContentPending>() == nullptr)
      co_return "failed " + got.error().display();
    for (bool ready = false; !ready;) {
      auto ev = co_await rt::timeout(30s, events.recv());
      if (!ev || !ev->has_value()) co_return "failed no content within 30 s";
      ready = std::holds_alternative<platform::docs::ContentReady>(**ev);
    }
  }
}

Task<bool> join(const Node& node, Options o) {
  auto ns = velid::id::NamespaceId::from_hex(o.values["join"]);
  if (!ns) {
    std::cerr << "velid-node-demo: " << ns.error().display() << std::endl;
    co_return false;
  }
  const std::string from = o.values["from"];
  const velid::docs::Docs docs = node.docs();  // the call's frame refers to it
  auto joining = docs.join_and_subscribe_namespace(*ns, from);
  auto joined = co_await std::move(joining);
  if (!joined) {
    std::cerr << "velid-node-demo: " << joined.error().display() << std::endl;
    co_return false;
  }
  auto syncing = joined->first.registry_core().sync_with_timeout(std::vector<std::string>(1, from), 30s);
  if (auto synced = co_await std::move(syncing); !synced) {
    std::cout << "read " << o.values["read"] << " failed " << synced.error().message() << std::endl;
    co_return true;
  }
  auto reading = read_synced(joined->first, joined->second, o.values["author"], o.values["read"]);
  const std::string value = co_await std::move(reading);
  std::cout << "read " << o.values["read"] << " " << value << std::endl;
  co_return true;
}

// Ends at end of file or a read error on standard input.
Task<void> stdin_closed() {
  rt::FdWatch in(::dup(STDIN_FILENO));
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(in.fd(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (n < 0) co_await in.readable();
  }
}

// Made before the node starts, so that a signal sent once "node" is printed
// (or even before) is counted rather than ending the process unhandled.
struct StopSignals {
  rt::SignalStream interrupts{SIGINT};
  rt::SignalStream terms{SIGTERM};
};

Task<void> until_stopped(const StopSignals& signals, bool watch_stdin) {
  if (watch_stdin) {
    (void)co_await rt::select_biased(signals.interrupts.recv(), signals.terms.recv(), stdin_closed());
  } else {
    (void)co_await rt::select_biased(signals.interrupts.recv(), signals.terms.recv());
  }
}

Task<int> run(Options o) {
  const StopSignals signals;
  auto starting = start(o);
  auto started = co_await std::move(starting);
  if (!started) {
    std::cerr << "velid-node-demo: " << started.error().display() << std::endl;
    co_return 1;
  }
  const std::shared_ptr<Node> node = std::move(*started);
  std::cout << "node " << node->id() << " " << port_of(*node) << std::endl;
  bool ok = true;
  if (o.has("write")) {
    auto writing = write(*node, o.values["write"]);
    ok = co_await std::move(writing);
  }
  if (ok && o.has("join")) {
    auto joining = join(*node, o);
    ok = co_await std::move(joining);
  }
  if (ok) {
    auto stopping = until_stopped(signals, o.flags.contains("stdin"));
    co_await std::move(stopping);
  }
  if (o.flags.contains("engine-down-first")) {
    auto engine_down = node->core().docs_client().engine->shutdown();
    co_await std::move(engine_down);
  }
  auto closing = node->shutdown();
  co_await std::move(closing);
  std::cout << "stopped" << std::endl;
  co_return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage << std::endl;
    return 2;
  }
  const std::string level = options->has("log") ? options->values["log"] : "info";
  auto filter = platform::log::Filter::parse(level);
  if (!filter) {
    std::cerr << "velid-node-demo: unknown log level " << level << std::endl;
    return 2;
  }
  platform::log::install_global(std::make_shared<platform::log::FormattedReceiver>(stderr, false, nullptr), *filter);
  return rt::Runtime::multi_thread(2).block_on(run(std::move(*options)));
}
