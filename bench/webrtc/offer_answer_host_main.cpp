// The host's side of the offer benchmark (offer_answer_bench.mjs): one
// process that answers offers one after another, as a running host does, so
// what is measured is a warm negotiation and not a process start. One JSON
// object a line each way:
//
//   in:  {"offer": "<sdp>"}
//   out: {"answer": "<sdp>", "took_us": n} or {"error": "<text>"}
//
// took_us is the negotiation alone, offer in to answer out. Each answered
// connection is closed before the next offer is read. The ICE servers come
// from TAVRIC_ICE_STUN as in the host (the benchmark's local server); unset,
// there are none, so the benchmark never reaches a public server.
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/sessions/signaling/negotiation.h"
#include "platform/env/env.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"

namespace rt = platform::runtime;
namespace sig = tavric_host::signaling;
namespace sra = tavric_host::session_root_adapter;
using nlohmann::json;

namespace {

rt::Task<int> serve() {
  auto loop = platform::webrtc::IceLoop::start();
  auto owner = sra::RootsHandle::create();
  for (;;) {
    auto reading = rt::spawn_blocking([]() -> std::optional<std::string> {
      std::string l;
      if (!std::getline(std::cin, l)) return std::nullopt;
      return l;
    });
    auto line = co_await std::move(reading);
    if (!line || !*line) break;
    json in = json::parse(**line, nullptr, false);
    if (!in.is_object()) co_return 2;
    std::optional<std::expected<sig::Negotiated, sig::NegotiationError>> result;
    std::chrono::steady_clock::duration took{};
    {
      auto accepted = owner.accept();
      if (!accepted) co_return 1;
      sig::NegotiationOptions options{
          .track_owner = std::move(*accepted), .loop = loop, .local_addresses = {"127.0.0.1"}};
      const auto started = std::chrono::steady_clock::now();
      auto negotiating = sig::negotiate_with_track_owner(in.value("offer", std::string()), std::move(options));
      result = co_await std::move(negotiating);
      took = std::chrono::steady_clock::now() - started;
    }
    auto& done = *result;
    if (!done) {
      std::cout << json{{"error", done.error().message}}.dump() << std::endl;
      continue;
    }
    std::cout << json{{"answer", done->answer},
                      {"took_us", std::chrono::duration_cast<std::chrono::microseconds>(took).count()}}
                     .dump()
              << std::endl;
    auto closing = done->carrier->close_joined();
    co_await std::move(closing);
    auto pc_closing = done->pc->close();
    co_await std::move(pc_closing);
  }
  auto shutting = owner.shutdown();
  (void)co_await std::move(shutting);
  co_return 0;
}

}  // namespace

int main() {
  const platform::env::Value named = platform::env::read("TAVRIC_ICE_STUN");
  const platform::env::ScopedVar stun("TAVRIC_ICE_STUN", named.text() ? std::string(*named.text()) : std::string());
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on(serve());
}
