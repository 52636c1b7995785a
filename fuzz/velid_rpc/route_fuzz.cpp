// Routing of hostile calls: the input is a call header as lines (service,
// method, version, session id, mode, deadline, then metadata keys and values
// alternating) or, after a first line "raw", header bytes as they came.
// Every call is routed or refused with a status; a routed call holds a drain
// ticket that goes with it.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid/rpc/auth.h"
#include "velid/rpc/server/dispatcher.h"

namespace {

namespace rt = platform::runtime;
namespace server = velid::rpc::server;
namespace envelope = velid_transport_core::envelope;

class Stub final : public server::ServiceDispatch {
 public:
  explicit Stub(std::string n) : name_(std::move(n)) {}
  std::string name() const override { return name_; }
  std::int32_t version() const override { return 1; }
  std::vector<std::string> methods() const override { return {"Echo"}; }
  std::optional<server::CapabilityRequirement> service_requires() const override {
    return velid::rpc::auth::require_role("admin");
  }
  rt::Task<void> dispatch(std::string /*m*/, server::Call /*c*/) override { co_return; }
  std::string name_;
};

// The from_chars result is dropped, so text that doesn't parse or doesn't fit leaves v at zero:
// "12x" gives 12, "+5" gives 0, and "200" read as int8_t gives 0.
template <typename T>
T number(std::string_view s) {
  T v{};
  (void)std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Built once and shared by all inputs, so whatever a call leaves in it is still there for the next
// one. "S" is registered as shared; "C" is in the session map and also has a factory.
const server::Dispatcher& dispatcher() {
  static const server::Dispatcher d = [] {
    server::DispatcherConfig c;
    c.shared = std::make_shared<const server::ServiceMap>(server::ServiceMap{{{"S", 1}, std::make_shared<Stub>("S")}});
    c.sessions =
        std::make_shared<const server::ServiceMap>(server::ServiceMap{{{"C", 1}, std::make_shared<Stub>("C")}});
    c.factories = std::make_shared<const server::FactoryMap>(server::FactoryMap{
        {{"C", 1}, []() -> std::expected<velid::rpc::sessions::SessionInstance, velid::rpc::sessions::SessionError> {
           return velid::rpc::sessions::SessionInstance(std::make_shared<Stub>("C"));
         }}});
    c.held = std::make_shared<velid::rpc::held::HeldResources>();
    return server::Dispatcher(c);
  }();
  return d;
}

std::vector<std::uint8_t> header_bytes(std::string_view in) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound is inclusive, so empty input yields one empty line and a trailing newline yields a
  // last empty one.
  while (start <= in.size()) {
    std::size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    lines.push_back(in.substr(start, end - start));
    start = end + 1;
  }
  if (!lines.empty() && lines[0] == "raw") {
    // Skips "raw" and its newline; the min covers input that is just "raw", which gives an empty
    // header.
    const std::size_t skip = std::min(in.size(), std::size_t{4});
    return {in.begin() + static_cast<std::ptrdiff_t>(skip), in.end()};
  }
  // Pads to the six fixed fields, so short input reads as empty strings and zeros.
  lines.resize(std::max<std::size_t>(lines.size(), 6));
  envelope::StreamHeader h{
      .service = std::string(lines[0]), .method = std::string(lines[1]), .version = number<std::int32_t>(lines[2])};
  h.session_id = number<std::int32_t>(lines[3]);
  h.serialization_mode = number<std::int8_t>(lines[4]);
  h.deadline = number<std::int16_t>(lines[5]);
  // A key without a value is dropped: with nine lines, 6 and 7 form a pair and 8 is ignored.
  for (std::size_t i = 6; i + 1 < lines.size(); i += 2) {
    h.metadata_keys.emplace_back(lines[i]);
    h.metadata_values.emplace_back(lines[i + 1]);
  }
  auto bytes = envelope::encode_stream_header(h);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rt::Runtime runtime = rt::Runtime::current_thread();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The bytes are a parameter, not a capture, so they live in the coroutine frame.
  runtime.block_on([](std::vector<std::uint8_t> bytes) -> rt::Task<void> {
    auto [tx, rx] = velid_transport_core::reactor::response_channel_with_limits(4, 1 << 20);
    // Every input reuses connection id 1, hence the close_connection(1) before the coroutine ends.
    server::CallParts parts{.connection_id = 1, .peer = "peer", .header_bytes = std::move(bytes), .responses = tx};
    const auto& d = dispatcher();
    {
      // The inner braces destroy the route before the in-flight count is read; a routed call still
      // alive there would hold its ticket.
      server::Route r = d.route_unstamped(parts);
      if (auto* refused = std::get_if<server::RpcStatus>(&r); refused != nullptr && refused->code == 0) std::abort();
    }
    if (d.config().drain->in_flight.load() != 0) std::abort();  // a dropped route keeps no ticket
    (void)d.config().store->close_connection(1);
    co_return;
  }(header_bytes(in)));
  return 0;
}
