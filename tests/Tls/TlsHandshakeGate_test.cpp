// The handshake gate: never more threads inside than its width, waiters let in in the order
// they came, and a place handed on when a holder leaves, so nobody waits for ever.
#include "TlsHandshakeGate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

/// Waits until Ready() holds, for at most a generous bound.
template <typename F> bool WaitFor(F Ready) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Ready()) {
    if (std::chrono::steady_clock::now() > Until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace

TEST(TlsHandshakeGate, NeverLetsMoreInThanItsWidth) {
  for (const int Width : {1, 3}) {
    TTlsHandshakeGate Gate(Width);
    std::atomic<int> Inside{0}, Most{0}, Passes{0};
    std::vector<std::thread> Threads;
    for (int T = 0; T < 12; ++T)
      Threads.emplace_back([&] {
        for (int I = 0; I < 200; ++I) {
          const TTlsHandshakeGate::TPass Turn(Gate);
          const int Now = ++Inside;
          int Seen = Most.load();
          while (Now > Seen && !Most.compare_exchange_weak(Seen, Now)) {
          }
          std::this_thread::yield();
          --Inside;
          ++Passes;
        }
      });
    for (auto& T : Threads) T.join();
    EXPECT_LE(Most.load(), Width) << "width " << Width;
    EXPECT_EQ(Passes.load(), 12 * 200) << "width " << Width;
    EXPECT_EQ(Gate.Waiting(), 0);
  }
}

TEST(TlsHandshakeGate, LetsWaitersInInTheOrderTheyCame) {
  TTlsHandshakeGate Gate(1);
  std::mutex OrderLock;
  std::vector<int> Order;
  std::vector<std::thread> Threads;
  {
    const TTlsHandshakeGate::TPass Held(Gate);
    for (int T = 0; T < 4; ++T) {
      Threads.emplace_back([&, T] {
        const TTlsHandshakeGate::TPass Turn(Gate);
        std::lock_guard L(OrderLock);
        Order.push_back(T);
      });
      // The next one starts only once this one stands in line.
      ASSERT_TRUE(WaitFor([&] { return Gate.Waiting() == T + 1; })) << "waiting: " << Gate.Waiting();
    }
    std::lock_guard L(OrderLock);
    EXPECT_TRUE(Order.empty()) << "a waiter got in while the place was held";
  }
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TlsHandshakeGate, SharedGateIsAsWideAsTheUsableCpus) {
  const int Width = TTlsHandshakeGate::Shared().Width();
  EXPECT_GE(Width, 1);
  EXPECT_LE(Width, int(std::max(1u, std::thread::hardware_concurrency())));
}
