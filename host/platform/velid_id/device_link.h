// The owner's device link as a tick reads it over and over: the file is read
// and its signature checked again only when the file changed (another inode,
// size, modification or status-change time) or changed too recently for its
// times to tell, so a settled or absent link costs one stat. A link saved,
// replaced, rewritten or removed is seen on the next read.
//
//   velid_id::DeviceLinkWatch watch;
//   std::optional<std::string> owner = watch.owner_email();   // each tick
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavric_host::velid_id {

class DeviceLinkWatch {
 public:
  // The linked owner's email of this host's state folder, as
  // `linked_owner_email` answers it.
  std::optional<std::string> owner_email();
  // The same for the link at `path`, checked against the node key
  // `node_key` gives (asked only when a file is there to check).
  std::optional<std::string> owner_email_at(const std::filesystem::path& path,
                                            const std::function<std::string()>& node_key);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
  };
  static bool same(const Stamp& a, const Stamp& b);

  std::mutex mu_;
  std::filesystem::path path_;
  std::optional<Stamp> stamp_;
  std::optional<std::string> email_;
};

}  // namespace tavric_host::velid_id
