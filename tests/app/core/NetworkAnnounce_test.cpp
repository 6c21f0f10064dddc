// The announcement without a daemon to ask, and the addresses it puts first. With a daemon, in
// a network of its own: tests/e2e/announce.
#include "NetworkAnnounce.h"
#include "ServerAddresses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

/// A system bus that is not there, for the test's lifetime.
class NetworkAnnounceNoBus : public ::testing::Test {
protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, because the pointer from getenv may no
    // longer be valid once the environment changes.
    if (const char* Was = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) Saved = Was;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarvelo-test-bus", 1);
  }
  void TearDown() override {
    // Empty stands for a variable that was not set; one that was set but empty is also removed
    // here.
    if (Saved.empty())
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", Saved.c_str(), 1);
  }
  std::string Saved;
};

} // namespace

TEST(PutAnnouncedFirst, TheLocalNameLeadsOnceAndOnlyWhenGiven) {
  const std::vector<std::string> Plain{"http://192.168.1.5:8080/", "http://10.0.0.7:8080/"};
  struct TCase {
    const char* Why;
    std::vector<std::string> Urls;
    std::string Name;
    std::vector<std::string> Expected;
  };
  const TCase Cases[] = {
      {"no name: as they were", Plain, "", Plain},
      {"a name: first", Plain, "mesa.local",
       {"http://mesa.local:8080/", "http://192.168.1.5:8080/", "http://10.0.0.7:8080/"}},
      {"already listed: moved, never twice", {"http://10.0.0.7:8080/", "http://mesa.local:8080/"}, "mesa.local",
       {"http://mesa.local:8080/", "http://10.0.0.7:8080/"}},
      {"no other address", {}, "mesa.local", {"http://mesa.local:8080/"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    // A copy, because PutAnnouncedFirst edits the list in place and the cases are const. In the
    // third case mesa.local moves from second to first and the list keeps its two entries.
    std::vector<std::string> Urls = C.Urls;
    PutAnnouncedFirst(Urls, C.Name, 8080);
    EXPECT_EQ(Urls, C.Expected);
  }
}

TEST(NetworkAnnounce, TheServiceNameSaysWhoseMachine) {
  EXPECT_EQ(TNetworkAnnounce::ServiceNameFor("mesa"), "Tarvelo en mesa");
}

TEST_F(NetworkAnnounceNoBus, WithoutABusItWaitsUnannouncedAndStopsCleanly) {
  TNetworkAnnounce Announce;
  std::atomic<int> Waiting{0};
  // Set before Start so that the first change to Waiting is counted. The callback refers to a
  // local that is destroyed before Announce, so the test must reach Stop before it returns.
  Announce.OnChange = [&](const TAnnounceStatus& S) {
    if (S.State == TAnnounceState::Waiting) ++Waiting;
  };
  EXPECT_FALSE(Announce.Running());
  EXPECT_EQ(Announce.Status().State, TAnnounceState::Off);
  Announce.Start(8080, false);
  EXPECT_TRUE(Announce.Running());
  // Without this wait, Status could be read before the attempt to reach the bus has had its
  // outcome.
  Announce.WaitFirstAnswer(std::chrono::seconds(30));
  const TAnnounceStatus Now = Announce.Status();
  EXPECT_EQ(Now.State, TAnnounceState::Waiting);
  EXPECT_EQ(Now.HostName, "");  // no .local address to lead with
  // At least one, since the test does not fix how often Waiting is reported.
  EXPECT_GE(Waiting.load(), 1);
  // Started again while running, then stopped: nothing stays behind.
  Announce.Start(8081, true);
  Announce.WaitFirstAnswer(std::chrono::seconds(30));
  EXPECT_EQ(Announce.Status().State, TAnnounceState::Waiting);
  Announce.Stop();
  EXPECT_FALSE(Announce.Running());
  EXPECT_EQ(Announce.Status().State, TAnnounceState::Off);
  // A second Stop, with nothing running, must simply return.
  Announce.Stop();
}
