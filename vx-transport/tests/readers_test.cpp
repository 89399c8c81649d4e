/*
 * Checks how a reader is chosen by name and how the reader list is fetched from the service. The
 * name rules run as tables over plain lists of strings; the listing runs against a simulated
 * service, through a context opened for each call. choose_reader joins the two, so its test also
 * covers the log line and the release of its own context. The fixture starts with no reader
 * attached, and one test relies on that for the empty-list error.
 */
#include "vx/transport/readers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim_fixture.hpp"
#include "vx/fixtures/log_capture.hpp"

namespace vx::transport {
namespace {

using sim::SimCall;

TEST(PickReader, PrefersPiccThenNonSamThenFirst) {
  struct Case {
    std::vector<std::string> readers;
    std::optional<std::string> chosen;
  };
  // The last named row has no SAM in it, so it shows that a PICC name beats an ordinary one listed
  // earlier. Two SAM names tie, and list order decides.
  const Case cases[] = {
      {{"ACS ACR1281 SAM 0", "ACS ACR1281 PICC 0"}, "ACS ACR1281 PICC 0"},
      {{"ACS ACR1281 SAM 0", "Generic Reader"}, "Generic Reader"},
      {{"acs picc"}, "acs picc"},                       // the match ignores case
      {{"acs sam 0"}, "acs sam 0"},                     // only SAM: the first is taken
      {{"SAM A", "SAM B"}, "SAM A"},
      {{"Reader One", "Reader PICC Two"}, "Reader PICC Two"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_reader(c.readers), c.chosen);
}

// The station's "every PICC reader": the slots the rule would take first, all of them.
TEST(PiccReaders, EveryContactlessSlotInListOrder) {
  struct Case {
    std::vector<std::string> readers;
    std::vector<std::string> picc;
  };
  // The match is a bare substring without word boundaries: "SPICCY" counts, while "PIC C" does not
  // because of the space.
  const Case cases[] = {
      {{"ACS ACR1281 SAM 0", "ACS ACR1281 PICC 0", "ACS ACR1281 PICC 1"}, {"ACS ACR1281 PICC 0", "ACS ACR1281 PICC 1"}},
      {{"Reader picc B", "Reader Picc A"}, {"Reader picc B", "Reader Picc A"}},  // any case, list order kept
      {{"ACS ACR1281 SAM 0", "Generic Reader"}, {}},  // no fallback: a station takes only named slots
      {{"PIC C", "SPICCY"}, {"SPICCY"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picc_readers(c.readers), c.picc);
    // The single-name test must agree with the list for each name, or the two rules could drift
    // apart.
    for (const auto& name : c.readers) {
      const bool listed = std::find(c.picc.begin(), c.picc.end(), name) != c.picc.end();
      EXPECT_EQ(is_picc_reader(name), listed) << name;
    }
  }
}

class ReadersTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();

  std::expected<std::vector<std::string>, ReaderError> list() {
    PcscContext context = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has one to
    // return.
    EXPECT_EQ(sim->establish_context(pcsc::kScopeUser, context), pcsc::kSuccess);
    auto result = list_readers(*sim, context);
    sim->release_context(context);
    return result;
  }
};

TEST_F(ReadersTest, ListsInServiceOrderAndSkipsNamesThatAreNotUtf8) {
  sim->add_reader("B reader");
  // The bytes FF and FE never occur in UTF-8, so this name is left out whole and its neighbours
  // stay. C3 A9 below is a valid two-byte character and must come through unchanged.
  sim->add_reader("A reader \xff\xfe");
  sim->add_reader("Lecteur \xc3\xa9");
  sim->add_reader(std::string(300, 'x'));
  const auto names = list();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"B reader", "Lecteur \xc3\xa9", std::string(300, 'x')}));
}

TEST_F(ReadersTest, NoReadersAndServiceFailures) {
  const auto none = list();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ReaderError::Kind::NoReaders);
  EXPECT_EQ(none.error().text(), "no PC/SC readers found");

  // With a reader attached, the error below can only come from the injected failure, not from an
  // empty list.
  sim->add_reader("PICC");
  sim->fail_next(SimCall::kListReaders, pcsc::kNoMemory);
  const auto failed = list();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "PC/SC service error: Not enough memory.");
  EXPECT_EQ(failed.error().code, pcsc::kNoMemory);
}

TEST_F(ReadersTest, OverstatedLengthsNeitherCrashNorInventNames) {
  sim->add_reader("Only PICC");
  sim->overstate_reader_list_size(5000);
  EXPECT_EQ(list().value(), std::vector<std::string>{"Only PICC"});
  sim->overstate_reader_list_written(100000);
  EXPECT_EQ(list().value(), std::vector<std::string>{"Only PICC"});
}

TEST_F(ReadersTest, ChooseReaderLogsTheListAndReleasesItsContext) {
  // The capture has to exist before choose_reader runs, or the line checked below would be missed.
  fixtures::LogCapture logs("vx_transport=info");

  sim->add_reader("Dual SAM 0");
  sim->add_reader("Dual \"PICC\" 0");
  EXPECT_EQ(choose_reader(*sim), "Dual \"PICC\" 0");
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, R"(PC/SC readers: ["Dual SAM 0", "Dual \"PICC\" 0"])");
  EXPECT_EQ(sim->unreleased_contexts(), 0u);

  // A stopped service gives no reader, not an error the caller could inspect.
  sim->stop_service();
  EXPECT_EQ(choose_reader(*sim), std::nullopt);
}

}  // namespace
}  // namespace vx::transport
