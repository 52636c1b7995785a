// The tray's list of approved remote viewers: what the owner reads, and that
// only the button of an account revokes that account.
#include "tavric-app/shell/remote_viewers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavric_app::shell {
namespace {

namespace ps = ::platform::shell;
using tavric_tray_ipc::ApprovedAccount;

std::vector<ApprovedAccount> two_accounts() {
  return {
      {.email = "ada@example.com", .provider = "google", .subject = "111", .status = "Always allowed"},
      {.email = "", .provider = "velid", .subject = "k7", .status = "Expires in 9 min"},
  };
}

TEST(RemoteViewers, TheListNamesEachAccountWithARevokeButton) {
  const ps::ChoiceDialog q = viewers_question(two_accounts());
  EXPECT_EQ(q.title, "Tavric Desktop \u2014 Remote viewers");
  EXPECT_EQ(q.choices,
            (std::vector<std::string>{"Close", "Revoke ada@example.com (google)", "Revoke velid:k7 (velid)"}));
  EXPECT_NE(q.message.find("ada@example.com (google) \u2014 Always allowed"), std::string::npos) << q.message;
  EXPECT_NE(q.message.find("velid:k7 (velid) \u2014 Expires in 9 min"), std::string::npos) << q.message;
  const ps::ChoiceDialog none = viewers_question({});
  EXPECT_EQ(none.choices, std::vector<std::string>{"Close"});
  EXPECT_EQ(none.message, "No remote viewer is approved on this computer.");
}

TEST(RemoteViewers, OnlyTheChosenAccountsButtonRevokesIt) {
  using Asked = std::expected<std::optional<ps::ChoiceAnswer>, std::string>;
  struct Case {
    const char* name;
    Asked answer;
    std::expected<void, std::string> revoke_result;
    std::vector<std::string> revoked;  // provider:subject
    std::vector<std::string> told;
  };
  const auto chose = [](std::size_t i) { return Asked(ps::ChoiceAnswer{.choice = i, .option = false}); };
  const Case cases[] = {
      {"second account", chose(2), {}, {"velid:k7"}, {"velid:k7 can no longer connect without asking you again."}},
      {"first account",
       chose(1),
       {},
       {"google:111"},
       {"ada@example.com can no longer connect without asking you again."}},
      {"revocation fails",
       chose(1),
       std::unexpected(std::string("Approval removed, but active grants could not be "
                                   "revoked: store down")),
       {"google:111"},
       {"Couldn't revoke ada@example.com: Approval removed, but active grants could not be revoked: store down"}},
      {"close", chose(0), {}, {}, {}},
      {"a button the list does not have", chose(3), {}, {}, {}},
      {"closed without a button", Asked(ps::ChoiceAnswer{}), {}, {}, {}},
      {"left unanswered", Asked(std::nullopt), {}, {}, {}},
      {"shell gone", Asked(std::unexpected(std::string("The shell's event loop has ended."))), {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> revoked;
    std::vector<std::string> told;
    const ViewerDesk desk{
        .list = [] { return two_accounts(); },
        .ask =
            [&](const ps::ChoiceDialog& q) {
              EXPECT_EQ(q.choices.size(), 3u);
              return c.answer;
            },
        .revoke =
            [&](const ApprovedAccount& a) {
              revoked.push_back(a.provider + ":" + a.subject);
              return c.revoke_result;
            },
        .tell = [&](const std::string& m) { told.push_back(m); },
    };
    manage_remote_viewers(desk);
    EXPECT_EQ(revoked, c.revoked);
    EXPECT_EQ(told, c.told);
  }
}

}  // namespace
}  // namespace tavric_app::shell
