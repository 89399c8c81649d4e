// The bridge's event loop against a fake vpcd (a TCP listener in the test) and its control
// socket: framing, placing/lifting, reconnecting, faults, bad input.
#include "bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "send_control.hpp"
#include "virtual_pacing.hpp"
#include "vfob/fob_config.hpp"
#include "vfob/hex.hpp"

namespace vxbridge {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr auto kPatience = 5s;  // only bounds a failing test; never a pass condition

Bytes hex(const std::string& text) { return vfob::parse_hex(text).value(); }

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

// Stands in for vpcd: listens, accepts the bridge, sends messages the way vpcd does
// (length and body in separate writes) and reads the replies.
class FakeVpcd {
 public:
  explicit FakeVpcd(std::uint16_t port = 0) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      throw std::runtime_error(std::string("fake vpcd: ") + std::strerror(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The bridge's next connection, or an invalid fd after kPatience.
  UniqueFd accept() {
    if (!wait_readable(listener_.get(), kPatience)) return UniqueFd{};
    return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
};

void send_bytes(int fd, const Bytes& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

void send_message(int fd, const Bytes& payload) {
  send_bytes(fd, {static_cast<std::uint8_t>(payload.size() >> 8),
                  static_cast<std::uint8_t>(payload.size())});
  send_bytes(fd, payload);
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    if (!wait_readable(fd, kPatience)) return false;
    const ssize_t got = ::recv(fd, out, size, 0);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// One reply frame's payload, or nothing (closed, timeout).
std::optional<Bytes> read_message(int fd) {
  std::uint8_t length[2];
  if (!read_exact(fd, length, 2)) return std::nullopt;
  Bytes payload(static_cast<std::size_t>(length[0] << 8 | length[1]));
  if (!read_exact(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}

std::optional<Bytes> exchange(int fd, const Bytes& payload) {
  send_message(fd, payload);
  return read_message(fd);
}

// True when the bridge closed the connection.
bool closed_by_peer(int fd) {
  if (!wait_readable(fd, kPatience)) return false;
  std::uint8_t byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

Bytes with_sw(Bytes data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return data;
}

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("vx-bridge-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    socket_path_ = (dir_ / "ctl.sock").string();
  }

  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir_);
  }

  BridgeOptions options(std::uint16_t port, bool placed = true) {
    BridgeOptions o;
    o.port = port;
    o.start_placed = placed;
    o.control_path = socket_path_;
    o.swap_gap = 30ms;
    return o;
  }

  void start(BridgeOptions o, int input_fd = -1, PacingSeam pacing = {}) {
    BridgeIo io;
    io.input_fd = input_fd;
    io.output = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      output_.emplace_back(line);
    };
    io.log = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    bridge_ = std::make_unique<Bridge>(std::move(o), std::move(io),
                                       LinkTiming{.retry_interval = 20ms,
                                                  .rejoin_delay = 50ms,
                                                  .partial_message_timeout = 200ms},
                                       std::move(pacing));
    thread_ = std::thread([this] {
      bridge_->run();
      finished_ = true;
    });
  }

  void stop() {
    if (!bridge_) return;
    bridge_->request_stop();
    thread_.join();
    bridge_.reset();
  }

  std::string control(const std::string& line) {
    auto reply = send_control_line(socket_path_, line, kPatience);
    return reply ? *reply : "NO REPLY: " + reply.error();
  }

  bool log_mentions(const std::string& text) {
    const std::lock_guard lock(mutex_);
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Waits (bounded by kPatience) until the log mentions text.
  bool wait_for_log(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!log_mentions(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Sends line on a thread of its own: the reply of a swap comes only once it is over.
  std::thread control_in_background(const std::string& line, std::string& reply) {
    return std::thread([this, line, &reply] { reply = control(line); });
  }

  std::vector<std::string> output() {
    const std::lock_guard lock(mutex_);
    return output_;
  }

  std::filesystem::path dir_;
  std::string socket_path_;
  std::unique_ptr<Bridge> bridge_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> output_;
};

TEST_F(BridgeTest, ServesAtrPowerAndApdus) {
  FakeVpcd vpcd;
  start(options(vpcd.port()));
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(exchange(fd.get(), {0x04}), vfob::default_atr());
  send_message(fd.get(), {0x01});  // power on: no reply expected
  EXPECT_EQ(exchange(fd.get(), hex("FFCA000000")), with_sw(vfob::default_uid(), 0x9000));
  EXPECT_EQ(exchange(fd.get(), hex("FFCA000004")), hex("6C07"));
  // Two messages in one write, then one split inside its length bytes.
  send_bytes(fd.get(), hex("000102" "000400B00000"));  // reset, then an APDU
  EXPECT_EQ(read_message(fd.get()), hex("6D00"));
  send_bytes(fd.get(), hex("00"));
  send_bytes(fd.get(), hex("05FFCA000000"));
  EXPECT_EQ(read_message(fd.get()), with_sw(vfob::default_uid(), 0x9000));
  send_message(fd.get(), {0x03});  // unknown control code: ignored, the link stays up
  EXPECT_EQ(exchange(fd.get(), {0x04}), vfob::default_atr());
  EXPECT_EQ(control("status"), "ok placed " + vfob::to_hex(vfob::default_uid()));
}

TEST_F(BridgeTest, UnpoweredFobGivesNoAnswerSoTheBridgeLeavesTheField) {
  FakeVpcd vpcd;
  start(options(vpcd.port()));
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  send_message(fd.get(), hex("FFCA000000"));  // never powered
  EXPECT_TRUE(closed_by_peer(fd.get()));
  auto again = vpcd.accept();  // still placed: it comes back
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(exchange(again.get(), {0x04}), vfob::default_atr());
}

TEST_F(BridgeTest, PlaceLiftAndStatus) {
  FakeVpcd vpcd;
  start(options(vpcd.port(), /*placed=*/false));
  EXPECT_EQ(control("status"), "ok lifted");
  EXPECT_EQ(control("lift"), "ok");  // lifting nothing is fine
  EXPECT_EQ(control("place 08123456"), "ok");
  EXPECT_EQ(control("status"), "ok placed 08123456");
  EXPECT_EQ(control("place"), "ok");           // already there: same fob
  EXPECT_EQ(control("place 08123456"), "ok");  // same UID: same fob
  EXPECT_EQ(control("place 08654321").rfind("error ", 0), 0u);
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  send_message(fd.get(), {0x01});
  EXPECT_EQ(exchange(fd.get(), hex("FFCA000000")), hex("081234569000"));
  EXPECT_EQ(control("lift"), "ok");
  EXPECT_TRUE(closed_by_peer(fd.get()));
  EXPECT_EQ(control("status"), "ok lifted");
  EXPECT_EQ(control("place"), "ok");  // the last UID again, as a fresh (unpowered) fob
  auto next = vpcd.accept();
  ASSERT_TRUE(next.valid());
  send_message(next.get(), hex("FFCA000000"));
  EXPECT_TRUE(closed_by_peer(next.get()));
}

TEST_F(BridgeTest, PutBackReturnsTheLiftedFobWithItsState) {
  FakeVpcd vpcd;
  start(options(vpcd.port(), /*placed=*/false));
  EXPECT_EQ(control("put-back").rfind("error ", 0), 0u);  // nothing lifted yet
  EXPECT_EQ(control("place 08123456"), "ok");
  // The card manager's sequence counter (the three bytes before 9000) moves with each
  // INITIALIZE UPDATE: the fob put back continues from where it was.
  const auto counter_after_init_update = [&](const int fd) {
    send_message(fd, {0x01});
    EXPECT_TRUE(vxbridge::exchange(fd, hex("00A4040008A000000151000000")).has_value());
    const auto answer = vxbridge::exchange(fd, hex("80500000081122334455667788"));
    EXPECT_TRUE(answer && answer->size() >= 5);
    return answer ? std::vector<std::uint8_t>(answer->end() - 5, answer->end() - 2) : std::vector<std::uint8_t>{};
  };
  auto first = vpcd.accept();
  ASSERT_TRUE(first.valid());
  const auto counter = counter_after_init_update(first.get());
  EXPECT_EQ(control("lift"), "ok");
  EXPECT_TRUE(closed_by_peer(first.get()));

  EXPECT_EQ(control("put-back"), "ok");
  EXPECT_EQ(control("status"), "ok placed 08123456");
  auto again = vpcd.accept();
  ASSERT_TRUE(again.valid());
  const auto next_counter = counter_after_init_update(again.get());
  ASSERT_EQ(next_counter.size(), 3u);
  EXPECT_EQ(next_counter.back(), static_cast<std::uint8_t>(counter.back() + 1));
  EXPECT_EQ(control("put-back"), "ok");  // already there
}

TEST_F(BridgeTest, SwapRepliesAfterPlacingTheNextFob) {
  FakeVpcd vpcd;
  start(options(vpcd.port()));
  auto first = vpcd.accept();
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(control("swap"), "ok");
  EXPECT_TRUE(closed_by_peer(first.get()));
  const std::string next_uid = vfob::to_hex(vfob::next_uid(vfob::default_uid()));
  EXPECT_EQ(control("status"), "ok placed " + next_uid);
  auto second = vpcd.accept();
  ASSERT_TRUE(second.valid());
  send_message(second.get(), {0x01});
  EXPECT_EQ(exchange(second.get(), hex("FFCA000000")), with_sw(hex(next_uid), 0x9000));
  EXPECT_EQ(control("swap 04112233445566"), "ok");
  EXPECT_EQ(control("status"), "ok placed 04112233445566");
}

TEST_F(BridgeTest, SwapGapOfTheCommandOverridesTheBridgeGap) {
  FakeVpcd vpcd;
  BridgeOptions o = options(vpcd.port());
  o.swap_gap = kMaxSwapDelay;  // were it used, no reply would come within kPatience
  start(o);
  auto first = vpcd.accept();
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(control("swap 08123456 gap 0"), "ok");
  EXPECT_TRUE(closed_by_peer(first.get()));
  auto second = vpcd.accept();
  ASSERT_TRUE(second.valid());
  send_message(second.get(), {0x01});
  EXPECT_EQ(exchange(second.get(), hex("FFCA000000")), hex("081234569000"));
  EXPECT_EQ(control("swap 08123457 gap 20"), "ok");
  EXPECT_TRUE(closed_by_peer(second.get()));
  EXPECT_EQ(control("status"), "ok placed 08123457");
}

TEST_F(BridgeTest, SwapAfterADelayLeavesTheFobInTheFieldUntilThen) {
  FakeVpcd vpcd;
  start(options(vpcd.port()));
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  send_message(fd.get(), {0x01});
  std::string reply;
  std::thread swap = control_in_background("swap 08123456 after 60000", reply);
  ASSERT_TRUE(wait_for_log("lifted in 60000 ms"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(exchange(fd.get(), hex("FFCA000000")), with_sw(vfob::default_uid(), 0x9000)) << i;
  }
  stop();  // the swap never completes: its client hears nothing back
  swap.join();
  EXPECT_EQ(reply.rfind("NO REPLY", 0), 0u) << reply;
}

TEST_F(BridgeTest, SwapAfterADelayLiftsThenPlacesAndReplies) {
  FakeVpcd vpcd;
  start(options(vpcd.port()));
  auto first = vpcd.accept();
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(control("swap 08123456 after 50 gap 0"), "ok");
  EXPECT_TRUE(closed_by_peer(first.get()));
  auto second = vpcd.accept();
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(control("status"), "ok placed 08123456");
}

TEST_F(BridgeTest, SwapAtACommandLeavesThatCommandUnanswered) {
  FakeVpcd vpcd;
  start(options(vpcd.port(), /*placed=*/false));
  EXPECT_EQ(control("swap at-apdu 1"), "error no fob placed");  // nothing to count commands of
  EXPECT_EQ(control("place 08000001"), "ok");
  auto first = vpcd.accept();
  ASSERT_TRUE(first.valid());
  send_message(first.get(), {0x01});
  std::string reply;
  std::thread swap = control_in_background("swap 08123456 gap 0 at-apdu 3", reply);
  ASSERT_TRUE(wait_for_log("at its command 3 from now"));
  // Power and ATR messages (pcscd's presence polls) are not commands and do not count.
  EXPECT_EQ(exchange(first.get(), {0x04}), vfob::default_atr());
  EXPECT_EQ(exchange(first.get(), hex("FFCA000000")), hex("080000019000"));
  send_message(first.get(), {0x02});
  EXPECT_EQ(exchange(first.get(), {0x04}), vfob::default_atr());
  EXPECT_EQ(exchange(first.get(), hex("FFCA000002")), hex("6C04"));
  send_message(first.get(), hex("FFCA000000"));  // the third: no answer, the fob is gone
  EXPECT_TRUE(closed_by_peer(first.get()));
  auto second = vpcd.accept();
  ASSERT_TRUE(second.valid());
  send_message(second.get(), {0x01});
  EXPECT_EQ(exchange(second.get(), hex("FFCA000000")), hex("081234569000"));
  swap.join();
  EXPECT_EQ(reply, "ok");
  // The count ended with that swap: the next fob answers whatever comes.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(exchange(second.get(), hex("FFCA000000")), hex("081234569000")) << i;
  EXPECT_EQ(control("status"), "ok placed 08123456");
}

TEST_F(BridgeTest, SetupsChooseTheKindOfCard) {
  FakeVpcd vpcd;
  BridgeOptions o = options(vpcd.port());
  o.setup = vfob::FobSetup::kNoProfile;
  start(o);
  const std::string uid = vfob::to_hex(vfob::default_uid());
  EXPECT_EQ(control("status"), "ok placed " + uid + " no-profile");
  auto first = vpcd.accept();
  ASSERT_TRUE(first.valid());
  send_message(first.get(), {0x01});
  const auto platform = exchange(first.get(), hex("80CA00FE02DF2800"));
  ASSERT_TRUE(platform && platform->size() > 10);
  EXPECT_EQ(vfob::to_hex(std::span(*platform).subspan(9, 2)), "1234");
  EXPECT_EQ(control("place keys-differ").rfind("error ", 0), 0u);  // another kind: use swap

  EXPECT_EQ(control("swap payment-card 08123456"), "ok");
  EXPECT_TRUE(closed_by_peer(first.get()));
  EXPECT_EQ(control("status"), "ok placed 08123456 payment-card");
  auto second = vpcd.accept();
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(exchange(second.get(), {0x04}), vfob::payment_card_atr());
  send_message(second.get(), {0x01});
  EXPECT_EQ(exchange(second.get(), hex("00A4040008A00000015100000000")), hex("6A82"));

  EXPECT_EQ(control("swap"), "ok");  // the next UID, the same kind
  EXPECT_EQ(control("status"), "ok placed 08123457 payment-card");
  auto interim = vpcd.accept();
  ASSERT_TRUE(interim.valid());
  EXPECT_EQ(exchange(interim.get(), {0x04}), vfob::payment_card_atr());
  EXPECT_EQ(control("swap default"), "ok");
  EXPECT_TRUE(closed_by_peer(interim.get()));
  EXPECT_EQ(control("status"), "ok placed 08123458");
  auto third = vpcd.accept();
  ASSERT_TRUE(third.valid());
  send_message(third.get(), {0x01});
  const auto select = exchange(third.get(), hex("00A4040008A00000015100000000"));
  ASSERT_TRUE(select && select->size() >= 2);
  EXPECT_EQ(vfob::to_hex(std::span(*select).last(2)), "9000");
}

TEST_F(BridgeTest, FaultCommandsReachThePlacedFob) {
  FakeVpcd vpcd;
  start(options(vpcd.port()));
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  send_message(fd.get(), {0x01});
  EXPECT_EQ(control("fail-at 2 6985"), "ok");
  EXPECT_EQ(exchange(fd.get(), hex("FFCA000004")), hex("6C07"));
  EXPECT_EQ(exchange(fd.get(), hex("FFCA000004")), hex("6985"));
  EXPECT_EQ(control("clear-faults"), "ok");
  EXPECT_EQ(control("mute-after 1"), "ok");
  EXPECT_EQ(exchange(fd.get(), hex("FFCA000004")), hex("6C07"));
  send_message(fd.get(), hex("FFCA000004"));
  EXPECT_TRUE(closed_by_peer(fd.get()));  // mute: the card leaves the field
  EXPECT_EQ(control("lift"), "ok");
  EXPECT_EQ(control("mute-after 1").rfind("error ", 0), 0u);
}

// With --reader-model every answered command and every power-on or reset takes its modelled
// time (in virtual time here); 'stats' reports them. Modelled: UID read 5 -> 9 bytes 6698 us,
// FF CA 00 00 04 -> 6C 07 (5 -> 2 bytes: 13 bytes on air, 1104 us, + 5000) 6104 us, reset
// 125 ms.
TEST_F(BridgeTest, ReaderModelPacesExchangesAndResets) {
  FakeVpcd vpcd;
  VirtualPacing time;
  BridgeOptions o = options(vpcd.port());
  o.reader_paced = true;
  start(o, -1, time.seam());
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(exchange(fd.get(), {0x04}), vfob::default_atr());  // presence poll: free
  send_message(fd.get(), {0x01});
  EXPECT_EQ(exchange(fd.get(), hex("FFCA000000")), with_sw(vfob::default_uid(), 0x9000));
  send_message(fd.get(), {0x02});
  send_message(fd.get(), {0x00});  // power off: free
  EXPECT_EQ(exchange(fd.get(), {0x04}), vfob::default_atr());
  send_message(fd.get(), {0x01});
  EXPECT_EQ(exchange(fd.get(), hex("FFCA000004")), hex("6C07"));
  EXPECT_EQ(time.sleeps(), (std::vector<VirtualPacing::Duration>{125ms, 6698us, 125ms, 125ms, 6104us}));
  EXPECT_EQ(control("stats"), "ok exchanges=2 resets=3 bytes=21 modelled_us=387802");
  EXPECT_EQ(control("clear-stats"), "ok");
  EXPECT_EQ(control("stats"), "ok exchanges=0 resets=0 bytes=0 modelled_us=0");
  send_message(fd.get(), hex("FFCA000000"));
  ASSERT_TRUE(read_message(fd.get()));
  EXPECT_EQ(control("stats"), "ok exchanges=1 resets=0 bytes=14 modelled_us=6698");
}

// Without --reader-model the bridge serves at full speed and still counts, across fobs: the
// figures are the bridge's, not one fob's, and follow the model's options.
TEST_F(BridgeTest, StatsCountEveryFobWithoutPacing) {
  FakeVpcd vpcd;
  VirtualPacing time;
  BridgeOptions o = options(vpcd.port());
  o.reader_model.reset_time = 40ms;
  start(o, -1, time.seam());
  auto first = vpcd.accept();
  ASSERT_TRUE(first.valid());
  send_message(first.get(), {0x01});
  EXPECT_EQ(exchange(first.get(), hex("FFCA000000")), with_sw(vfob::default_uid(), 0x9000));
  EXPECT_EQ(control("swap 08123456"), "ok");
  EXPECT_TRUE(closed_by_peer(first.get()));
  auto second = vpcd.accept();
  ASSERT_TRUE(second.valid());
  send_message(second.get(), hex("FFCA000000"));  // unpowered: no answer, not counted
  EXPECT_TRUE(closed_by_peer(second.get()));
  auto third = vpcd.accept();
  ASSERT_TRUE(third.valid());
  send_message(third.get(), {0x01});
  EXPECT_EQ(exchange(third.get(), hex("FFCA000000")), hex("081234569000"));  // 5 -> 6: 6443 us
  EXPECT_EQ(control("stats"), "ok exchanges=2 resets=2 bytes=25 modelled_us=93141");
  EXPECT_TRUE(time.sleeps().empty());
  EXPECT_EQ(control("put-back"), "ok");  // already there: the figures stay
  EXPECT_EQ(control("stats"), "ok exchanges=2 resets=2 bytes=25 modelled_us=93141");
}

TEST_F(BridgeTest, DropsTheConnectionOnBadLengthsAndComesBack) {
  FakeVpcd vpcd;
  BridgeOptions o = options(vpcd.port());
  o.max_message = 4096;
  start(o);
  // Zero length; above the cap; the largest length; a message that never completes.
  for (const Bytes& bad : {hex("0000"), hex("1001"), hex("FFFF"), hex("0005FFCA")}) {
    auto fd = vpcd.accept();
    ASSERT_TRUE(fd.valid());
    send_bytes(fd.get(), bad);
    EXPECT_TRUE(closed_by_peer(fd.get())) << vfob::to_hex(bad);
  }
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(exchange(fd.get(), {0x04}), vfob::default_atr());
  EXPECT_TRUE(log_mentions("bad data from vpcd"));
}

TEST_F(BridgeTest, ReconnectsWhenVpcdGoesAwayAndWhenItStartsLate) {
  std::uint16_t port = 0;
  {
    FakeVpcd probe;  // find a free port, then free it again
    port = probe.port();
  }
  start(options(port));
  std::this_thread::sleep_for(100ms);  // a few refused attempts
  FakeVpcd vpcd(port);
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(log_mentions("not reachable"));
  fd.reset();  // vpcd closes (pcscd restarted)
  auto again = vpcd.accept();
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(exchange(again.get(), {0x04}), vfob::default_atr());
}

TEST_F(BridgeTest, BadCommandsGetErrorReplies) {
  FakeVpcd vpcd;
  start(options(vpcd.port(), false));
  EXPECT_EQ(control("jump"), "error unknown command 'jump'");
  EXPECT_EQ(control("place 0411").rfind("error ", 0), 0u);
  // Several commands in one write, answered in order on the same connection.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path_.c_str());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string batch = "status\n\nplace 08123456\nstatus";  // blank line: no reply
  ASSERT_EQ(::send(fd.get(), batch.data(), batch.size(), 0), static_cast<ssize_t>(batch.size()));
  ::shutdown(fd.get(), SHUT_WR);  // the unterminated last line still counts
  std::string replies;
  char buffer[256];
  while (wait_readable(fd.get(), kPatience)) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    replies.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(replies, "ok lifted\nok\nok placed 08123456\n");
  // An endless line is refused and the client dropped; others carry on.
  UniqueFd flood(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(flood.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string junk(3000, 'x');
  ::send(flood.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(wait_readable(flood.get(), kPatience));
  const ssize_t got = ::recv(flood.get(), buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
            "error line too long\n");
  EXPECT_EQ(control("status"), "ok placed 08123456");
}

TEST_F(BridgeTest, InputStreamCommandsAndItsEnd) {
  FakeVpcd vpcd;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  start(options(vpcd.port(), false), read_end.get());
  const std::string commands = "place 08123456\nstatus\n";
  ASSERT_EQ(::write(write_end.get(), commands.data(), commands.size()),
            static_cast<ssize_t>(commands.size()));
  write_end.reset();  // EOF: with a control socket the bridge keeps going
  auto fd = vpcd.accept();
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(control("status"), "ok placed 08123456");
  EXPECT_EQ(output(), (std::vector<std::string>{"ok", "ok placed 08123456"}));
  EXPECT_FALSE(finished_);
  EXPECT_EQ(control("quit"), "ok");
  thread_.join();
  bridge_.reset();
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(closed_by_peer(fd.get()));  // quitting lifts the fob
  EXPECT_FALSE(std::filesystem::exists(socket_path_));
}

TEST_F(BridgeTest, InputStreamEndQuitsWithoutControlSocket) {
  FakeVpcd vpcd;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  BridgeOptions o = options(vpcd.port(), false);
  o.control_path.clear();
  start(o, read_end.get());
  const std::string commands = "status";
  ASSERT_EQ(::write(write_end.get(), commands.data(), commands.size()),
            static_cast<ssize_t>(commands.size()));
  write_end.reset();
  thread_.join();  // run() returns on its own
  bridge_.reset();
  EXPECT_EQ(output(), (std::vector<std::string>{"ok lifted"}));
}

TEST_F(BridgeTest, ControlSocketPathChecks) {
  FakeVpcd vpcd;
  BridgeIo quiet{-1, [](std::string_view) {}, [](std::string_view) {}};
  {
    // A stale socket file (its bridge was killed) is replaced.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path_.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_path_));
  start(options(vpcd.port(), false));
  EXPECT_EQ(control("status"), "ok lifted");
  // A live one is not taken over.
  EXPECT_THROW(Bridge(options(vpcd.port(), false), quiet), std::runtime_error);
  // Nor is a file that is not a socket.
  BridgeOptions plain = options(vpcd.port(), false);
  plain.control_path = (dir_ / "plain").string();
  std::FILE* file = std::fopen(plain.control_path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_THROW(Bridge(plain, quiet), std::runtime_error);
}

}  // namespace
}  // namespace vxbridge
