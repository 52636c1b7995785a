/*
 * Checks PortReuse and its record file, bind-ports.json, inside the fixture's scratch directory.
 * Bound address strings go through record() into the file, and preferred() reads the file back and
 * offers the ports that can still be bound. Log messages are part of the checked behaviour: the
 * fixture swaps in a recording receiver, and its counts add up over the steps of one test, so
 * those steps depend on their order. Real UDP sockets are held or released to make a recorded port
 * taken or free.
 */
#include "velid-transport-core/bind_ports/bind_ports.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "tests/support/scratch_dir.h"

namespace velid_transport_core::bind_ports {
namespace {

using platform::log::testing::RecordingReceiver;

// A UDP socket held on a free loopback-any port for the test's length.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  explicit HeldPort(bool v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (v6) {
      // Without V6ONLY, a wildcard v6 socket on a dual-stack system also claims the same port for
      // IPv4, which would blur tests that treat the two families separately.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      // A zeroed address means the wildcard address and port 0, so the kernel picks a free port;
      // getsockname then tells which one it was.
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin6_port);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    }
  }
  // Closing the socket frees the port. released_port depends on this: its temporary HeldPort dies
  // once the number has been copied out.
  ~HeldPort() { ::close(fd); }
};

// A port that was free a moment ago.
std::uint16_t released_port(bool v6) { return HeldPort(v6).port; }

class BindPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingReceiver>();
    // Has to be in place before the test body runs, or messages logged by PortReuse would miss
    // log_ and the counts would stay at zero.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("velid_transport_core=debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  // Callers pass the fixed start of a message, because some messages go on with an error text, as
  // after "could not record bound ports: ".
  std::size_t count(std::string_view prefix) const { return log_->count(prefix); }

  std::shared_ptr<RecordingReceiver> log_;
  test_support::ScratchDir dir_{"bind-ports"};
};

// A family is reused when it would bind to port 0. One fixed or unparsable v4 address turns reuse
// off as a whole, even though the v6 address was left unset.
TEST_F(BindPortsTest, ForNodeReusesOnlyEphemeralBindsOfTheFamiliesInUse) {
  struct Case {
    const char* name;
    CoreEndpointConfig config;
    bool reuse;
    bool v4;
    bool v6;
    std::optional<std::string> v4_ip;
  };
  auto cfg = [](auto edit) {
    CoreEndpointConfig c;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"default record", {}, true, true, true, {}},
      {"reuse off", cfg([](auto& c) { c.reuse_bind_ports = false; }), false, false, false, {}},
      {"fixed port", cfg([](auto& c) { c.bind_addr = "0.0.0.0:4433"; }), false, false, false, {}},
      {"ephemeral", cfg([](auto& c) { c.bind_addr = " 0.0.0.0:0 "; }), true, true, true, "0.0.0.0"},
      {"unparsable", cfg([](auto& c) { c.bind_addr = "localhost:0"; }), false, false, false, {}},
      {"no ip transports", cfg([](auto& c) { c.clear_ip_transports = true; }), false, false, false, {}},
      {"no ip transports, v6 bound",
       cfg([](auto& c) {
         // Clearing the IP transports drops the default binds, so just the explicitly given v6
         // address counts: v4 is false and v6 true.
         c.clear_ip_transports = true;
         c.bind_addr_v6 = "[::]:0";
       }),
       true,
       false,
       true,
       {}},
  };
  for (const Case& c : cases) {
    auto r = PortReuse::for_node(&c.config, dir_.path());
    ASSERT_EQ(r.has_value(), c.reuse) << c.name;
    // Rows without reuse end here, so their v4, v6 and v4_ip columns are not compared.
    if (!r) continue;
    EXPECT_EQ(r->reuse_v4(), c.v4) << c.name;
    EXPECT_EQ(r->reuse_v6(), c.v6) << c.name;
    EXPECT_EQ(r->v4_ip() ? std::optional(r->v4_ip()->to_string()) : std::nullopt, c.v4_ip) << c.name;
    EXPECT_EQ(r->path(), dir_.path() / "bind-ports.json") << c.name;
  }
  // A null config acts like the default record: both families are reused and no IP is pinned.
  // Later tests use this as the shortest way to a full PortReuse.
  auto none = PortReuse::for_node(nullptr, dir_.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->reuse_v4() && none->reuse_v6() && !none->v4_ip() && !none->v6_ip());
}

TEST_F(BindPortsTest, TheRecordIsWrittenInOneExactFormAndReadInManyForms) {
  // The comparison is byte for byte, including key order, indent and final newline. Other tests
  // compare the file on disk with serialize() output and so lean on this form.
  EXPECT_EQ(serialize({.v4 = 5000, .v6 = 5001}),
            "{\n  \"schema\": \"velid.bind-ports\",\n  \"version\": 1,\n  \"v4\": 5000,\n  \"v6\": 5001\n}\n");
  // A port that is not set is left out instead of being written as null.
  EXPECT_EQ(serialize({.v6 = 7}), "{\n  \"schema\": \"velid.bind-ports\",\n  \"version\": 1,\n  \"v6\": 7\n}\n");

  struct Case {
    const char* text;
    std::optional<std::uint16_t> v4;
    std::optional<std::uint16_t> v6;
    const char* error;  // a prefix; null: parses
  };
  // Keys may come in any order, and the unknown key "extra" is skipped even though it repeats "x"
  // inside; a repeated known key is an error. The array form is positional (schema, version, v4,
  // v6) and may stop early, so [..., 1, null, 9] gives no v4 and v6 = 9. Port 0 reads as no port.
  const Case cases[] = {
      {R"({"v6":2,"extra":{"x":1,"x":2},"version":1,"schema":"velid.bind-ports","v4":1})", 1, 2, nullptr},
      {R"(["velid.bind-ports",1,null,9])", {}, 9, nullptr},
      {R"(["velid.bind-ports",1])", {}, {}, nullptr},
      {R"({"schema":"velid.bind-ports","version":1,"v4":0,"v6":null})", {}, {}, nullptr},
      {R"({"schema":"velid.bind-ports","version":1,"v4":1,"v4":2})", {}, {}, "duplicate field `v4`"},
      {R"({"version":1})", {}, {}, "missing field `schema`"},
      {R"({"schema":"velid.bind-ports","version":1,"v4":70000})", {}, {}, "invalid value: integer `70000`"},
      {R"({"schema":"velid.bind-ports","version":-1})", {}, {}, "invalid value"},
      {R"(["velid.bind-ports"])", {}, {}, "invalid length 1, expected struct Record"},
      {R"("text")", {}, {}, "invalid type: string \"text\", expected struct Record"},
      {R"({"schema":)", {}, {}, "[json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    if (c.error == nullptr) {
      // The streamed text is evaluated on failure alone, so error() is not called on a result that
      // holds a value.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(r->v4, c.v4) << c.text;
      EXPECT_EQ(r->v6, c.v6) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << ": " << r.error();
    }
  }
}

TEST_F(BindPortsTest, RecordWritesTheBoundPortsOnceAndOnlyWhenTheyChange) {
  auto reuse = PortReuse::for_node(nullptr, dir_.path()).value();
  const std::string file = (dir_.path() / "bind-ports.json").string();

  reuse.record({"0.0.0.0:0", "[::]:0"});
  EXPECT_FALSE(std::filesystem::exists(file)) << "port-0 entries record nothing";

  // Port 0 is passed over and one port per family is kept: 4000 for v4, and 4001 rather than 4002
  // for v6.
  reuse.record({"0.0.0.0:0", "0.0.0.0:4000", "[::]:4001", "[::1]:4002"});
  EXPECT_EQ(dir_.read("bind-ports.json"), serialize({.v4 = 4000, .v6 = 4001}));
  EXPECT_EQ(count("recorded bound ports"), 1u);

  // The same ports again: an extra key in the file proves it was not rewritten.
  dir_.write("bind-ports.json", R"({"schema":"velid.bind-ports","version":1,"v4":4000,"v6":4001,"note":1})");
  reuse.record({"0.0.0.0:4000", "[::]:4001"});
  EXPECT_NE(dir_.read("bind-ports.json").find("note"), std::string::npos);
  EXPECT_EQ(count("recorded bound ports"), 1u);

  // A failed write (the temporary name is a folder) keeps the record and warns.
  const auto tmp = dir_.path() / ("bind-ports.json.tmp-" + std::to_string(::getpid()));
  std::filesystem::create_directory(tmp);
  // The child makes the folder non-empty, so it cannot be cleared away by removing a single file
  // or an empty folder, and the write stays blocked.
  std::filesystem::create_directory(tmp / "busy");
  reuse.record({"0.0.0.0:4100"});
  EXPECT_NE(dir_.read("bind-ports.json").find("note"), std::string::npos);
  EXPECT_EQ(count("could not record bound ports: "), 1u);
  // The temporary name depends on the process id alone, so leaving the folder here would make the
  // next record() in this test fail too.
  std::filesystem::remove_all(tmp);

  // Only the families reuse covers are recorded.
  CoreEndpointConfig v6_only;
  v6_only.clear_ip_transports = true;
  v6_only.bind_addr_v6 = "[::]:0";
  // The v4 address is ignored, and the 4000 still in the file is not carried over: the new record
  // holds v6 = 4201 alone.
  PortReuse::for_node(&v6_only, dir_.path())->record({"0.0.0.0:4200", "[::]:4201"});
  EXPECT_EQ(dir_.read("bind-ports.json"), serialize({.v6 = 4201}));

  CoreEndpointConfig off;
  off.reuse_bind_ports = false;
  EXPECT_FALSE(PortReuse::for_node(&off, dir_.path()));
}

TEST_F(BindPortsTest, PreferredOffersTheRecordedPortsThatAreStillFree) {
  auto reuse = PortReuse::for_node(nullptr, dir_.path()).value();
  EXPECT_EQ(reuse.preferred(), PreferredPorts{});
  EXPECT_EQ(log_->events().size(), 0u) << "a missing record is silent";

  const std::uint16_t v6 = released_port(true);
  {
    // Holds the v4 port until the block ends, so preferred() finds it in use while the released v6
    // port can be bound. The families are judged separately: v4 comes back empty and v6 is still
    // offered.
    HeldPort taken(false);
    dir_.write("bind-ports.json", serialize({.v4 = taken.port, .v6 = v6}));
    const PreferredPorts p = reuse.preferred();
    EXPECT_EQ(p.v4, std::nullopt);
    EXPECT_EQ(p.v6, v6);
    EXPECT_EQ(count("last bound port is not available, binding a fresh one: Address already in use"), 1u);
    // The v4 port drawn here differs from taken.port, because that socket is still open and the
    // kernel does not hand out its port.
    reuse.record({"0.0.0.0:" + std::to_string(released_port(false)), "[::]:" + std::to_string(v6)});
    EXPECT_NE(PortReuse::read(reuse.path())->v4, taken.port) << "the record holds the fresh port";
  }

  // The text parses and 4000 is a valid port, but version 2 makes the whole record count as
  // absent. The next record() replaces it with a version 1 file.
  dir_.write("bind-ports.json", R"({"schema":"velid.bind-ports","version":2,"v4":4000})");
  EXPECT_EQ(reuse.preferred(), PreferredPorts{});
  EXPECT_EQ(count("ignoring bind-port record with an unknown schema or version"), 1u);
  reuse.record({"0.0.0.0:4000"});
  EXPECT_EQ(dir_.read("bind-ports.json"), serialize({.v4 = 4000}));

  dir_.write("bind-ports.json", "{not json");
  EXPECT_EQ(reuse.preferred(), PreferredPorts{});
  EXPECT_EQ(count("ignoring corrupt bind-port record: "), 1u);

  std::filesystem::remove(reuse.path());
  // A folder at the record's path makes reading fail in a way other than "not found", so this case
  // is logged, unlike the missing file at the start of the test.
  std::filesystem::create_directory(reuse.path());
  EXPECT_EQ(reuse.preferred(), PreferredPorts{});
  EXPECT_EQ(count("ignoring unreadable bind-port record: "), 1u);
}

TEST(BindPortsDebugTest, PreferredPortsPrintsItsFields) {
  EXPECT_EQ(debug({.v4 = 5000}), "PreferredPorts { v4: Some(5000), v6: None }");
}

}  // namespace
}  // namespace velid_transport_core::bind_ports
