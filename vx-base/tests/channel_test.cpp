#include "vx/base/channel.hpp"

#include <gtest/gtest.h>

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

TEST(Channel, RecvForReturnsEmptyWhenTheWaitRunsOut) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_EQ(receiver.recv_for(std::chrono::milliseconds(1)).status, RecvStatus::Empty);
}

}  // namespace
}  // namespace vx
