// The owner-consent slot: the first handler stays, nobody to ask is a
// refusal, and the outcome's debug text the tray shows.
#include "host/platform/consent/consent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavric_host::consent {
namespace {

TEST(ConsentSlotTest, WithoutAHandlerEveryRequestIsRefused) {
  HandlerSlot slot;
  EXPECT_FALSE(slot.has_handler());
  // Asks for Control, the wider access, with no one to approve it; the call must return a refusal
  // and not block or throw.
  EXPECT_EQ(slot.ask_owner(ConsentReq{.email = "a@example.com", .mode = ConsentMode::Control}), ConsentOutcome(Deny{}));
  // An empty callable installs nothing.
  slot.set_consent_handler(Handler{});
  // Had the empty callable been stored, the slot would count as taken and a real handler could no
  // longer get in.
  EXPECT_FALSE(slot.has_handler());
}

TEST(ConsentSlotTest, TheFirstHandlerStaysAndGetsTheWholeRequest) {
  HandlerSlot slot;
  // Stays empty if the first handler never runs, which the assertion below catches before the
  // fields are read.
  std::optional<ConsentReq> seen;
  slot.set_consent_handler([&seen](const ConsentReq& req) -> ConsentOutcome {
    seen = req;
    // Echoes the requested mode, so the Control expected below also shows that the mode reached
    // the handler; the default is View.
    return Allow{.always = true, .mode = req.mode};
  });
  // This handler would deny, so an Allow from ask_owner() proves that the first one answered.
  slot.set_consent_handler([](const ConsentReq&) -> ConsentOutcome { return Deny{}; });
  ASSERT_TRUE(slot.has_handler());
  const ConsentReq req{.email = "ada@example.com",
                       .provider = "google",
                       .subject = "1234",
                       .address = "203.0.113.9",
                       .location = "London, UK",
                       .mode = ConsentMode::Control,
                       .offer_link = true};
  EXPECT_EQ(slot.ask_owner(req), ConsentOutcome(Allow{.always = true, .mode = ConsentMode::Control}));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->email, "ada@example.com");
  EXPECT_EQ(seen->provider, "google");
  EXPECT_EQ(seen->subject, "1234");
  EXPECT_EQ(seen->address, "203.0.113.9");
  EXPECT_EQ(seen->location, "London, UK");
  EXPECT_TRUE(seen->offer_link);
}

// Pins the exact wording and field order; the two Allow cases together show each field with both
// of its values.
TEST(ConsentOutcomeTest, DebugText) {
  EXPECT_EQ(debug_text(Deny{}), "Deny");
  EXPECT_EQ(debug_text(Allow{.always = false, .mode = ConsentMode::Control}),
            "Allow { always: false, mode: Control, audio: false, link_device: false }");
  EXPECT_EQ(debug_text(Allow{.always = true, .mode = ConsentMode::View, .audio = true, .link_device = true}),
            "Allow { always: true, mode: View, audio: true, link_device: true }");
}

}  // namespace
}  // namespace tavric_host::consent
