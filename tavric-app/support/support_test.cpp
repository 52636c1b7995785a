// The report from scratch log files: the 4 MiB window, the event table and
// its value whitelist, the bound for upload, the reply-address rule and how
// each answer of the upload endpoint reads on the page.
#include "tavric-app/support/support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/web/registration/cycle.h"
#include "platform/env/env.h"
#include "tavric-app/shell/host_status.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_app::support {
namespace {

using Json = nlohmann::json;

// One time stamp serves every generated line, so tests can compare Event::time with it directly.
constexpr const char* kTs = "2025-01-02T03:04:05.678901Z";

// Builds a log line in the layout that log_tail reads: time, two spaces, level, target, colon,
// message. The closing newline matters, because an unterminated last line is not read.
std::string line(const std::string& target, const std::string& message, const char* level = "INFO") {
  return std::string(kTs) + "  " + level + " " + target + ": " + message + "\n";
}

// Each test gets its own scratch folder, and the guard on TAVRIC_LOG_FILE keeps a value from the
// surrounding environment from adding a foreign file to host_logs.
class SupportTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) { return dir.write(name, text); }
  // Goes through a real file under a daily host log name, so the same log is also found later by
  // report_json and host_logs in that folder.
  LogSummary tail(const std::string& text) {
    auto s = log_tail(write("tavric-desktop.2025-01-02.log", text), "host");
    // The expectation is not fatal, and error() is evaluated only when it fails. The test then
    // goes on with an empty summary instead of reading a missing value.
    EXPECT_TRUE(s) << s.error();
    return s.value_or(LogSummary{});
  }
  test_support::ScratchDir dir{"tavric-support"};
  ::platform::env::ScopedVar no_override{"TAVRIC_LOG_FILE", std::nullopt};
};

TEST_F(SupportTest, ATenMebibyteLogIsReadFromItsLastFourMebibytesWithoutThePartialLine) {
  // The event differs from `late`, so a tray_started among the results would show that text from
  // before the window was read.
  const std::string early = line("tavric_app::tray", "Tavric tray started supervised=false");
  const std::string late = line("tavric_host::start", "Tavric host starting");
  std::string text;
  // Sizes decide this test. The filler stops within one 44-byte line after 6 MiB less 10 bytes,
  // the next line is 104 bytes long, and `late` lines fill the file up to just over 10 MiB. The
  // window, counted back from the end, then starts about 25 bytes into the 104-byte line.
  text.reserve(10u << 20);
  text += early;  // only in the first 6 MiB
  while (text.size() < (10u << 20) - kTailBytes - 10) text += "filler line that is not an event at all ...\n";
  // The 4 MiB window begins inside this line: it would match if it were read whole or in part.
  text += std::string(kTs) + "  INFO tavric_app::tray: Tavric tray started supervised=true padding padding\n";
  while (text.size() < (10u << 20)) text += late;
  const LogSummary s = tail(text);
  EXPECT_TRUE(s.tail_only) << "no ring overflowed, but the file was not read whole";
  // The window holds over 55,000 copies of `late`, of which the ring keeps 128.
  EXPECT_EQ(s.events.size(), 128U);
  for (const auto& e : s.events) EXPECT_EQ(e.event, "host_started");
}

TEST_F(SupportTest, OnlyKnownEventsWithWhitelistedNumericOrBooleanValuesAreKept) {
  // Five of these lines count. The others each fail for one reason: DEBUG level, a foreign target,
  // a malformed time, a message that is no known event, invalid UTF-8, or a missing line break.
  const std::string text =
      line("tavric_app::tray", "Tavric tray started supervised=true version=0.2.1") +
      line("tavric_host::capture",
           "SCK(zc) start_capture failed sck_error_code=-3801 error=MARKER-1 w=77 "
           "home=/Users/alice") +
      line("tavric_host::capture", "SCK(zc) start_capture failed sck_error_code=-12 w=70 h=+4 stream=-1") +
      line("tavric_host::start", "Tavric host starting coded_w=1920") +
      line("tavric_app::tray", "Tavric tray started supervised=true", "DEBUG") +
      line("other_crate::x", "Tavric tray started supervised=true") +
      "2025-01-02T03:04:05Z1  INFO tavric_app::tray: Tavric tray started\n"  // 20 bytes, 11th not 'T'
      "2025-01-02T03:04:05Z INFO tavric_app::tray: password=hunter2 token=abc MARKER-2\n" +
      line("tavric_app::tray", "Tavric tray started supervised=true") + "\xff\xfe\n" +
      line("tavric_host::x", "Tavric host starting").substr(0, 60);  // no line break: not read
  const LogSummary s = tail(text);
  ASSERT_EQ(s.events.size(), 5U);
  EXPECT_EQ(s.events[0].time, kTs);
  EXPECT_EQ(s.events[0].event, "tray_started");
  EXPECT_EQ(s.events[0].values, (decltype(Event::values){{"supervised", true}}));
  EXPECT_EQ(s.events[1].event, "mac_capture_start_failed");
  // The w=77 on this line comes after " error=" and is lost with the rest of the line, although w
  // is an accepted key, as the next event shows.
  EXPECT_EQ(s.events[1].values, (decltype(Event::values){{"sck_error_code", std::int64_t{-3801}}}));
  EXPECT_EQ(s.events[2].values, (decltype(Event::values){{"w", std::int64_t{70}}})) << "-12, +4 and -1 dropped";
  EXPECT_EQ(s.events[3].event, "host_started");
  // A numeric value is not enough: coded_w is dropped because it is not accepted for this event.
  EXPECT_TRUE(s.events[3].values.empty());
  EXPECT_FALSE(s.tail_only);

  Facts facts{.version = "0.2.4732"};
  // Builds the report from the same folder, so the check covers the complete text that would be
  // copied or sent and not only the parsed summary.
  const std::string report = report_json(facts, dir.path());
  for (const char* secret : {"MARKER", "hunter2", "alice", "version=0.2.1"})
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
}

TEST_F(SupportTest, FullRingsKeepTheNewestAndTheLogFilesAreTheOverrideThenTheTwoNewestDays) {
  std::string text;
  // Both counts exceed their rings: 130 against 128 events and 40 against 32 health entries.
  for (int i = 0; i < 130; ++i) text += line("tavric_host::x", "Tavric host starting");
  for (int i = 0; i < 40; ++i) text += line("tavric_host::x", "SCK zero-copy health callbacks_2s=" + std::to_string(i));
  const LogSummary s = tail(text);
  EXPECT_EQ(s.events.size(), 128U);
  ASSERT_EQ(s.recent_capture_health.size(), 32U);
  // The values run from 0 to 39, and keeping the newest 32 drops 0 to 7, so the oldest one left is
  // 8.
  EXPECT_EQ(std::get<std::int64_t>(s.recent_capture_health.front().values.at("callbacks_2s")), 8);
  // This small file is read whole, so here the flag comes from the overflowing rings alone.
  EXPECT_TRUE(s.tail_only);

  // Together with the file that tail() wrote for the 2nd there are now three host days. The tray
  // log has a later date but another prefix, so it must not appear.
  for (const char* name :
       {"tavric-desktop.2025-01-01.log", "tavric-desktop.2025-01-03.log", "tavric-tray.2025-01-04.log"})
    write(name, "");
  // The link carries the latest date and points to a regular file, so it would come first if links
  // were accepted.
  std::filesystem::create_symlink(dir.path() / "tavric-desktop.2025-01-03.log",
                                  dir.path() / "tavric-desktop.2025-01-09.log");
  const auto newest = dir.path() / "tavric-desktop.2025-01-03.log";
  EXPECT_EQ(host_logs(dir.path()),
            (std::vector<std::filesystem::path>{newest, dir.path() / "tavric-desktop.2025-01-02.log"}));
  // Names a file that is also the newest daily log, the case in which it could be listed twice.
  const ::platform::env::ScopedVar one("TAVRIC_LOG_FILE", newest.string());
  EXPECT_EQ(host_logs(dir.path()),
            (std::vector<std::filesystem::path>{newest, dir.path() / "tavric-desktop.2025-01-02.log"}))
      << "the override is listed once";
}

TEST_F(SupportTest, AnOversizedReportIsSentSizeLimitedWithTheRecentRingsCutFirst) {
  std::string text;
  // 100 events fit into the 128-entry ring and 64 progress lines exactly fill theirs, so nothing
  // is lost before the bound is applied.
  for (int i = 0; i < 100; ++i) text += line("tavric_host::x", "Tavric host starting");
  for (int i = 0; i < 64; ++i)
    text += line("tavric_host::x", "Tavric viewer video progress viewer_received=" + std::to_string(i) +
                                       " viewer_decoded=1 viewer_painted=1 first_paint_ms=5 visible=true");
  for (const char* day : {"2025-01-02", "2025-01-03"}) write(std::string("tavric-desktop.") + day + ".log", text);
  Facts facts{.version = "0.2.4732"};
  // Long entries stand for a busy host's viewer-video lines: about 600,000 bytes in all.
  std::string full = report_json(facts, dir.path());
  // The padding goes into the parsed report and not into the log, since bounded_report works on
  // the report text alone.
  Json j = Json::parse(full);
  for (auto& s : j["logs"])
    for (auto& e : s["recent_viewer_video"]) e["time"] = std::string(4'700, '0');
  full = j.dump();
  // Guards the setup: if the report were smaller, the checks below would prove nothing about
  // cutting.
  ASSERT_GT(full.size(), 600'000U);
  auto bounded = bounded_report(full);
  ASSERT_TRUE(bounded) << bounded.error();
  EXPECT_LE(bounded->size(), kUploadLimit);
  const Json out = Json::parse(*bounded);
  EXPECT_EQ(out["size_limited"], true);
  for (const auto& s : out["logs"]) {
    EXPECT_EQ(s["recent_viewer_video"].size(), 32U) << "one halving was enough";
    EXPECT_EQ(s["events"].size(), 100U) << "events are cut only after the recent rings are down to one";
    // The log files themselves were read in full, so the flag here comes from the cut.
    EXPECT_EQ(s["tail_only"], true);
  }
  // The same report without the padding fits, and then the marker must be missing, not false.
  EXPECT_EQ(bounded_report(report_json(facts, dir.path())).value().find("size_limited"), std::string::npos);
}

TEST_F(SupportTest, TheReplyAddressRule) {
  // The accented escapes are a no-break space and a next-line character, both two bytes in UTF-8,
  // which a test byte by byte for ASCII spaces would miss. The last two rows sit on either side of
  // the limit: 250 + 4 = 254 bytes pass, 255 do not.
  const struct {
    std::string address;
    bool ok;
  } cases[] = {{"me@example.com", true},
               {"a@b", true},
               {"a@@b", false},
               {"a@b@c", false},
               {"@example.com", false},
               {"me@", false},
               {"me @example.com", false},
               {"me\t@x", false},
               {"me\u00a0x@y", false},
               {"me\u0085x@y", false},
               {"me\x7fx@y", false},
               {"nobody", false},
               {std::string(250, 'a') + "@b.c", true},
               {std::string(251, 'a') + "@b.c", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_reply_email(c.address), c.ok) << c.address;
}

TEST_F(SupportTest, UploadAnswersReadAsThePagesSentences) {
  // Exactly 20 digits with both letter cases, so the same value also proves that the case is kept.
  const std::string ref = "TK-0123456789abcdefABCD";
  std::vector<std::string> bodies;
  std::string sent_to;
  auto reply_with = [&](long status, const std::string& body) -> Post {
    // Status and body are captured by value because the returned function outlives this call. The
    // recorders are captured by reference, so the test can look at them after each upload.
    return [&, status, body](const std::string& url, const std::string& b) -> std::expected<Reply, std::string> {
      sent_to = url;
      bodies.push_back(b);
      return Reply{status, body};
    };
  };
  Facts facts{.version = "0.2.4732"};
  const auto send = [&](const std::optional<std::string>& email, const Post& post) {
    return host_ui_send_logs(email, facts, dir.path(), post, "https://edge.test");
  };
  // The additional member "x" shows that a receipt may hold more than the reference.
  EXPECT_EQ(send(" me@example.com ", reply_with(201, R"({"reference":")" + ref + R"(","x":1})")).value(), ref);
  EXPECT_EQ(sent_to, "https://edge.test/support/logs/upload");
  EXPECT_EQ(Json::parse(bodies.back())["reply_email"], "me@example.com");
  EXPECT_EQ(send("\u3000me@example.com\u00a0\n", reply_with(201, R"({"reference":")" + ref + "\"}")).value(), ref);
  EXPECT_EQ(Json::parse(bodies.back())["reply_email"], "me@example.com") << "every kind of space is trimmed";
  EXPECT_EQ(send("   ", reply_with(201, R"({"reference":")" + ref + "\"}")).value(), ref);
  EXPECT_FALSE(Json::parse(bodies.back()).contains("reply_email")) << "a blank field sends no address";

  // A count taken before the refused address shows that the post function was not called at all,
  // which the error text alone would not.
  const std::size_t before = bodies.size();
  EXPECT_EQ(send("a@b@c", reply_with(201, "")).error(), "Enter a reply email address or leave the field blank.");
  EXPECT_EQ(bodies.size(), before) << "nothing sent";

  // Most rows spoil one thing in an otherwise good answer: the status, 19 digits, 21 digits, a
  // prefix in lower case, another prefix, or a repeated key.
  const struct {
    long status;
    std::string body;
    std::string error;
  } answers[] = {
      {200, R"({"reference":")" + ref + "\"}",
       "Tavric Support couldn\u2019t accept the report. You can still copy diagnostics."},
      {429, "", "Too many uploads. Wait a minute and try again."},
      {201, R"({"reference":"TK-0123456789abcdefABC"})", "Tavric Support returned an invalid reference."},
      {201, R"({"reference":"TK-0123456789abcdefABCDE"})", "Tavric Support returned an invalid reference."},
      {201, R"({"reference":"tk-0123456789abcdefABCD"})", "Tavric Support returned an invalid reference."},
      {201, R"({"reference":"QX-0123456789abcdefABCD"})", "Tavric Support returned an invalid reference."},
      {201, R"({"reference":")" + ref + R"(","reference":")" + ref + "\"}",
       "Tavric Support returned an invalid reference."},
      {201, "not json", "Tavric Support returned an invalid reference."},
  };
  for (const auto& a : answers) EXPECT_EQ(send(std::nullopt, reply_with(a.status, a.body)).error(), a.error) << a.body;
  // Its own text, "timed out", must not reach the page; the expected sentence replaces it.
  const Post failing = [](const std::string&, const std::string&) -> std::expected<Reply, std::string> {
    return std::unexpected(std::string("timed out"));
  };
  EXPECT_EQ(send(std::nullopt, failing).error(),
            "The log upload couldn\u2019t be confirmed. Try again or copy diagnostics.");
  // Without an origin named, the upload goes to the edge that registration reaches by default.
  EXPECT_EQ(edge_origin(), tavric_host::registration::kDefaultEdgeOrigin);
}

TEST_F(SupportTest, TheReportSaysNotFoundWithoutLogsAndOpeningLogsFallsBack) {
  test_support::ScratchDir empty("tavric-no-logs");
  // Facts without a tick or a key show both ways of saying nothing: host_running is null, while
  // host_public_key is absent.
  const Json j = Json::parse(report_json(Facts{.version = "1.0.0"}, empty.path()));
  ASSERT_EQ(j["logs"].size(), 1U);
  EXPECT_EQ(j["logs"][0]["outcome"], "not_found");
  EXPECT_TRUE(j["host_running"].is_null());
  EXPECT_FALSE(j.contains("host_public_key"));
  EXPECT_EQ(j.begin().key(), "accessibility") << "members in key order";

  // Collects the calls in order, so one comparison at the end covers both fallbacks and shows that
  // nothing else was opened.
  std::vector<std::string> opened;
  const Opener opener{.reveal = [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
                        opened.push_back("reveal " + p.filename().string());
                        return {};
                      },
                      .open_folder = [&](const std::filesystem::path&) -> std::expected<void, std::string> {
                        opened.push_back("folder");
                        return {};
                      }};
  // With no log of either kind the folder itself is opened; once the tray log exists, that file is
  // revealed instead.
  ASSERT_TRUE(open_logs(empty.path(), opener));
  empty.write("tavric-tray.2025-01-04.log", "");
  ASSERT_TRUE(open_logs(empty.path(), opener));
  EXPECT_EQ(opened, (std::vector<std::string>{"folder", "reveal tavric-tray.2025-01-04.log"}));
  // Without a folder neither function of the opener is called, and the sentence comes from
  // open_logs itself.
  EXPECT_EQ(open_logs(std::nullopt, opener).error(), "Tavric Desktop hasn\u2019t created a log folder yet.");
}

// The program's own facts: the tray's latest tick and the service-mode flag,
// read when the report is collected (null before the first tick).
TEST_F(SupportTest, TheProgramsReportCarriesTheTraysLatestTick) {
  // The status and the service flag are shared by the whole process, so the test clears them
  // before it starts and again at the end, to stay independent of the order in which tests run.
  host_ui::testing::reset();
  host_ui::set_service_mode(false);
  EXPECT_FALSE(program_facts().tick.has_value());
  EXPECT_FALSE(program_facts().windows_service);

  Tick tick;
  tick.text = "Remote access is on";
  tick.sessions = 2;
  tick.running = true;
  // Access data is present but only its LAN half is filled in. That is why edge_ready is expected
  // to be false below and not null, while the display, never set, stays null.
  tick.access = tavric_tray_ipc::AccessStatus{};
  tick.access->lan = {.enabled = true, .ready = true, .url = "https://192.0.2.7:8080/", .can_change = true};
  // Travels the same path as in the program: program_facts reads this tick back through
  // host_ui::status.
  host_ui::update_status(tick);
  const Json j = Json::parse(report_json(program_facts(), dir.path()));
  EXPECT_EQ(j["host_running"], true);
  EXPECT_EQ(j["host_error"], false);
  EXPECT_EQ(j["viewers"], 2);
  EXPECT_TRUE(j["display"].is_null());
  EXPECT_EQ(j["lan_ready"], true);
  EXPECT_EQ(j["edge_ready"], false);
  EXPECT_EQ(j["windows_service"], false);

  host_ui::set_service_mode(true);
  EXPECT_TRUE(program_facts().windows_service);
  host_ui::set_service_mode(false);
  host_ui::testing::reset();
}

// The edge service's stand-in on a loopback port, with a certificate the
// client is told to trust: the real HTTPS client, redirects, statuses and
// bodies as the upload sees them.
class LoopbackEdge {
 public:
  // Each failed step leaves origin_ empty, so up() is false and the test can be skipped. Nothing
  // is thrown.
  LoopbackEdge() {
    const std::string cert = (dir_.path() / "tls.pem").string();
    const std::string key = (dir_.path() / "tls.key").string();
    // The certificate is self-signed and names the loopback address as an IP, so it can serve as
    // its own trust anchor and still pass the client's host check.
    auto made = test_support::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                           "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                           "subjectAltName=IP:127.0.0.1"});
    if (made.exit_code != 0) return;
    // Puts an answer in place before the server starts, so its folder is never without one.
    answer(201, "{}");
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, through which the server reports the port it
    // listens on.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"python3", std::string(TAVRIC_TEST_DATA_DIR) + "/upload_server.py",
                                     dir_.path().string(), cert, key};
    // These pointers lead into the strings of `args`, which must not change or go away before the
    // spawn. The null at the end is required by posix_spawnp.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent has closed its write end by now, so a server that exits without printing ends the
    // read loop instead of blocking it. The port is then empty and origin_ stays unset.
    std::string port;
    char c = 0;
    while (spawned && ::read(out[0], &c, 1) == 1 && c != '\n') port.push_back(c);  // until it listens
    ::close(out[0]);
    // Makes sure that the destructor has no process to signal.
    if (!spawned) pid_ = -1;
    if (!port.empty()) origin_ = "https://127.0.0.1:" + port;
  }
  ~LoopbackEdge() {
    // The guard matters: kill with -1 would signal every process that the user may signal, and
    // with 0 the own process group. The wait afterwards reaps the child, and only then is the
    // scratch folder destroyed as a member.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would hold the same process id and stop the server a second time.
  LoopbackEdge(const LoopbackEdge&) = delete;
  LoopbackEdge& operator=(const LoopbackEdge&) = delete;

  bool up() const { return !origin_.empty(); }
  const std::string& origin() const { return origin_; }
  std::filesystem::path ca_file() const { return dir_.path() / "tls.pem"; }
  // The running server is steered through files in its folder, so a test can change the answer
  // between uploads without a restart.
  void answer(int status, const std::string& body) {
    dir_.write("status", std::to_string(status));
    dir_.write("body", body);
  }
  // Reads the log anew on each call, one entry per request; before the first request a missing
  // file simply gives an empty list.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream log(dir_.path() / "requests.log");
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    return lines;
  }
  std::string last_body() const { return dir_.read("last_body"); }

 private:
  test_support::ScratchDir dir_{"tavric-edge"};
  pid_t pid_ = -1;
  std::string origin_;
};

TEST_F(SupportTest, TheUploadOverRealHttpsReadsOnlyAStoredReceipt) {
  LoopbackEdge edge;
  // Missing tools on the machine skip the test instead of failing it.
  if (!edge.up()) GTEST_SKIP() << "openssl or python3 could not start the loopback edge";
  const Post post = https_post(edge.ca_file());
  Facts facts{.version = "0.2.4732"};
  const auto send = [&](const std::optional<std::string>& email) {
    return host_ui_send_logs(email, facts, dir.path(), post, edge.origin());
  };
  const std::string ref = "TK-0123456789abcdefABCD";
  edge.answer(201, R"({"reference":")" + ref + R"("})");
  EXPECT_EQ(send(" me@example.com ").value(), ref);
  // Fatal on purpose, since the next line takes the first element.
  ASSERT_EQ(edge.requests().size(), 1u);
  // Searching from the end with position 0 matches only at the very start, so this is a prefix
  // test; whatever follows the content type is left open.
  EXPECT_EQ(edge.requests()[0].rfind("POST /support/logs/upload application/json ", 0), 0u) << edge.requests()[0];
  EXPECT_EQ(Json::parse(edge.last_body())["reply_email"], "me@example.com");

  // Unlike the test with the fake post function, these answers pass through libcurl, so the status
  // and the body are the ones it collected. One reference has 21 digits, another has 20 characters
  // but ends in G, which is no hexadecimal digit.
  const struct {
    int status;
    std::string body;
    std::string error;
  } answers[] = {
      {201, R"({"reference":"TK-0123456789abcdefABCD0"})", "Tavric Support returned an invalid reference."},
      {201, R"({"reference":"TK-0123456789abcdefABCG"})", "Tavric Support returned an invalid reference."},
      {201, R"({"reference":"tk-0123456789abcdefABCD"})", "Tavric Support returned an invalid reference."},
      {200, R"({"reference":")" + ref + R"("})",
       "Tavric Support couldn\u2019t accept the report. You can still copy diagnostics."},
      {302, "", "Tavric Support couldn\u2019t accept the report. You can still copy diagnostics."},
      {429, "slow down", "Too many uploads. Wait a minute and try again."},
  };
  for (const auto& a : answers) {
    edge.answer(a.status, a.body);
    EXPECT_EQ(send(std::nullopt).error(), a.error) << a.status << " " << a.body;
  }
  // One accepted upload plus six answers make seven requests; a retry or a followed redirect would
  // raise the count.
  EXPECT_EQ(edge.requests().size(), 1u + std::size(answers)) << "one request each; the redirect is not followed";

  // The first has a space inside, which trimming does not remove; the second is 251 + 5 = 256
  // bytes, two over the limit.
  for (const std::string& bad : {std::string("a b@c"), std::string(251, 'a') + "@b.cd"}) {
    EXPECT_EQ(send(bad).error(), "Enter a reply email address or leave the field blank.");
  }
  EXPECT_EQ(edge.requests().size(), 1u + std::size(answers)) << "a refused address sends nothing";
}

}  // namespace
}  // namespace tavric_app::support
