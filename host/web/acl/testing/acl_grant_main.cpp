// Grants `count` accounts, one at a time, to the always-allow list at a path:
// one of the processes the list's cross-process test runs at once.
//
//   acl_grant <acl.json path> <prefix> <count>
#include <cstdio>
#include <string>

#include "host/web/acl/acl.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: acl_grant <acl.json> <prefix> <count>\n");
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const std::string prefix = argv[2];
  const int count = std::stoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    tavric_host::acl::Entry entry;
    entry.email = prefix + std::to_string(i) + "@example.com";
    entry.provider = "velid";
    entry.subject = prefix + std::to_string(i);
    entry.mode_ceiling = tavric_host::authz::AccessMode::Control;
    auto granted = tavric_host::acl::grant_scoped_at(file, entry, 3600, 1'800'000'000 + static_cast<unsigned>(i));
    if (!granted) {
      std::fprintf(stderr, "%s\n", granted.error().c_str());
      return 1;
    }
  }
  return 0;
}
