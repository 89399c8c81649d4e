#include "vx/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vx {
namespace {

TEST(Channel, TellsEmptyFromAllSendersGone) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Empty);
  Sender<int> second = sender;
  sender.send(1);
  sender.reset();
  EXPECT_EQ(receiver.try_recv().value, 1);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Empty);  // `second` still lives
  second.send(2);
  second.reset();
  // Values queued before the last sender left are still delivered, then the end shows.
  EXPECT_EQ(receiver.try_recv().value, 2);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_TRUE(sender.send("a"));
  receiver.close();
  EXPECT_FALSE(sender.send("b"));
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, s = sender] {
      for (int i = 0; i < kEach; ++i) s.send({p, i});
    });
  }
  sender.reset();
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (auto value = receiver.recv()) {
    ASSERT_EQ(value->second, next[value->first]) << "producer " << value->first;
    ++next[value->first];
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, kProducers * kEach);
}

// What a consumer that sleeps elsewhere is told, step by step: each value queued, and the
// last sender going while it listens; nothing once it stopped listening.
TEST(Channel, TheWakerRunsAfterEachValueAndWhenTheLastSenderGoes) {
  int wakes = 0;
  auto [sender, receiver] = make_channel<int>([&] { ++wakes; });
  Sender<int> second = sender;
  EXPECT_TRUE(sender.send(1));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(second.send(2));
  EXPECT_EQ(wakes, 2);
  sender.reset();
  EXPECT_EQ(wakes, 2) << "another sender still lives";
  Sender<int> moved = std::move(second);
  EXPECT_EQ(wakes, 2) << "a sender moved is not a sender gone";
  moved.reset();
  EXPECT_EQ(wakes, 3) << "the last sender went";
  EXPECT_EQ(receiver.try_recv().value, 1);
  EXPECT_EQ(receiver.try_recv().value, 2);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Disconnected);

  int late_wakes = 0;
  auto [late_sender, late_receiver] = make_channel<int>([&] { ++late_wakes; });
  late_receiver.close();
  EXPECT_FALSE(late_sender.send(3));
  late_sender.reset();
  EXPECT_EQ(late_wakes, 0) << "nobody listens";

  auto [plain_sender, plain_receiver] = make_channel<int>(Waker{});
  EXPECT_TRUE(plain_sender.send(4)) << "an empty waker is no waker";
}

// A sender on another thread: when its waker runs the value is there to take, and the
// channel's lock is free (the woken consumer takes it at once).
TEST(Channel, AWokenReceiverFindsTheValueOrTheEnd) {
  std::vector<RecvStatus> seen;
  Receiver<int>* woken = nullptr;
  auto [sender, receiver] = make_channel<int>([&] { seen.push_back(woken->try_recv().status); });
  woken = &receiver;
  std::thread worker([s = std::move(sender)]() mutable {
    s.send(7);
    s.reset();
  });
  worker.join();
  EXPECT_EQ(seen, (std::vector<RecvStatus>{RecvStatus::Value, RecvStatus::Disconnected}));
}

TEST(Channel, ManySendersWakeOncePerValue) {
  std::atomic<int> wakes{0};
  auto [sender, receiver] = make_channel<int>([&] { wakes.fetch_add(1); });
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([s = sender] {
      for (int i = 0; i < kEach; ++i) s.send(i);
    });
  }
  sender.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(wakes.load(), kProducers * kEach + 1);  // and once for the last sender
}

TEST(Channel, RecvForReturnsEmptyWhenTheWaitRunsOut) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_EQ(receiver.recv_for(std::chrono::milliseconds(1)).status, RecvStatus::Empty);
}

}  // namespace
}  // namespace vx
