/*
 * Writes one root text after another to the same file in a scratch directory and compares the
 * status organisation_status gives for each.
 */
#include "host/platform/install_settings/owner_root.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scratch_dir.h"

namespace tavric_host::install_settings {
namespace {

using tavric_tray_ipc::OrganisationStatus;

TEST(OrganisationStatus, FromTheSavedRoot) {
  test_support::ScratchDir dir("tavric-root");
  const std::string hex(64, 'A');
  // Both members would be valid alone, so only the rule of a single member can make this text
  // unavailable.
  std::string both = R"({"public_key":")";
  both += hex;
  both += R"(","secret_key":")";
  both += hex;
  both += R"("})";
  EXPECT_EQ(organisation_status(std::nullopt), OrganisationStatus::unavailable);
  // Must come before the loop: the folder exists but holds no root file yet.
  EXPECT_EQ(organisation_status(dir.path()), OrganisationStatus::unavailable);
  struct Case {
    std::string text;
    OrganisationStatus want;
  };
  // The near misses each break one rule. 63 digits fail on length, while 63 digits and a 'g' have
  // the right length and fail on the character. The upper-case and lower-case keys that pass show
  // that either case is accepted.
  for (const auto& c : std::vector<Case>{
           {R"({"secret_key":")" + hex + R"("})", OrganisationStatus::standalone},
           {R"({"public_key":")" + std::string(64, 'f') + R"("})", OrganisationStatus::root_configured},
           {R"({"public_key":")" + std::string(63, 'f') + R"("})", OrganisationStatus::unavailable},
           {R"({"public_key":")" + std::string(63, 'f') + R"(g"})", OrganisationStatus::unavailable},
           {both, OrganisationStatus::unavailable},
           {R"({"other_key":")" + hex + R"("})", OrganisationStatus::unavailable},
           {R"({"public_key":7})", OrganisationStatus::unavailable},
           {R"({})", OrganisationStatus::unavailable},
           {R"(["x"])", OrganisationStatus::unavailable},
           {R"({"public_key":")" + hex + R"("} x)", OrganisationStatus::unavailable},
       }) {
    dir.write("velid-root.json", c.text);
    EXPECT_EQ(organisation_status(dir.path()), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tavric_host::install_settings
