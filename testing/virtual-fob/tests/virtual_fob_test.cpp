#include "vfob/virtual_fob.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vfob/hex.hpp"
#include "vfob/status_words.hpp"
#include "fob_test_support.hpp"

namespace vfob {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::hex;

std::string answer(VirtualFob& fob, const std::string& command) {
  return to_hex(fob.transmit(hex(command)));
}

std::unique_ptr<VirtualFob> powered_fob(const std::string& uid) {
  FobConfig config;
  config.uid = hex(uid);
  auto fob = std::make_unique<VirtualFob>(config);
  fob->power_on();
  return fob;
}

// ---- Answers, as a table: UID, command, expected response ("UID" stands for the UID).

struct AnswerCase {
  std::string name;
  std::string uid;
  std::string command;
  std::string response;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, Answers) {
  const AnswerCase& c = GetParam();
  auto fob = powered_fob(c.uid);
  std::string expected = c.response;
  if (const auto at = expected.find("UID"); at != std::string::npos) expected.replace(at, 3, c.uid);
  EXPECT_EQ(answer(*fob, c.command), expected);
}

constexpr const char* kUid7 = "04A1B2C3D4E5F6";
constexpr const char* kUid4 = "08123456";
constexpr const char* kUid10 = "04112233445566778899";

INSTANTIATE_TEST_SUITE_P(
    GetUid, AnswerTest,
    testing::Values(
        AnswerCase{"le00_all", kUid7, "FFCA000000", "UID9000"},
        AnswerCase{"le_exact", kUid7, "FFCA000007", "UID9000"},
        AnswerCase{"le_short", kUid7, "FFCA000004", "6C07"},
        AnswerCase{"le_one", kUid7, "FFCA000001", "6C07"},
        AnswerCase{"le_long", kUid7, "FFCA00000A", "UID6282"},
        AnswerCase{"ext_le0000_all", kUid7, "FFCA0000000000", "UID9000"},
        AnswerCase{"uid4_all", kUid4, "FFCA000000", "UID9000"},
        AnswerCase{"uid4_exact", kUid4, "FFCA000004", "UID9000"},
        AnswerCase{"uid4_le_short", kUid4, "FFCA000003", "6C04"},
        AnswerCase{"uid10_all", kUid10, "FFCA000000", "UID9000"},
        AnswerCase{"uid10_le7", kUid10, "FFCA000007", "6C0A"},
        AnswerCase{"ats_p1_01", kUid7, "FFCA010000", "6A81"},
        AnswerCase{"p1_other", kUid7, "FFCA800000", "6A81"},
        AnswerCase{"p2_other", kUid7, "FFCA000100", "6A81"},
        AnswerCase{"no_le", kUid7, "FFCA0000", "6700"},
        AnswerCase{"data_field", kUid7, "FFCA000001AA00", "6700"}),
    [](const auto& test) { return test.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Errors, AnswerTest,
    testing::Values(
        AnswerCase{"reader_class_other_ins", kUid7, "FFB0000010", "6D00"},
        AnswerCase{"reader_class_load_key", kUid7, "FF82000006FFFFFFFFFFFF", "6D00"},
        AnswerCase{"interindustry_unknown_ins", kUid7, "000E000000", "6D00"},
        AnswerCase{"interindustry_channel", kUid7, "030E0000", "6D00"},
        AnswerCase{"further_interindustry", kUid7, "400E0000", "6D00"},
        AnswerCase{"proprietary_80", kUid7, "80EE0000", "6D00"},
        AnswerCase{"proprietary_84", kUid7, "84EE000000", "6D00"},
        AnswerCase{"proprietary_e0", kUid7, "E0EE0000", "6D00"},
        AnswerCase{"rfu_class_10", kUid7, "10A4000000", "6E00"},
        AnswerCase{"rfu_class_20", kUid7, "20A4000000", "6E00"},
        AnswerCase{"class_90", kUid7, "90A4000000", "6E00"},
        AnswerCase{"gsm_class_a0", kUid7, "A0A40000023F00", "6E00"},
        AnswerCase{"too_short", kUid7, "00A404", "6700"},
        AnswerCase{"one_byte", kUid7, "00", "6700"},
        AnswerCase{"lc_mismatch", kUid7, "00A4040005A000", "6700"}),
    [](const auto& test) { return test.param.name; });

// ---- Power, ATR, configuration.

TEST(VirtualFobTest, AtrComesFromConfigWhateverThePower) {
  FobConfig config;
  config.atr = hex("3B80800101");
  VirtualFob fob(config);
  EXPECT_EQ(fob.atr(), config.atr);
  fob.power_on();
  EXPECT_EQ(fob.atr(), config.atr);
  EXPECT_EQ(VirtualFob{}.atr(), default_atr());
  EXPECT_EQ(VirtualFob{}.uid(), default_uid());
}

TEST(VirtualFobTest, RejectsBadConfig) {
  FobConfig bad_uid;
  bad_uid.uid = hex("0411223344");
  EXPECT_THROW(VirtualFob{bad_uid}, std::invalid_argument);
  FobConfig bad_atr;
  bad_atr.atr.clear();
  EXPECT_THROW(VirtualFob{bad_atr}, std::invalid_argument);
}

TEST(VirtualFobTest, AnswersOnlyWhilePowered) {
  VirtualFob fob;
  EXPECT_FALSE(fob.powered());
  EXPECT_TRUE(fob.transmit(hex("FFCA000000")).empty());
  fob.power_on();
  EXPECT_EQ(fob.transmit(hex("FFCA000000")).size(), 9u);
  fob.power_off();
  EXPECT_FALSE(fob.powered());
  EXPECT_TRUE(fob.transmit(hex("FFCA000000")).empty());
  fob.reset();  // a warm reset of an unpowered fob powers it
  EXPECT_TRUE(fob.powered());
  EXPECT_EQ(fob.transmit(hex("FFCA000000")).size(), 9u);
}

// ---- Log.

TEST(VirtualFobTest, LogsEveryCommandWithItsAnswer) {
  VirtualFob fob;
  fob.transmit(hex("FFCA000000"));
  fob.power_on();
  fob.transmit(hex("FFCA000004"));
  fob.transmit(hex("00"));
  const std::vector<Exchange> expected{
      {hex("FFCA000000"), {}, false},
      {hex("FFCA000004"), hex("6C07"), true},
      {hex("00"), hex("6700"), true},
  };
  EXPECT_EQ(fob.log(), expected);
  fob.clear_log();
  EXPECT_TRUE(fob.log().empty());
}

TEST(VirtualFobTest, LogKeepsTheNewestEntries) {
  VirtualFob fob;
  fob.power_on();
  for (std::size_t i = 0; i < VirtualFob::kMaxLogEntries + 2; ++i) {
    fob.transmit(Bytes{0x00, 0x0E, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
  }
  const auto log = fob.log();
  ASSERT_EQ(log.size(), VirtualFob::kMaxLogEntries);
  EXPECT_EQ(log.front().command, (Bytes{0x00, 0x0E, 0x00, 0x02}));
  const std::size_t last = VirtualFob::kMaxLogEntries + 1;
  EXPECT_EQ(log.back().command,
            (Bytes{0x00, 0x0E, static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last)}));
}

// ---- Faults.

struct FaultCase {
  std::string name;
  FaultHook hook;
  std::vector<std::string> answers;  // to FF CA 00 00 04, one per command
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, DeviatesOnSchedule) {
  auto fob = powered_fob(kUid7);
  fob->on_command(GetParam().hook);
  std::vector<std::string> got;
  for (std::size_t i = 0; i < GetParam().answers.size(); ++i) got.push_back(answer(*fob, "FFCA000004"));
  EXPECT_EQ(got, GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultTest,
    testing::Values(FaultCase{"fail_first", fail_at(1, 0x6985), {"6985", "6C07", "6C07"}},
                    FaultCase{"fail_third", fail_at(3, 0x6A82), {"6C07", "6C07", "6A82", "6C07"}},
                    FaultCase{"mute_after_two", mute_after(2), {"6C07", "6C07", "", ""}},
                    FaultCase{"fail_second_of_instruction", fail_at_instruction(0xCA, 2, 0x6A82),
                              {"6C07", "6A82", "6C07"}},
                    FaultCase{"other_instruction_never_fails", fail_at_instruction(0xE2, 1, 0x6A82),
                              {"6C07", "6C07"}},
                    FaultCase{"mute_at_once", mute_after(0), {"", ""}},
                    FaultCase{"no_hook", FaultHook{}, {"6C07", "6C07"}}),
    [](const auto& test) { return test.param.name; });

TEST(VirtualFobFaultTest, CountStartsWhenTheHookIsInstalledAndSkipsUnpoweredCommands) {
  VirtualFob fob;
  fob.power_on();
  fob.transmit(hex("000E0000"));  // before the hook: not counted
  fob.on_command(fail_at(2, 0x6F00));
  fob.power_off();
  EXPECT_TRUE(fob.transmit(hex("000E0000")).empty());  // unpowered: not counted
  fob.power_on();
  EXPECT_EQ(to_hex(fob.transmit(hex("000E0000"))), "6D00");
  EXPECT_EQ(to_hex(fob.transmit(hex("000E0000"))), "6F00");
  fob.on_command(fail_at(1, 0x6985));  // reinstalling restarts the count
  EXPECT_EQ(to_hex(fob.transmit(hex("000E0000"))), "6985");
  fob.on_command({});
  EXPECT_EQ(to_hex(fob.transmit(hex("000E0000"))), "6D00");
}

TEST(VirtualFobFaultTest, HookSeesRawBytesEvenWhenMalformed) {
  VirtualFob fob;
  fob.power_on();
  std::vector<Bytes> seen;
  fob.on_command([&](std::size_t, std::span<const std::uint8_t> command) -> std::optional<Fault> {
    seen.emplace_back(command.begin(), command.end());
    return std::nullopt;
  });
  fob.transmit(hex("00A4"));
  fob.transmit(hex("FFCA000000"));
  EXPECT_EQ(seen, (std::vector<Bytes>{hex("00A4"), hex("FFCA000000")}));
}

// ---- Dispatch to added handlers.

class SelectOnly final : public CommandHandler {
 public:
  explicit SelectOnly(int* resets) : resets_(resets) {}
  std::optional<ResponseApdu> handle(const CommandApdu& command) override {
    if (command.cla == 0x00 && command.ins == 0xA4) return ResponseApdu{command.data, sw::kSuccess};
    if (command.cla == 0xFF) return ResponseApdu::status(0x6F00);  // must never be reached
    return std::nullopt;
  }
  void on_reset() override { ++*resets_; }

 private:
  int* resets_;
};

TEST(VirtualFobDispatchTest, AddedHandlersAnswerAfterReaderCommands) {
  int resets = 0;
  auto fob = powered_fob(kUid7);
  fob->add_handler(std::make_unique<SelectOnly>(&resets));
  EXPECT_EQ(answer(*fob, "00A4040002A0B1"), "A0B19000");          // the handler's
  EXPECT_EQ(answer(*fob, "FFCA000000"), std::string(kUid7) + "9000");  // reader first
  EXPECT_EQ(answer(*fob, "00B0000000"), "6D00");                  // declined: fallback
  EXPECT_EQ(answer(*fob, "A0A4000000"), "6E00");
}

TEST(VirtualFobDispatchTest, PowerEventsResetHandlers) {
  int resets = 0;
  VirtualFob fob;
  fob.add_handler(std::make_unique<SelectOnly>(&resets));
  fob.power_on();
  fob.reset();
  fob.power_off();
  EXPECT_EQ(resets, 3);
  EXPECT_THROW(fob.add_handler(nullptr), std::invalid_argument);
}

// ---- Threads: a host thread transmits while another reads the log and flips faults.

TEST(VirtualFobThreadTest, ConcurrentUseKeepsEveryExchange) {
  VirtualFob fob;
  fob.power_on();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto response = fob.transmit(hex("FFCA000000"));
        ASSERT_TRUE(response.size() == 9 || response == hex("6985"));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      fob.on_command(i % 2 ? fail_at(1, 0x6985) : FaultHook{});
      (void)fob.log();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fob.log().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vfob
