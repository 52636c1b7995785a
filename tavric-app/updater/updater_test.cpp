// The update cycle over a scripted shell in virtual time: the schedule, the
// skipped version, the prompt's waits and its fallback; version precedence
// against python3-semver; and a minisign-signed release from a loopback HTTPS
// server installed (or refused) over a file that stands for the program.
#include "tavric-app/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/x509.h"
#include "platform/env/env.h"
#include "platform/http/server.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "tavric-app/updater/semver.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_app::updater {
namespace {

using namespace std::chrono_literals;

// Windows, dialogs and time as a script: each empty pass of the prompt's wait
// advances virtual time by its timeout and runs `on_pass`.
class FakeShell : public Shell {
 public:
  bool window_exists() override { return window; }
  // Runs the task at once on the caller's thread. This works because ask() releases PROMPT_MU
  // before it calls run_on_ui(); the task locks the same mutex again.
  bool run_on_ui(std::function<void()> task) override {
    task();
    return true;
  }
  void open_window() override {
    ++opened;
    // With window_comes_up off, the call is still counted but no window exists afterwards, which
    // is how tests reach the native dialog.
    if (window_comes_up) window = true;
  }
  void close_window() override { window = false; }
  void destroy_window_once() override {
    ++destroyed;
    window = false;
  }
  void foreground_window() override { ++raised; }
  void emit_progress(const Progress& p) override { progress.push_back(p); }
  void show_info(const std::string&, const std::string& message) override { infos.push_back(message); }
  bool confirm(const std::string& title, const std::string& message, const std::string& label) override {
    confirms.push_back(title + "|" + label + "|" + message);
    return confirm_answer;
  }
  void notify(const std::string& title, const std::string& body) override { notes.push_back(title + ": " + body); }
  void exit(int code) override { exits.push_back(code); }
  std::expected<void, std::string> restart() override {
    ++restarts;
    return restart_result;
  }
  bool supervised_active() override { return supervised; }
  bool sleep(std::chrono::milliseconds d) override {
    now += d;
    // Answers true for the first max_sleeps calls and false after that; the time is added in
    // either case.
    return ++sleeps <= max_sleeps;
  }
  std::pair<Inbox::Status, std::optional<Event>> wait_event(Inbox& inbox, std::chrono::milliseconds timeout) override {
    // A queued event or a closed inbox is returned without moving the clock, so `passes` counts
    // only passes that began empty.
    auto got = inbox.try_recv();
    if (got.first != Inbox::Status::timeout) return got;
    now += timeout;
    ++passes;
    if (on_pass) on_pass(passes);
    // Looks again, so an event that on_pass has just sent arrives in the same pass and not one
    // pass later.
    return inbox.try_recv();
  }

  bool window = false;
  bool window_comes_up = true;
  bool confirm_answer = false;
  bool supervised = false;
  std::expected<void, std::string> restart_result;
  // The limit of 1,000 sleeps keeps run_schedule() from looping forever if a test sets no limit of
  // its own.
  int opened = 0, destroyed = 0, raised = 0, restarts = 0, passes = 0, sleeps = 0, max_sleeps = 1'000;
  std::chrono::milliseconds now{0};
  // Receives the pass number, counted from 1. It runs inside ask(), while the prompt is published
  // and PROMPT_MU is free, so it may call update_info() and deliver().
  std::function<void(int)> on_pass;
  std::vector<Progress> progress;
  std::vector<std::string> infos, confirms, notes;
  std::vector<int> exits;
};

// Offers one version (or none) and records installs.
class FakeSource : public Source {
 public:
  std::expected<std::optional<Offer>, std::string> check(const std::optional<std::string>& endpoint,
                                                         const Newer& newer) override {
    ++checks;
    // Notes the start time before adding the check's duration, so check_times holds starts and not
    // ends.
    if (shell) check_times.push_back(shell->now), shell->now += check_takes;
    seen_endpoint = endpoint;
    // The empty current version does no harm, because the callback from run_check() compares with
    // the build it captured.
    if (!offered || !newer("", *offered)) return std::optional<Offer>();
    return Offer{.version = *offered, .notes = notes};
  }
  std::expected<void, std::string> download_and_install(const Offer&, const OnChunk& on_chunk,
                                                        const std::function<void()>& on_finished) override {
    // Calls on_chunk for each scripted size, then on_finished, the order in which install()
    // expects progress and completion.
    for (std::size_t c : chunks) on_chunk(c, length);
    on_finished();
    ++installs;
    return {};
  }
  FakeShell* shell = nullptr;
  std::chrono::milliseconds check_takes{0};
  // Left empty, the source answers that there is no update.
  std::optional<std::string> offered;
  std::optional<std::string> notes;
  std::vector<std::size_t> chunks;
  std::optional<std::uint64_t> length;
  std::optional<std::string> seen_endpoint;
  std::vector<std::chrono::milliseconds> check_times;
  int checks = 0, installs = 0;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder replaces the global log before any check runs, so tests can count the lines a
    // cycle writes; TearDown puts the global log back.
    log = std::make_shared<::platform::log::testing::RecordingReceiver>();
    ::platform::log::testing::replace_global(log, ::platform::log::Filter::parse("debug").value());
    source.shell = &shell;
  }
  void TearDown() override { ::platform::log::testing::reset_global(); }
  // The page: ready at once, then `choice` for the prompt's own attempt.
  void page_answers(const std::string& choice) {
    // The choice is captured by value because the callback runs long after this function has
    // returned.
    shell.on_pass = [choice](int pass) {
      auto info = update_info();
      ASSERT_TRUE(info);
      // Ready takes the prompt from Opening straight to Ready, without passing through Loading.
      // The answer follows on the second empty pass.
      if (pass == 1) deliver(info->attempt, Event::ready());
      if (pass == 2) update_decision(info->attempt, choice);
    };
  }
  std::string lines() const { return ::testing::PrintToString(log->lines()); }

  // Declared before home_var, which takes its path from here, and therefore also destroyed after
  // it.
  test_support::ScratchDir home{"tavric-updater-home"};
  ::platform::env::ScopedVar home_var{"HOME", home.path().string()};
  ::platform::env::ScopedVar url_var{"TAVRIC_UPDATE_URL", std::nullopt};
  std::shared_ptr<::platform::log::testing::RecordingReceiver> log;
  FakeShell shell;
  FakeSource source;
};

// Prints the sign of every pairwise comparison as a table, once from Version and once from the
// Python package, and compares the two texts. The 18 versions give 18 rows of 18 numbers.
TEST(SemVer, OrderingAgreesWithPythonSemver) {
  const std::vector<std::string> versions = {
      "2.0.0",        "2.0.0-beta",    "2.0.1",          "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",       "1.0.0+build.7", "1.10.0",
      "1.9.2",        "0.2.4732",      "2.0.0-beta+exp", "2.0.0-1",     "2.0.0-a-b",     "10.0.0"};
  for (const auto& v : versions) ASSERT_TRUE(Version::parse(v)) << v;
  // Covers missing parts, leading zeros in a number or a numeric pre-release field, empty
  // suffixes, a "v" prefix and a trailing blank.
  for (const char* bad : {"", "1.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "v1.0.0", "1.0.0 ", "1..0"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
  EXPECT_EQ(Version::parse("1.0.0-rc.1+b.2")->to_string(), "1.0.0-rc.1+b.2");

  // The parsing checks above have already run by now, so a machine without Python loses just the
  // comparison.
  if (!test_support::tool_available("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  std::string script = "import semver\nvs=[";
  for (const auto& v : versions) script += "'" + v + "',";
  script += "]\nfor a in vs:\n  print(' '.join(str(semver.compare(a,b)) for b in vs))\n";
  auto ran = test_support::run_command({"/usr/bin/python3", "-c", script});
  // Only the missing module skips the test; any other failure of the script falls through to the
  // assertion below.
  if (ran.exit_code != 0 && ran.err.find("No module named 'semver'") != std::string::npos)
    GTEST_SKIP() << "python3-semver is not installed (scripts/packages.txt)";
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  std::string ours;
  for (const auto& a : versions) {
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const auto c = *Version::parse(a) <=> *Version::parse(versions[i]);
      // Equal precedence prints 0, which includes versions that differ only in build metadata,
      // such as 1.0.0 and 1.0.0+build.7.
      ours += (i ? " " : "") + std::to_string(std::is_lt(c) ? -1 : (std::is_gt(c) ? 1 : 0));
    }
    ours += "\n";
  }
  EXPECT_EQ(ours, ran.out);
}

TEST_F(UpdaterTest, ChecksRunAfterNinetySecondsThenADayAfterTheLastOneEnded) {
  // Three sleeps succeed (90 s, a day, a day), each followed by a check; the fourth ends the
  // schedule.
  shell.max_sleeps = 3;
  source.check_takes = 7s;
  run_schedule(shell, [&] { check(shell, source, false, "2.0.0"); });
  using std::chrono::milliseconds;
  // The first check starts at 90 s and ends at 97 s, so the second starts at 86,497 s. A schedule
  // counted from the start of each check would give 86,490 s.
  EXPECT_EQ(source.check_times, (std::vector<milliseconds>{90s, 90s + 7s + 86'400s, 90s + 2 * (7s + 86'400s)}));
}

TEST_F(UpdaterTest, OnlyANewerReleaseIsOfferedAndTheUpToDateAnswerIsShownWhenAsked) {
  const struct {
    const char* offered;
    bool prompts;
  } cases[] = {{"2.0.0", false}, {"2.0.0-beta", false}, {"2.0.1", true}, {"1.9.9", false}};
  for (const auto& c : cases) {
    FakeShell s;
    FakeSource src;
    src.offered = c.offered;
    // No window appears, so a prompt runs into the native dialog, which is declined by default.
    // `opened` still shows whether the prompt was reached.
    s.window_comes_up = false;
    check(s, src, true, "2.0.0");
    EXPECT_EQ(s.opened, c.prompts ? 1 : 0) << c.offered;
    if (!c.prompts)
      EXPECT_EQ(s.infos, std::vector<std::string>{"You're up to date \u2014 2.0.0 is the latest release."});
  }
}

TEST_F(UpdaterTest, ASkippedVersionSilencesBackgroundChecksUpToItButNotAnInteractiveOne) {
  std::filesystem::create_directories(skipped_file().parent_path());
  // The blank and the newline around the version check that the file is trimmed before it is
  // parsed.
  std::ofstream(skipped_file()) << " 1.2.0\n";
  const struct {
    const char* offered;
    bool interactive;
    // The same 1.2.0 is silent in the background and prompts when asked for, which shows that the
    // skip applies to background checks alone.
    bool prompts;
  } cases[] = {{"1.2.0", false, false}, {"1.1.9", false, false}, {"1.2.1", false, true}, {"1.2.0", true, true}};
  for (const auto& c : cases) {
    FakeShell s;
    FakeSource src;
    src.offered = c.offered;
    s.window_comes_up = false;
    check(s, src, c.interactive, "1.0.0");
    EXPECT_EQ(s.opened, c.prompts ? 1 : 0) << c.offered << " interactive " << c.interactive;
    // A background check that passes over a skipped version shows no message either, not even that
    // the program is up to date.
    EXPECT_TRUE(s.infos.empty());
  }
}

TEST_F(UpdaterTest, SkipRecordsTheVersionForTheOwnerOnly) {
  // A pre-release tag and build metadata together show that the file keeps the full version text.
  source.offered = "1.3.0-rc.1+b7";
  page_answers("skip");
  check(shell, source, true, "1.0.0");
  EXPECT_EQ(test_support::read_file(skipped_file()), "1.3.0-rc.1+b7");
  // Masks out the file type bits and leaves the permissions: read and write for the owner, nothing
  // for anyone else.
  struct stat st {};
  ASSERT_EQ(::stat(skipped_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_FALSE(update_info()) << "the slot is empty once the check ends";
  EXPECT_EQ(source.installs, 0);
}

TEST_F(UpdaterTest, APageThatNeverReportsReadyGetsTheNativeDialogAfterFortyPasses) {
  source.offered = "2.0.0";
  source.notes = "  Faster.\n";
  std::optional<UpdateInfo> seen;
  std::uint64_t attempt = 0;
  shell.on_pass = [&](int pass) {
    if (pass == 1) {
      // The slot exists only while ask() waits, so the info is copied now for the checks after the
      // check has ended.
      seen = update_info();
      attempt = seen->attempt;
      // A capitalised choice, an unknown word and an older attempt's answer change nothing.
      update_decision(attempt, "Install");
      update_decision(attempt, "now");
      // These two calls carry well-formed answers, so the attempt number is what keeps them out.
      // If either got through, the install count at the end would not be 0.
      update_decision(attempt - 1, "install");
      deliver(attempt + 1, Event::decided(Choice::Install));
    }
  };
  check(shell, source, false, "1.0.0");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->notes, "Faster.");
  EXPECT_EQ(to_json(*seen), R"({"attempt":)" + std::to_string(attempt) +
                                R"(,"version":"2.0.0","current":"1.0.0","notes":"Faster.","preview":false})");
  // One pass sees the window (Opening to Loading), then 40 empty passes in Loading.
  EXPECT_EQ(shell.passes, 41);
  ASSERT_EQ(shell.confirms.size(), 1U);
  EXPECT_EQ(shell.confirms[0],
            "Tavric Desktop \u2014 Update available|Install & Relaunch|Tavric Desktop 2.0.0 is available (you have "
            "1.0.0).\n\nInstalling downloads the update, applies it, and relaunches Tavric Desktop. Anyone currently "
            "viewing this machine is disconnected for a few seconds.");
  EXPECT_EQ(log->count("the update window did not come up; asking with the native dialog stage=\"Loading\""), 1U)
      << lines();
  EXPECT_EQ(source.installs, 0) << "the dialog was declined";
}

TEST_F(UpdaterTest, AWindowThatNeverAppearsFallsBackAndAClosedOneMeansLater) {
  source.offered = "2.0.0";
  shell.window_comes_up = false;
  shell.confirm_answer = true;
  source.chunks = {400, 600};
  check(shell, source, true, "1.0.0");
  // The window never exists, so the prompt stays in Opening and gives up after 40 × 250 ms. There
  // is no extra pass for reaching Loading.
  EXPECT_EQ(shell.passes, 40) << "Opening counts its own 10 s";
  EXPECT_EQ(source.installs, 1) << "the dialog's Install";

  FakeShell s;
  FakeSource src;
  src.offered = "2.0.0";
  s.on_pass = [&](int pass) {
    if (pass == 1) deliver(update_info()->attempt, Event::ready());
    // By now the stage is Ready, where a missing window means Later; before that, in Opening, it
    // would only have meant waiting longer.
    if (pass == 5) s.window = false;  // the owner closed it
  };
  check(s, src, false, "1.0.0");
  EXPECT_TRUE(s.confirms.empty());
  EXPECT_EQ(src.installs, 0);
  // Closing the window is not a skip, so nothing is recorded and the version may be offered again.
  EXPECT_FALSE(std::filesystem::exists(skipped_file()));
}

TEST_F(UpdaterTest, InstallReportsProgressAndRelaunchesEitherWay) {
  source.offered = "2.0.0";
  // The sizes add up to the 1024 expected below. `length` stays unset, which install() passes on
  // as a total of 0.
  source.chunks = {1000, 24};
  page_answers("install");
  check(shell, source, false, "1.0.0");
  EXPECT_EQ(shell.progress.size(), 2U);
  EXPECT_EQ(to_json(shell.progress.back()), R"({"downloaded":1024,"total":0})") << "no length announced";
  EXPECT_EQ(shell.restarts, 1);
  EXPECT_EQ(shell.notes, std::vector<std::string>{"Tavric Desktop updated: Restarting as version 2.0.0\u2026"});

  FakeShell s;
  FakeSource src;
  src.offered = "2.0.0";
  s.supervised = true;
  // The copied callback holds just the choice and reads the attempt number afresh on each pass, so
  // it fits the prompt of any shell.
  s.on_pass = shell.on_pass;
  check(s, src, false, "1.0.0");
  // The fake exit() returns, so the cycle still runs to its end here and releases BUSY for the
  // next check.
  EXPECT_EQ(s.exits, std::vector<int>{0}) << "the login agent starts the new version";
  EXPECT_EQ(s.restarts, 0);

  FakeShell f;
  FakeSource fsrc;
  fsrc.offered = "2.0.0";
  // The install succeeds and only the relaunch fails, so the message has to say that the version
  // was installed.
  f.restart_result = std::unexpected(std::string("The bundle could not be found."));
  f.on_pass = shell.on_pass;
  check(f, fsrc, false, "1.0.0");
  EXPECT_EQ(f.infos, std::vector<std::string>{"Version 2.0.0 was installed. The bundle could not be found."});
}

TEST_F(UpdaterTest, ASecondCheckOnlyRaisesTheWindowAndFailuresSpeakOnlyWhenAsked) {
  source.offered = "2.0.0";
  FakeShell other;
  FakeSource other_source;
  shell.on_pass = [&](int pass) {
    // Starts a second check while the first is still waiting in ask(). It finds BUSY set and
    // returns after raising the window, so the first prompt's slot is untouched for the answer on
    // pass 2.
    if (pass == 1) check(other, other_source, true, "1.0.0");
    if (pass == 2) update_decision(update_info()->attempt, "later");
  };
  check(shell, source, false, "1.0.0");
  EXPECT_EQ(other.raised, 1);
  EXPECT_EQ(other_source.checks, 0);

  // The capital letter makes this an ordinary value rather than the preview word, and without a
  // scheme it does not parse as a URL. It stays set for the rest of the test.
  const ::platform::env::ScopedVar bad("TAVRIC_UPDATE_URL", "Preview");
  FakeShell s;
  check(s, source, false, "1.0.0");
  EXPECT_TRUE(s.infos.empty()) << "a background failure only logs";
  check(s, source, true, "1.0.0");
  ASSERT_EQ(s.infos.size(), 1U);
  EXPECT_EQ(s.infos[0].rfind("Couldn't check for updates: TAVRIC_UPDATE_URL: ", 0), 0U) << s.infos[0];
  // The build version is parsed before the variable is read, so this error comes first although
  // the URL is still bad.
  check(s, source, true, "not-a-version");
  EXPECT_EQ(s.infos.back().rfind("Couldn't check for updates: bad build version: ", 0), 0U) << s.infos.back();
}

TEST_F(UpdaterTest, PreviewShowsSampleNotesAndTouchesNothing) {
  // The surrounding blanks are trimmed away, so this still selects the preview.
  const ::platform::env::ScopedVar preview("TAVRIC_UPDATE_URL", " preview\n");
  std::optional<UpdateInfo> seen;
  shell.on_pass = [&](int pass) {
    if (pass == 1) seen = update_info();
    // Choosing Install here leads to the made-up progress and not to install(), so the checks
    // below find neither a restart nor an exit.
    if (pass == 2) update_decision(seen->attempt, "install");
  };
  check(shell, source, false, "1.0.0");
  EXPECT_EQ(source.checks, 0) << "nothing is fetched";
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->preview);
  EXPECT_EQ(seen->version, "0.2.9999");
  // Newlines go between the notes and not after the last one, so 40 notes have 39.
  EXPECT_EQ(std::count(seen->notes.begin(), seen->notes.end(), '\n'), 39);
  EXPECT_EQ(seen->notes.substr(0, 36), "- Sample release note 1: a line long");
  ASSERT_EQ(shell.progress.size(), 20U);
  EXPECT_EQ(to_json(shell.progress.back()), R"({"downloaded":20971520,"total":20971520})");
  EXPECT_EQ(shell.infos, std::vector<std::string>{"Update window preview: nothing was downloaded or installed."});
  EXPECT_EQ(shell.restarts + static_cast<int>(shell.exits.size()), 0);
  EXPECT_FALSE(std::filesystem::exists(skipped_file()));
}

// A release on a loopback HTTPS server, signed by Debian's minisign.
class SignedRelease : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    // A skip here still runs TearDown(), with no server started; that is why it tests `control`
    // first.
    if (!test_support::tool_available("minisign")) GTEST_SKIP() << "minisign is not installed (scripts/packages.txt)";
    // Two key pairs: "release" signs the package, and "other" is a valid key that did not. -W
    // leaves the secret key without a password, so no prompt blocks the run.
    for (const char* name : {"release", "other"}) {
      auto made =
          test_support::run_command({"minisign", "-G", "-W", "-f", "-p", keys.path() / (std::string(name) + ".pub"),
                                     "-s", keys.path() / (std::string(name) + ".key")});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    package = std::string(200'000, '\0');
    // Gives the package a fixed, varied content, so an installed file can be compared with it byte
    // for byte.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 13 + 1);
    const std::string file = keys.write("package", package);
    auto signed_ =
        test_support::run_command({"minisign", "-S", "-s", (keys.path() / "release.key").string(), "-m", file});
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    const std::string signature = keys.read("package.minisig");

    ::platform::crypto::CertificateRequest req;
    req.common_name = "updates";
    // Must match the host in `base`, or the client would refuse the certificate even though it
    // trusts ca.pem.
    req.ip_addresses = {"127.0.0.1"};
    req.not_before = std::chrono::system_clock::now() - 1h;
    req.not_after = std::chrono::system_clock::now() + 24h;
    auto cert = ::platform::crypto::generate_self_signed_certificate(req);
    ASSERT_TRUE(cert);
    ca_file = keys.write("ca.pem", cert->certificate_pem);

    // The handlers hold their own reference to the routes, so the data lives as long as the server
    // may use it.
    auto routes = served;
    ::platform::http::Router root;
    // The file name has to equal what the endpoint's {{target}} and {{arch}} placeholders expand
    // to.
    root.push(::platform::http::Router("latest-darwin-aarch64.json")
                  .get(::platform::http::handler_fn(
                      [routes](::platform::http::Request&,
                               ::platform::http::Response& res) -> ::platform::runtime::Task<void> {
                        // Requests are served on the runtime's thread while the test may be
                        // changing the routes, hence the lock on both sides.
                        std::lock_guard lock(routes->mu);
                        res.set_body(routes->manifest, "application/json");
                        co_return;
                      })));
    root.push(::platform::http::Router("pkg").get(::platform::http::handler_fn(
        [routes](::platform::http::Request&, ::platform::http::Response& res) -> ::platform::runtime::Task<void> {
          std::lock_guard lock(routes->mu);
          res.set_body(routes->package, "application/octet-stream");
          co_return;
        })));
    auto [tx, rx] = ::platform::runtime::mpsc::unbounded_channel<::platform::http::TlsConfig>();
    // The sender moves into the fixture so that the server's configuration channel stays open
    // after SetUp() returns.
    configs.emplace(std::move(tx));
    (void)configs->send(::platform::http::TlsConfig{cert->certificate_pem, cert->private_key_pem});
    auto bound = rt.block_on(
        ::platform::http::Server::bind("127.0.0.1:0", ::platform::http::channel_config_stream(std::move(rx)),
                                       std::make_shared<const ::platform::http::Router>(std::move(root))));
    ASSERT_TRUE(bound) << bound.error().message;
    // Port 0 lets the system pick a free port, so the address is known only after binding. The
    // manifest contains it and is therefore filled in last.
    base = "https://127.0.0.1:" + std::to_string(bound->local_port());
    control.emplace(bound->control());
    // The server goes in as a parameter, which the coroutine frame keeps. A capture would be
    // destroyed with the temporary lambda while the task was still running.
    serving.emplace(
        rt.spawn([](::platform::http::Server srv) -> ::platform::runtime::Task<::platform::http::Result<void>> {
          co_return co_await srv.serve();
        }(std::move(*bound))));
    std::lock_guard lock(served->mu);
    served->package = package;
    // The signature field is the base64 of the whole .minisig file, comment lines included.
    served->manifest = R"({"version":"2.0.0","notes":"Signed.","url":")" + base + R"(/pkg","signature":")" +
                       ::platform::crypto::base64_encode(::platform::crypto::as_bytes(signature)) + "\"}";
  }
  void TearDown() override {
    if (control) {
      // Stops the server and then waits for its task, so that nothing is still serving when the
      // members are destroyed.
      control->abort();
      (void)rt.block_on(
          [](::platform::runtime::JoinHandle<::platform::http::Result<void>> h) -> ::platform::runtime::Task<bool> {
            auto j = co_await h;
            co_return j.has_value();
          }(std::move(*serving)));
    }
    UpdaterTest::TearDown();
  }
  // The configured key is the base64 of the whole .pub file. Passing "other" gives a client that
  // trusts a key the package was not signed with.
  std::unique_ptr<Source> source_with_key(const std::string& key_name) {
    const std::string pub =
        ::platform::crypto::base64_encode(::platform::crypto::as_bytes(keys.read(key_name + ".pub")));
    const std::string config =
        R"({"updater":{"endpoints":[")" + base + R"(/latest-{{target}}-{{arch}}.json"],"pubkey":")" + pub + "\"}}";
    return shell_source(config, program, ca_file);
  }

  struct Routes {
    std::mutex mu;
    std::string manifest;
    std::string package;
  };
  test_support::ScratchDir keys{"tavric-release"};
  // Built from `keys`, so it has to be declared after it. The file stands in for the installed
  // program.
  std::filesystem::path program = keys.path() / "tavric-app";
  std::string package;
  std::string ca_file;
  std::string base;
  std::shared_ptr<Routes> served = std::make_shared<Routes>();
  ::platform::runtime::Runtime rt{::platform::runtime::Runtime::multi_thread(1)};
  std::optional<::platform::runtime::mpsc::UnboundedSender<::platform::http::TlsConfig>> configs;
  std::optional<::platform::http::ServerControl> control;
  std::optional<::platform::runtime::JoinHandle<::platform::http::Result<void>>> serving;
};

TEST_F(SignedRelease, ASignedUpdateInstallsAndRelaunches) {
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // the check starts.
  std::ofstream(program) << "old";
  auto release = source_with_key("release");
  page_answers("install");
  check(shell, *release, true, "1.0.0");
  EXPECT_TRUE(shell.infos.empty()) << ::testing::PrintToString(shell.infos);
  EXPECT_EQ(test_support::read_file(program), package);
  EXPECT_EQ(shell.restarts, 1);
  ASSERT_FALSE(shell.progress.empty());
  // The chunk sizes must add up to the full 200,000 bytes, however the transfer was split.
  EXPECT_EQ(shell.progress.back().downloaded, package.size());
  EXPECT_EQ(log->count("update downloaded; installing"), 1U) << lines();
}

TEST_F(SignedRelease, AFlippedByteOrAnotherKeyInstallsNothing) {
  const struct {
    const char* key;
    // One case breaks the package and keeps the right key; the other keeps the package intact and
    // changes the key. Each must be refused on its own.
    bool flip;
  } cases[] = {{"release", true}, {"other", false}};
  for (const auto& c : cases) {
    std::ofstream(program) << "old";
    {
      std::lock_guard lock(served->mu);
      // Restored for each case, because the first one changes a byte of the served copy.
      served->package = package;
      // Flips one bit at offset 66,666 of 200,000. The length stays the same, so the damage shows
      // only in the content.
      if (c.flip) served->package[served->package.size() / 3] ^= 0x01;
    }
    FakeShell s;
    s.on_pass = [](int pass) {
      if (pass == 1) deliver(update_info()->attempt, Event::ready());
      if (pass == 2) update_decision(update_info()->attempt, "install");
    };
    auto release = source_with_key(c.key);
    // This is a background check, yet a message is expected below: once the user has chosen
    // Install, a failure is shown however the check was started.
    check(s, *release, false, "1.0.0");
    ASSERT_EQ(s.infos.size(), 1U) << c.key;
    EXPECT_EQ(s.infos[0].rfind("The update couldn't be installed: ", 0), 0U) << s.infos[0];
    EXPECT_EQ(test_support::read_file(program), "old") << "nothing replaced (" << c.key << ")";
    // No partly installed package may be left beside the program either.
    EXPECT_FALSE(std::filesystem::exists(program.string() + ".update"));
    EXPECT_EQ(s.restarts, 0);
  }
}

}  // namespace
}  // namespace tavric_app::updater
