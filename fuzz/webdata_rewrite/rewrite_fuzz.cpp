// Plans and policies made from bytes, secured for a caller the bytes choose:
// nothing may crash, securing ends with a policy error or a secured plan, a
// plan that validated still validates, and no scan of a restricted set
// escapes its row restriction.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/support/default_flags.h"
#include "velid-webdata/rewrite/testing/generate.h"

// Each input covers too many edges for entropic scheduling to pay here
// (fuzz/support/README.md).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tavric_fuzz::default_flags(argc, argv, {"-entropic=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velid_webdata_rewrite::testing::Bytes in(data, size);
  velid_webdata_rewrite::testing::Generated g(in);
  const std::string broken = velid_webdata_rewrite::testing::check(g);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
