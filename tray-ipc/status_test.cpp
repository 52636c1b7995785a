#include "tray-ipc/status.h"

#include <gtest/gtest.h>

#include <string>

namespace tavric_tray_ipc {
namespace {

TEST(StatusRecordsTest, RouteArgumentIsOneOfTwoExactNames) {
  EXPECT_EQ(parse_route(R"("lan")"), Route::lan);
  EXPECT_EQ(parse_route(R"( "edge" )"), Route::edge);
  for (const std::string_view bad : {R"("Lan")", R"("wan")", R"("")", "1", "null", R"(["lan"])", R"("lan" x)"}) {
    auto r = parse_route(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(parse_route(R"("Lan")").error(), "unknown variant `Lan`, expected `lan` or `edge`");
  EXPECT_EQ(to_json(Route::edge), R"("edge")");
}

TEST(StatusRecordsTest, AccessStatusLeavesUnsetMinutesOutAndWritesAbsentTextsAsNull) {
  AccessStatus s;
  s.lan = RouteStatus{.enabled = true, .ready = true, .url = "https://192.168.1.5:8080/", .can_change = true};
  s.organisation = OrganisationStatus::standalone;
  s.enrollment = enrollment_for(s.organisation);
  EXPECT_EQ(to_json(s), R"({"name":null,)"
                        R"("lan":{"enabled":true,"ready":true,"url":"https://192.168.1.5:8080/","can_change":true},)"
                        R"("edge":{"enabled":false,"ready":false,"url":null,"can_change":false},)"
                        R"("loopback_url":null,"organisation":"standalone","enrollment":"not_configured"})");
  s.name = "quiet-otter";
  s.passkey_minutes = 15;
  s.loopback_url = "https://127.0.0.1:8080/";
  s.organisation = OrganisationStatus::root_configured;
  s.enrollment = enrollment_for(s.organisation);
  const std::string json = to_json(s);
  EXPECT_TRUE(json.starts_with(R"({"name":"quiet-otter","passkey_minutes":15,"lan":)")) << json;
  EXPECT_TRUE(json.ends_with(R"("loopback_url":"https://127.0.0.1:8080/",)"
                             R"("organisation":"root_configured","enrollment":"not_enrolled"})"))
      << json;
  EXPECT_EQ(enrollment_for(OrganisationStatus::unavailable), EnrollmentStatus::unavailable);
}

TEST(StatusRecordsTest, CompactFormsOfTheSmallRecords) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {to_json(RouteChange::confirm(3)), R"({"status":"confirm_required","sessions":3})"},
      {to_json(RouteChange::applied(0)), R"({"status":"applied","disconnected":0})"},
      {to_json(RouteChange::applied(18446744073709551615ULL)),
       R"({"status":"applied","disconnected":18446744073709551615})"},
      {to_json(std::vector<ApprovedAccount>{}), "[]"},
      {to_json(std::vector<ApprovedAccount>{{"a@x.org", "google", "1\"2", "Expires in 3h"},
                                            {"b@x.org", "apple", "9", "Always allowed"}}),
       R"([{"email":"a@x.org","provider":"google","subject":"1\"2","status":"Expires in 3h"},)"
       R"({"email":"b@x.org","provider":"apple","subject":"9","status":"Always allowed"}])"},
      {to_json(std::optional<DisplayStatus>{}), "null"},
      {to_json(std::optional<DisplayStatus>{DisplayStatus::virtual_active}), R"("virtual_active")"},
      {to_json(std::optional<DisplayStatus>{DisplayStatus::other_active}), R"("other_active")"},
      {to_json(std::optional<DisplayStatus>{DisplayStatus::unknown}), R"("unknown")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tavric_tray_ipc
