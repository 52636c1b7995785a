#include "velid-webdata/observe/diagnostic.h"

#include <gtest/gtest.h>

#include <thread>

namespace velid_webdata_observe {
namespace {

// No scope is entered: every thread, the first read in it included, sees the
// ids empty and no current request.
TEST(DiagnosticContext, EveryThreadStartsWithoutIds) {
  auto check = [] {
    const diagnostic::Ids ids = diagnostic::ids();
    EXPECT_EQ(ids.request, "");
    EXPECT_EQ(ids.operation, "");
    EXPECT_FALSE(request::current().has_value());
  };
  check();
  std::thread other(check);
  other.join();
}

}  // namespace
}  // namespace velid_webdata_observe
