// One fake for every system tool the program runs, behaving as the tool its
// path names. It is installed under a test's scratch root at each tool's path
// (a symbolic link), so it finds that root by taking the tool's path off its
// own. Each run appends {"tool":…,"argv":[…]} as one line to
// <root>/tools-log.jsonl and answers from <root>/tools-state.json:
//
//   {"launchctl": {"loaded": ["dev.tavric.agent"], "disabled": [], "print_exit": 5},
//    "plistbuddy": {":LSEnvironment": {"TAVRIC_X": "1"}},
//    "osascript": "once" | "always" | "always-link" | "no" | "fail",
//    "sw_vers": "14.5",
//    "dictation": {"ready": {...}, "replies": [{...}, ...]}}
//
// caffeinate -w <pid> lives until that process ends (or it is killed);
// without -w until killed. /bin/sh only records what it was asked to run.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;

struct Known {
  std::string_view tool;
  std::string_view suffix;
};

// The first matching suffix wins. Run as "/tmp/r/usr/bin/open", the program is the tool "open"
// with "/tmp/r" as its root.
constexpr Known kKnown[] = {
    {"launchctl", "/bin/launchctl"},
    {"PlistBuddy", "/usr/libexec/PlistBuddy"},
    {"caffeinate", "/usr/bin/caffeinate"},
    {"open", "/usr/bin/open"},
    {"osascript", "/usr/bin/osascript"},
    {"sw_vers", "/usr/bin/sw_vers"},
    {"sh", "/bin/sh"},
    {"tavric-dictation", "/tavric-dictation"},
};

// Set once in main, before anything builds a path from it.
std::string g_root;

std::string path_of(std::string_view file) { return g_root + "/" + std::string(file); }

// Holds the state file's lock, so concurrent runs update it one at a time.
class StateLock {
 public:
  // The lock has a file of its own because write_state replaces the state file by renaming: a lock
  // on the old file would not hold back a run that opens the new one.
  StateLock() : fd_(::open(path_of("tools-state.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    // Closing the descriptor also releases the lock, and the system does the same if the process
    // is killed.
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_;
};

// A missing, malformed or non-object file reads as an empty object, so callers can look up keys
// without checking the type first.
json read_state() {
  std::ifstream in(path_of("tools-state.json"));
  if (!in) return json::object();
  json state = json::parse(in, nullptr, false);
  return state.is_object() ? state : json::object();
}

void write_state(const json& state) {
  // Readers such as osascript and sw_vers take no lock; the rename lets them see either the whole
  // old state or the whole new one. The temporary name is fixed, so writers must hold StateLock.
  const std::string tmp = path_of("tools-state.json.tmp");
  {
    // The inner scope flushes and closes the stream before the rename puts the file in place.
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump(2) << '\n';
  }
  std::rename(tmp.c_str(), path_of("tools-state.json").c_str());
}

void log_line(const json& entry) {
  const std::string line = entry.dump() + "\n";
  const int fd = ::open(path_of("tools-log.jsonl").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: lines of runs at the same time never interleave.
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

// Tolerates hand-written state: a value that is no array contains nothing, and elements that are
// not strings are passed over.
bool contains(const json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v.is_string() && v.get<std::string>() == value) return true;
  return false;
}

// "gui/501/dev.tavric.agent" names the job "dev.tavric.agent".
std::string label_of(const std::string& target) {
  const auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

int launchctl(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "Usage: launchctl <subcommand> ... | help [subcommand]\n";
    return 64;
  }
  // Held until return, so reading, changing and writing the state is one step to other launchctl
  // runs.
  StateLock lock;
  json state = read_state();
  // A reference into `state`: edits made through it are what write_state saves. The next lines
  // give both lists array type, which the verbs below count on.
  json& lc = state["launchctl"];
  if (!lc.is_object()) lc = json::object();
  if (!lc["loaded"].is_array()) lc["loaded"] = json::array();
  if (!lc["disabled"].is_array()) lc["disabled"] = json::array();
  const std::string& verb = args[0];
  if (verb == "print" && args.size() == 2) {
    // A scripted exit code overrides the loaded list: with 5, print returns 5 even for a loaded
    // job.
    if (lc.contains("print_exit") && lc["print_exit"].is_number_integer()) {
      std::cerr << "Bad request.\n";
      return lc["print_exit"].get<int>();
    }
    const std::string label = label_of(args[1]);
    if (!contains(lc["loaded"], label)) {
      std::cerr << "Bad request.\nCould not find service \"" << label << "\" in domain for user gui\n";
      return 113;
    }
    std::cout << args[1] << " = {\n\tactive count = 1\n\tstate = running\n}\n";
    return 0;
  }
  if (verb == "load" && (args.size() == 2 || (args.size() == 3 && args[1] == "-w"))) {
    std::ifstream plist(args.back());
    std::stringstream text;
    text << plist.rdbuf();
    std::smatch m;
    // Kept in a variable because the match results point into this string.
    const std::string body = text.str();
    static const std::regex kLabel(R"(<key>Label</key>\s*<string>([^<]+)</string>)");
    // Fails alike for a file that cannot be opened and for one without a Label string.
    if (!plist || !std::regex_search(body, m, kLabel)) {
      std::cerr << "Load failed: 5: Input/output error\n";
      return 5;
    }
    const std::string label = m[1];
    // Three arguments mean "-w", which takes the label off the disabled list and then loads it. A
    // plain load of a disabled label is refused and changes nothing.
    if (args.size() == 3) {
      json kept = json::array();
      for (const auto& d : lc["disabled"])
        if (d != label) kept.push_back(d);
      lc["disabled"] = kept;
    } else if (contains(lc["disabled"], label)) {
      std::cerr << "Load failed: 5: Input/output error\n";
      return 5;
    }
    // Loading twice succeeds and keeps a single entry.
    if (!contains(lc["loaded"], label)) lc["loaded"].push_back(label);
    write_state(state);
    return 0;
  }
  // Disabling leaves the loaded list alone: a running job still prints as running, and only a
  // later plain load is refused.
  if (verb == "disable" && args.size() == 2) {
    const std::string label = label_of(args[1]);
    if (!contains(lc["disabled"], label)) lc["disabled"].push_back(label);
    write_state(state);
    return 0;
  }
  if (verb == "bootout" && args.size() == 2) {
    const std::string label = label_of(args[1]);
    // Booting out a job that is not loaded is an error, so a second bootout of the same label
    // returns 3.
    if (!contains(lc["loaded"], label)) {
      std::cerr << "Boot-out failed: 3: No such process\n";
      return 3;
    }
    json kept = json::array();
    for (const auto& l : lc["loaded"])
      if (l != label) kept.push_back(l);
    lc["loaded"] = kept;
    write_state(state);
    return 0;
  }
  // Known verbs with the wrong number of arguments end here too, such as "print" without a target.
  std::cerr << "Unrecognized subcommand: " << verb << "\n";
  return 64;
}

// Strings come out without JSON quotes; other values as their JSON text, so true prints as true.
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

int plist_buddy(const std::vector<std::string>& args) {
  // PlistBuddy -c "Print :Entry" <file>
  if (args.size() != 3 || args[0] != "-c" || args[1].rfind("Print ", 0) != 0) {
    std::cerr << "Usage: PlistBuddy [-cxh] <file.plist>\n";
    return 1;
  }
  // Skips the six characters of "Print ": "Print :LSEnvironment" looks up ":LSEnvironment", so the
  // state's keys keep their colon.
  const std::string entry = args[1].substr(6);
  json state = read_state();
  // An absent key yields null here, which the next check reports as a missing entry.
  const json& entries = state["plistbuddy"];
  if (!entries.is_object() || !entries.contains(entry)) {
    std::cerr << "Print: Entry, \"" << entry << "\", Does Not Exist\n";
    return 1;
  }
  const json& value = entries[entry];
  if (!value.is_object()) {
    std::cout << as_text(value) << "\n";
    return 0;
  }
  std::cout << "Dict {\n";
  for (const auto& [key, v] : value.items()) std::cout << "    " << key << " = " << as_text(v) << "\n";
  std::cout << "}\n";
  return 0;
}

int caffeinate(const std::vector<std::string>& args) {
  std::optional<long> pid;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-w") {
      if (i + 1 == args.size()) {
        std::cerr << "caffeinate: option requires an argument -- w\n";
        return 1;
      }
      char* end = nullptr;
      const long value = std::strtol(args[i + 1].c_str(), &end, 10);
      // Rejects text without digits, trailing characters and numbers below 1: for "12x" parsing
      // stops at the x, so `end` is not at the terminator.
      if (end == args[i + 1].c_str() || *end != '\0' || value <= 0) {
        std::cerr << "caffeinate: invalid pid " << args[i + 1] << "\n";
        return 1;
      }
      pid = value;
      ++i;
    } else if (a != "-d" && a != "-i" && a != "-m" && a != "-s" && a != "-u") {
      std::cerr << "caffeinate: illegal option " << a << "\n";
      return 1;
    }
  }
  if (!pid) {
    std::cerr << "caffeinate: holding until killed\n";
    // pause returns after a handled signal, so the loop goes back to waiting.
    for (;;) ::pause();
  }
  // A pidfd turns readable when its process exits, and works for processes that are not children
  // of this one, which waitpid could not wait for.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
  if (fd < 0) {
    // As the real tool: a process that is already gone ends the wait at once.
    std::cerr << "caffeinate: process " << *pid << " is not running\n";
    return 0;
  }
  // Says it is waiting, so a test can end the process only then.
  std::cerr << "caffeinate: waiting for process " << *pid << " to exit\n";
  pollfd p{fd, POLLIN, 0};
  // The timeout of -1 waits without limit; a failed poll, such as one interrupted by a signal, is
  // tried again.
  while (::poll(&p, 1, -1) < 0) {
  }
  return 0;
}

int osascript(const std::vector<std::string>&) {
  json state = read_state();
  // Without a scripted answer the dialog is declined with "no".
  const std::string answer = state.contains("osascript") ? as_text(state["osascript"]) : "no";
  if (answer == "fail") {
    std::cerr << "execution error: User canceled. (-128)\n";
    return 1;
  }
  std::cout << answer << "\n";
  return 0;
}

int sw_vers(const std::vector<std::string>& args) {
  json state = read_state();
  const std::string version = state.contains("sw_vers") ? as_text(state["sw_vers"]) : "14.5";
  if (args.size() == 1 && args[0] == "-productVersion") {
    std::cout << version << "\n";
    return 0;
  }
  std::cout << "ProductName:\t\tmacOS\nProductVersion:\t\t" << version << "\n";
  return 0;
}

int dictation(const std::vector<std::string>& args) {
  json state = read_state();
  const json script = state.contains("dictation") ? state["dictation"] : json::object();
  if (args.size() == 1 && args[0] == "--prepare") {
    std::cout << json{{"prepared", true}}.dump() << std::endl;
    return 0;
  }
  // endl flushes each line, as the other side may be waiting for it on a pipe while this process
  // keeps running.
  if (script.contains("ready")) std::cout << script["ready"].dump() << std::endl;
  const json replies = script.contains("replies") ? script["replies"] : json::array();
  std::size_t next = 0;
  std::string line;
  // Runs until standard input closes.
  while (std::getline(std::cin, line)) {
    const json request = json::parse(line, nullptr, false);
    // A line that is not JSON is logged as a plain string, so the log entry stays valid.
    log_line(json{{"tool", "tavric-dictation"}, {"stdin", request.is_discarded() ? json(line) : request}});
    // One reply per input line, in order. With two replies scripted, a third line is logged but
    // gets no answer.
    if (next < replies.size()) std::cout << replies[next++].dump() << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "";
  std::string_view tool;
  for (const Known& k : kKnown) {
    // The strict size comparison keeps the root from being empty: plain "/bin/sh" matches nothing.
    if (self.size() > k.suffix.size() && self.ends_with(k.suffix)) {
      tool = k.tool;
      g_root = self.substr(0, self.size() - k.suffix.size());
      break;
    }
  }
  // Leaves before logging, since without a root there is no place for the log.
  if (tool.empty()) {
    std::cerr << "fake tool: " << self << " is not a tool path under a test root\n";
    return 127;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // Logged before the tool acts, so a caffeinate that is later killed has already left its record.
  log_line(json{{"tool", tool}, {"argv", args}});
  if (tool == "launchctl") return launchctl(args);
  if (tool == "PlistBuddy") return plist_buddy(args);
  if (tool == "caffeinate") return caffeinate(args);
  if (tool == "osascript") return osascript(args);
  if (tool == "sw_vers") return sw_vers(args);
  if (tool == "tavric-dictation") return dictation(args);
  return 0;  // open and sh: recorded, nothing run
}
