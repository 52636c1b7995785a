// The fake edge as a process, for tests that run the real program against
// it. It starts the edge on loopback, tells where it is on stdout, one
// "<key> <value>" line each, then "ready", and answers one line per command
// read from stdin:
//
//   host <node id>@<IP:port>   the host's node address (no discovery here)     -> "ok" | "error <why>"
//   policy <client id>         serve a host policy naming the velid issuer     -> "ok"
//   relay <node id>            relay an offer to that host's signaling service -> "relayed <status> <body end>" |
//                                                                                 "refused <why>"
//   sources <node id>          relay a source offer without a subject there    -> "relayed <status> <body end>" |
//                                                                                 "refused <why>"
//   drop <node id>             close the kept signaling connection to it       -> "dropped" | "none"
//   begin <node id>            forward a sign-in start to its "TavricConnect"  -> "begun" | "failed <status>"
//   mint <node id> <thumbprint> <client id> [link]
//                              a viewer's sign-in with that key, through to    -> "minted <JSON>" | "failed <status>"
//                              the capability (the host's owner is asked;
//                              with "link", offered to link this computer)
//   start <node id> <edge session> <thumbprint>
//                              a page's sign-in start for that key            -> "begun <txn id> <nonce>" |
//                                                                                 "failed <status>"
//   token <nonce> <subject> <client id>
//                              the velid issuer's ID token for a passkey      -> "token <JWT>"
//                              sign-in carrying that nonce
//   finish <node id> <edge session> <txn id> <subject> <ID token>
//                              establish the identity, then mint (the host's  -> "minted <JSON>" | "failed <status>"
//                              owner is asked)
//   again <node id> <edge session> <grant id hex> <subject>
//                              a new capability from the standing grant       -> "minted <JSON>" | "failed <status>"
//   offer <node id> <capability> <SDP file> <answer file>
//                              relay the offer in that file with that          -> "answered <status> <microseconds>" |
//                              capability; a 200's body goes to the answer        "refused <why>"
//                              file, the time is the relay's, offer to answer
//   calls                      what the desktop service was asked              -> "first_launch N startup M"
//   policy_hosts               the "host" of each host-policy request so far   -> "hosts <name> ..." (in order)
//   quit                       withdraw the edge and end
//
// Usage: tavric_fake_edge
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "tests/fake_edge/fake_edge.h"

namespace {

namespace rt = platform::runtime;
using tavric_test::fake_edge::FakeEdge;

void say(const std::string& line) { std::cout << line << std::endl; }

// "minted <JSON>": every text here is hex, a node id or an address, none needs escaping.
// `text` as a JSON string: the device link is JSON text of its own.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      out += kHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void say_minted(const tavric_test::fake_edge::MintedCapability& minted) {
  std::string candidates;
  for (const auto& c : minted.wt_candidates) candidates += (candidates.empty() ? "\"" : ",\"") + c + "\"";
  say(R"(minted {"capability":")" + minted.capability + R"(","challenge":")" + minted.challenge_hex +
      R"(","host_node_id":")" + minted.host_node_id + R"(","attempt_id":)" + std::to_string(minted.attempt_id) +
      R"(,"wt_candidates":[)" + candidates + R"(],"wt_cert_sha256":")" + minted.wt_cert_sha256 + R"(","grant_id":")" +
      minted.grant_id_hex + R"(","issued_mode":)" + std::to_string(minted.issued_mode) + R"(,"device_link":)" +
      json_string(minted.device_link) + "}");
}

std::string addr_text(const velid::id::NodeAddr& addr) {
  return addr.direct_addresses.empty() ? addr.node_id : addr.node_id + "@" + addr.direct_addresses.front();
}

// "hosts <name> ...": the "host" each host-policy request carried, in order.
void say_policy_hosts(const FakeEdge& edge) {
  constexpr std::string_view kAsk = "/_velid/host-policy.json?host=";
  std::string hosts = "hosts";
  for (const std::string& path : edge.https().requests()) {
    if (path.starts_with(kAsk)) hosts += " " + path.substr(kAsk.size());
  }
  say(hosts);
}

// The host's own answer to its NodeInfo "describe".
rt::Task<void> describe(const FakeEdge& edge, const std::string& host) {
  auto describing = edge.describe(host);
  auto who = co_await std::move(describing);
  say(who ? "described " + *who : "failed " + who.error());
}

rt::Task<void> answer(FakeEdge& edge, const std::string& command, const std::string& arg) {
  if (command == "host") {
    const auto at = arg.find('@');
    if (at == std::string::npos) {
      say("error expected <node id>@<address>");
      co_return;
    }
    auto added = edge.node().add_node_addr({.node_id = arg.substr(0, at), .direct_addresses = {arg.substr(at + 1)}});
    say(added ? "ok" : "error " + added.error().display());
  } else if (command == "policy") {
    edge.publish_policy(arg);
    say("ok");
  } else if (command == "relay") {
    // A capability is 64 characters; the host never holds this one.
    auto relaying = edge.relay_offer(arg, std::string(64, 'e'), "v=0");
    auto reply = co_await std::move(relaying);
    if (reply.refused || !reply.status()) {
      say("refused " + reply.failure);
    } else {
      say("relayed " + std::to_string(*reply.status()) + " " + reply.tail(23));
    }
  } else if (command == "sources") {
    // A source offer with no subject: the host's route refuses it before anything else.
    auto relaying = edge.relay_offer(arg, "", "v=0", "/webrtc/sources");
    auto reply = co_await std::move(relaying);
    if (reply.refused || !reply.status()) {
      say("refused " + reply.failure);
    } else {
      say("relayed " + std::to_string(*reply.status()) + " " + reply.tail(23));
    }
  } else if (command == "drop") {
    say(edge.close_signaling(arg) ? "dropped" : "none");
  } else if (command == "begin") {
    // A page's session and its key's thumbprint (43 base64url characters).
    auto beginning = edge.begin_identity(arg, "edge-session-1", std::string(43, 'A'));
    auto begun = co_await std::move(beginning);
    say(begun ? "begun" : "failed " + begun.error());
  } else if (command == "describe") {
    co_await describe(edge, arg);
  } else if (command == "mint") {
    // The thumbprint and the policy's client id follow the node id.
    std::istringstream rest(arg);
    std::string host;
    std::string thumbprint;
    std::string client_id;
    std::string link;
    rest >> host >> thumbprint >> client_id >> link;
    auto minting = edge.sign_in_and_mint(host, thumbprint, client_id, link == "link");
    auto minted = co_await std::move(minting);
    if (!minted) {
      say("failed " + minted.error());
      co_return;
    }
    say_minted(*minted);
  } else if (command == "start") {
    std::istringstream rest(arg);
    std::string host;
    std::string session;
    std::string thumbprint;
    rest >> host >> session >> thumbprint;
    auto beginning = edge.begin_sign_in(host, session, thumbprint);
    auto begun = co_await std::move(beginning);
    say(begun ? "begun " + begun->txn_id + " " + begun->oidc_nonce : "failed " + begun.error());
  } else if (command == "token") {
    std::istringstream rest(arg);
    std::string nonce;
    std::string subject;
    std::string client_id;
    rest >> nonce >> subject >> client_id;
    say("token " + edge.id_token(nonce, subject, client_id));
  } else if (command == "finish" || command == "again") {
    std::istringstream rest(arg);
    std::string host;
    std::string session;
    std::string txn_or_grant;
    std::string subject;
    std::string token;
    rest >> host >> session >> txn_or_grant >> subject >> token;
    auto minting = command == "finish" ? edge.finish_sign_in(host, session, txn_or_grant, token, subject)
                                       : edge.reconnect(host, session, txn_or_grant, subject);
    auto minted = co_await std::move(minting);
    if (minted) {
      say_minted(*minted);
    } else {
      say("failed " + minted.error());
    }
  } else if (command == "offer") {
    std::istringstream rest(arg);
    std::string host;
    std::string capability;
    std::string sdp_file;
    std::string answer_file;
    rest >> host >> capability >> sdp_file >> answer_file;
    std::ifstream in(sdp_file, std::ios::binary);
    const std::string sdp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto started = std::chrono::steady_clock::now();
    auto relaying = edge.relay_offer(host, capability, sdp);
    auto reply = co_await std::move(relaying);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    if (reply.refused || !reply.status()) {
      say("refused " + reply.failure);
    } else {
      std::ofstream(answer_file, std::ios::binary) << reply.body();
      say("answered " + std::to_string(*reply.status()) + " " + std::to_string(took));
    }
  } else if (command == "restart") {
    // The edge coming back with a new node key on the same address; the hosts it knew must be told again.
    auto restarting = edge.restart();
    const bool restarted = co_await std::move(restarting);
    say(restarted ? "edge " + addr_text(edge.node().addr()) : std::string("failed restart"));
  } else if (command == "policy_hosts") {
    say_policy_hosts(edge);
  } else if (command == "calls") {
    say("first_launch " + std::to_string(edge.calls().first_launches.load()) + " startup " +
        std::to_string(edge.calls().startups.load()));
  } else {
    say("error unknown command " + command);
  }
}

rt::Task<int> run() {
  auto edge = co_await FakeEdge::start();
  if (!edge) {
    std::cerr << "the fake edge did not start\n";
    co_return 1;
  }
  say("bootstrap_url " + edge->bootstrap_url());
  say("ca_file " + edge->ca_file());
  say("edge " + addr_text(edge->node().addr()));
  say("ready");
  for (;;) {
    auto reading = rt::spawn_blocking([]() -> std::optional<std::string> {
      std::string line;
      if (!std::getline(std::cin, line)) return std::nullopt;
      return line;
    });
    auto line = co_await reading;
    if (!line || !*line || **line == "quit") break;
    std::istringstream words(**line);
    std::string command;
    std::string arg;
    words >> command;
    std::getline(words >> std::ws, arg);
    co_await answer(*edge, command, arg);
  }
  co_await edge->shutdown();
  co_return 0;
}

}  // namespace

int main() { return rt::Runtime::multi_thread(2).block_on(run()); }
