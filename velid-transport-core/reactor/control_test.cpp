// The control's table on its own: registrations refused while draining or
// stopped, retired reverse entries, what the counts leave out, and the
// feeder's claim of a connection.
#include "velid-transport-core/reactor/testing/fixture.h"

namespace velid_transport_core::reactor {
namespace {

using namespace testing;
using velid_transport_core::testing::EndpointPair;

TEST_F(ReactorTest, RegistrationsFollowTheDrainAndStopStates) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto control = ReactorControl::create();
    CoreConnection conn(pair.b_conn);
    auto gone = [&] { return std::make_shared<ConnectionGone>(control); };
    auto accepted = gone();
    auto reverse = gone();
    EXPECT_TRUE(control->register_connection(1, conn, accepted, false));
    EXPECT_TRUE(control->register_connection(2, conn, reverse, true));
    EXPECT_TRUE(control->register_connection(5, conn, gone(), true));
    accepted->active_calls = 3;
    reverse->active_calls = 4;
    EXPECT_EQ(control->active_calls(), 7U);
    EXPECT_EQ(control->connections().size(), 3U);

    control->begin_drain();
    EXPECT_FALSE(control->register_connection(3, conn, gone(), true));
    EXPECT_TRUE(control->register_connection(4, conn, gone(), false));
    EXPECT_FALSE(control->unregister(4));

    // A retired reverse entry stays until reaped and counts no more.
    EXPECT_FALSE(control->unregister(2));
    EXPECT_EQ(control->active_calls(), 3U);
    control->reaped(1);  // not a retired reverse entry: nothing changes
    EXPECT_EQ(control->connections().size(), 2U);
    control->reaped(2);
    EXPECT_FALSE(control->unregister(99));

    auto stopped = control->stop_reverse();
    CO_ASSERT(stopped.size() == 1);
    EXPECT_EQ(stopped[0].first, 5U);
    EXPECT_EQ(control->connections().size(), 1U);  // the accepted one stays
    EXPECT_FALSE(control->register_connection(6, conn, gone(), false));
    accepted->active_calls = 0;
    EXPECT_EQ(control->close_accepted(), 1U);
    EXPECT_EQ(control->close_accepted(), 0U);
    EXPECT_TRUE(control->unregister(1));  // the loop's end tells it was a drain close
  });
}

TEST_F(ReactorTest, TheFeederServesAConnectionOnce) {
  run([](const EndpointPair& pair) -> Task<void> {
    auto [handle, feeder] = create_reactor(platform::runtime::Handle::current(), 256);
    auto others = co_await handle.others.recv();
    EXPECT_FALSE(others);  // closed at once
    auto stats = std::make_shared<EchoStats>();
    platform::runtime::spawn(run_echo(std::move(handle.events), stats, nullptr)).detach();
    CoreConnection conn(pair.b_conn);
    feeder.feed(conn);
    feeder.feed(conn);  // already claimed
    auto c = co_await Client::open(pair.a_conn);
    CO_ASSERT(co_await c.send.write_all(cat(header_frame("echo"), request_frame("fed"))));
    EXPECT_EQ(co_await c.answer(), text("fed"));
    co_await close_and_wait(pair.a_conn, stats, 1);
    std::lock_guard lk(stats->mu);
    EXPECT_EQ(stats->closed.size(), 1U);
  });
}

}  // namespace
}  // namespace velid_transport_core::reactor
