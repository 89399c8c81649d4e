// The fob applet: personalization by STORE DATA (DGI stream, the encrypted private key),
// what it refuses, the FACTORY state and the post-personalization commands.
#include "vfob/fob_applet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fob_test_support.hpp"
#include "personalization_host.hpp"
#include "vfob/fob_setup.hpp"

namespace vfob::test {
namespace {

using testing_host::DgiData;
using testing_host::encode_dgi;
using testing_host::encrypt_under_dek;
using testing_host::Personalizer;

// Bytes that differ from one DGI to the next and along each value.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  // Steps of 7 repeat only after 256 bytes, since 7 and 256 share no factor, so a lost, doubled or
  // shifted byte shows. From seed 0x10 the value runs 10 17 1E 25.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return out;
}

// 01..20.
PrivateScalar test_scalar() {
  PrivateScalar scalar{};
  for (std::size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<std::uint8_t>(i + 1);
  return scalar;
}

Bytes encrypted_key(const Bytes& plain) {
  // Padding is added by default: the 32 bytes of a scalar become 48, one block more than the plain
  // key.
  return encrypt_under_dek(development_keys().dek, plain);
}

class FobAppletTest : public testing::Test {
 protected:
  // Every test of this fixture starts with a session already open; without one, STORE DATA would
  // be answered 6982.
  void SetUp() override { ASSERT_TRUE(perso.open()); }

  // Returns a copy, so a record taken before a command can be compared with one taken after.
  // value() throws if the fob carries no applet.
  FobAppletRecord record() const { return fob->fob_applet().value(); }

  // Must stay ahead of perso, which is initialised from *fob, as members are built in the order of
  // declaration.
  std::shared_ptr<VirtualFob> fob = powered(make_fob(FobSetup::kDefault));
  Personalizer perso{*fob};
};

TEST_F(FobAppletTest, PersonalizationReassemblesEveryDgi) {
  const PrivateScalar scalar = test_scalar();
  const std::vector<DgiData> dgis{
      {0x0101, pattern(4, 0x10)},
      {0x0102, pattern(255, 0x20)},  // the three-byte length; two blocks
      {0x0103, pattern(254, 0x30)},  // the longest one-byte length; two blocks
      {kPrivateKeyDgi, encrypted_key({scalar.begin(), scalar.end()})},
      {0x0104, {}},
      {0x0105, pattern(16, 0x50)},
  };
  EXPECT_EQ(record().lifecycle, FobLifecycle::kSelectable);
  // With at most 200 bytes a block and each DGI starting a new one, the eight blocks add up like
  // this: 0102 is 2 + 3 + 255 = 260 bytes, sent as 200 and 60; 0103 is 2 + 1 + 254 = 257, sent as
  // 200 and 57; the other four take one block each.
  ASSERT_EQ(perso.send_dgis(dgis, 200), "9000");

  const FobAppletRecord got = record();
  std::vector<Dgi> expected;
  // The key's DGI is expected as it was sent, still encrypted; the decrypted scalar is kept in a
  // separate field.
  for (const DgiData& dgi : dgis) expected.push_back({dgi.tag, dgi.value});
  EXPECT_EQ(got.dgis, expected);
  EXPECT_EQ(got.private_scalar, scalar);
  EXPECT_EQ(got.blocks_received, perso.next_block());
  EXPECT_EQ(got.blocks_received, 8u);
  EXPECT_EQ(got.lifecycle, FobLifecycle::kPersonalizing);

  EXPECT_EQ(perso.close(), "9000");
  // Closing moves the applet to FACTORY without touching what was stored.
  EXPECT_EQ(record().lifecycle, FobLifecycle::kFactory);
  EXPECT_EQ(record().dgis, expected);
}

TEST_F(FobAppletTest, PrivateKeyMatchesAVectorComputedElsewhere) {
  // The scalar 01..20, padded and encrypted under 60..6F with the openssl command line.
  const Bytes from_elsewhere = hex(
      "1B4BC4837A5E88A95D7CCBE5B247D7C30D839D05D0C2FE79BA039D3D4D37C986"
      "ABFCB6FE0378BDD2A70DEF8E3D432079");
  // First the host helper is held against the outside value, then the card is given that same
  // value. Testing them only against each other would miss a mistake that both share.
  EXPECT_EQ(encrypted_key(hex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20")),
            from_elsewhere);
  ASSERT_EQ(perso.store_block(encode_dgi(kPrivateKeyDgi, from_elsewhere)), "9000");
  EXPECT_EQ(record().private_scalar, test_scalar());
}

// ---- STORE DATA refused: the status word, and nothing changed.

struct RefusalCase {
  std::string name;
  // Sets up the block count and any half-received DGI that the refused command depends on.
  std::vector<Bytes> accepted_first;  // blocks 00, 01... sent wrapped before
  // The command under test; sent as it is (plain) or, with wrap, through the session.
  std::function<Bytes(Personalizer&)> command;
  std::string answer;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StoreDataRefusalTest : public FobAppletTest,
                             public testing::WithParamInterface<RefusalCase> {};

TEST_P(StoreDataRefusalTest, RefusesAndChangesNothing) {
  const RefusalCase& c = GetParam();
  for (const Bytes& block : c.accepted_first) ASSERT_EQ(perso.store_block(block), "9000");
  // Taken after the accepted blocks, so the comparison shows what the refused command alone did.
  const FobAppletRecord before = record();
  // The command is built only now, because wrapping needs the session opened in SetUp and must
  // follow the blocks already sent; the table is made before any session exists.
  EXPECT_EQ(send(*fob, c.command(perso)), c.answer);
  EXPECT_EQ(record(), before);
  EXPECT_TRUE(fob->secure_session_open());  // a refusal by the applet keeps the session
}

// A wrapped STORE DATA of the open session.
std::function<Bytes(Personalizer&)> wrapped(std::uint8_t p1, std::uint8_t p2, Bytes data) {
  // Captures by value, since the arguments are gone by the time the test calls the function.
  return [=](Personalizer& p) {
    Bytes command{0x80, 0xE2, p1, p2};
    // Without data there is no Lc byte at all, so a close is the bare header 80E28000. Lc is a
    // single byte, which limits data to 255 bytes.
    if (!data.empty()) {
      command.push_back(static_cast<std::uint8_t>(data.size()));
      command.insert(command.end(), data.begin(), data.end());
    }
    return p.host().wrap(command);
  };
}

// The hex text is converted once, when the table is built; the session is ignored, so the command
// goes out without a MAC.
std::function<Bytes(Personalizer&)> plain(std::string_view command) {
  return [command = hex(command)](Personalizer&) { return command; };
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Encodes to 01 01 02 AA BB: tag, length, value.
const Bytes kSmallDgi = encode_dgi(0x0101, {0xAA, 0xBB});

// Wrong block numbers or an unknown P1 give 6A86, bad content gives 6A80. A block may finish a DGI
// but not start another behind it: 0101040102 leaves two of four bytes open, 0304 fills them, and
// the DGI after that is refused. The FF length form is only for lengths from 255 up, so FF0010 for
// 16 bytes fails. A key must decrypt to valid padding and 32 bytes. The close carries the next
// block number: 01 after one accepted block, not 00.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreDataRefusalTest,
    testing::Values(
        RefusalCase{"plain_in_a_mac_session", {}, plain("80E2000005010102AABB"), "6982"},
        RefusalCase{"first_block_not_00", {}, wrapped(0x00, 0x01, kSmallDgi), "6A86"},
        RefusalCase{"block_number_repeated", {kSmallDgi}, wrapped(0x00, 0x00, kSmallDgi), "6A86"},
        RefusalCase{"block_number_skipped", {kSmallDgi}, wrapped(0x00, 0x02, kSmallDgi), "6A86"},
        RefusalCase{"unknown_p1", {}, wrapped(0x01, 0x00, kSmallDgi), "6A86"},
        RefusalCase{"no_data", {}, wrapped(0x00, 0x00, {}), "6A80"},
        RefusalCase{"two_dgis_in_one_block", {}, wrapped(0x00, 0x00, concat(kSmallDgi, kSmallDgi)),
                    "6A80"},
        RefusalCase{"continuation_runs_into_the_next_dgi",
                    {hex("0101040102")},
                    wrapped(0x00, 0x01, concat(hex("0304"), kSmallDgi)), "6A80"},
        RefusalCase{"header_cut", {}, wrapped(0x00, 0x00, hex("0101")), "6A80"},
        RefusalCase{"long_length_cut", {}, wrapped(0x00, 0x00, hex("0101FF01")), "6A80"},
        RefusalCase{"long_form_for_a_short_length",
                    {},
                    wrapped(0x00, 0x00, concat(hex("0101FF0010"), pattern(16, 1))), "6A80"},
        RefusalCase{"key_padding_missing",
                    {},
                    wrapped(0x00, 0x00,
                            encode_dgi(kPrivateKeyDgi,
                                       encrypt_under_dek(development_keys().dek,
                                                         pattern(32, 1), false))),
                    "6A80"},
        RefusalCase{"key_of_16_bytes",
                    {},
                    wrapped(0x00, 0x00, encode_dgi(kPrivateKeyDgi, encrypted_key(pattern(16, 1)))),
                    "6A80"},
        RefusalCase{"key_not_whole_blocks",
                    {},
                    wrapped(0x00, 0x00, encode_dgi(kPrivateKeyDgi, pattern(20, 1))), "6A80"},
        RefusalCase{"key_under_another_dek",
                    {},
                    wrapped(0x00, 0x00,
                            encode_dgi(kPrivateKeyDgi,
                                       encrypt_under_dek(development_keys().mac, pattern(32, 1)))),
                    "6A80"},
        RefusalCase{"close_with_an_unfinished_dgi",
                    {hex("01010A0102030405")},
                    wrapped(0x80, 0x01, {}), "6A80"},
        RefusalCase{"close_with_the_wrong_number", {kSmallDgi}, wrapped(0x80, 0x00, {}), "6A86"},
        RefusalCase{"close_with_data", {}, wrapped(0x80, 0x00, {0x00}), "6700"}),
    [](const auto& test) { return test.param.name; });

// Stands outside the fixture because that one opens a session in SetUp, while this test needs the
// applet selected with none.
TEST(StoreDataSessionTest, NeedsASecuredCommand) {
  auto fob = powered(make_fob(FobSetup::kDefault));
  ASSERT_EQ(status_of(send(*fob, "00A4040005A00000085700")), "9000");
  EXPECT_EQ(send(*fob, "80E2000005010102AABB"), "6982");  // no session
  ASSERT_TRUE(open_session(*fob, 0x00));
  EXPECT_EQ(send(*fob, "80E2000005010102AABB"), "6982");  // level 00: nothing is secured
  EXPECT_TRUE(fob->secure_session_open());
  EXPECT_EQ(fob->fob_applet()->blocks_received, 0u);
}

TEST_F(FobAppletTest, SelectStartsANewSequenceAndKeepsWhatWasStored) {
  ASSERT_EQ(perso.store_block(kSmallDgi), "9000");
  // Declares four bytes but brings two, so the DGI is still open when the sequence is started
  // again.
  ASSERT_EQ(perso.store_block(hex("0102040102")), "9000");  // 0102 left unfinished
  ASSERT_TRUE(perso.open());
  EXPECT_EQ(record().blocks_received, 0u);
  // These two bytes tell the cases apart: they would complete the old DGI had it been kept, but as
  // the start of a new one they are a tag without a length.
  EXPECT_EQ(perso.store_block(hex("0102")), "6A80");  // the unfinished DGI was dropped
  ASSERT_EQ(perso.store_block(encode_dgi(0x0103, {0x01})), "9000");
  // 0101 from the first sequence is still there beside 0103; the half-received 0102 left no trace.
  EXPECT_EQ(record().dgis, (std::vector<Dgi>{{0x0101, {0xAA, 0xBB}}, {0x0103, {0x01}}}));
  EXPECT_EQ(perso.close(), "9000");
}

// ---- FACTORY and after.

TEST_F(FobAppletTest, FactoryRefusesMorePersonalization) {
  ASSERT_EQ(perso.store_block(kSmallDgi), "9000");
  ASSERT_EQ(perso.close(), "9000");
  EXPECT_EQ(perso.store_data(0x00, 0x01, kSmallDgi), "6985");
  EXPECT_EQ(perso.close(), "6985");
  // Opening again restarts the block numbers, yet it does not lead out of FACTORY: even the first
  // block is refused.
  ASSERT_TRUE(perso.open());
  EXPECT_EQ(perso.store_block(kSmallDgi), "6985");
  EXPECT_EQ(record().dgis.size(), 1u);
  EXPECT_EQ(record().lifecycle, FobLifecycle::kFactory);
}

TEST_F(FobAppletTest, PostPersonalizationOnlyInFactory) {
  // Refused in both earlier states: here before any block has come, and two lines down while
  // personalization is under way.
  EXPECT_EQ(send(*fob, "00DB0000030A0101"), "6985");
  ASSERT_EQ(perso.store_block(kSmallDgi), "9000");
  EXPECT_EQ(send(*fob, "00DB0000030A0101"), "6985");
  ASSERT_EQ(perso.close(), "9000");

  EXPECT_EQ(send(*fob, "00DB0000030A0101"), "9000");  // plain, inside the session
  fob->reset();  // no session, applet not selected
  // After the reset the card manager is selected again, and it doesn't know this instruction.
  EXPECT_EQ(send(*fob, "00DB0000030B0101"), "6D00");
  ASSERT_EQ(status_of(send(*fob, "00A4040005A00000085700")), "9000");
  EXPECT_EQ(send(*fob, "00DB0000030B0101"), "9000");  // plain, no session
  // The tags 0A and 0B were accepted, 0C is not; the next command announces one byte after 0A but
  // brings none.
  EXPECT_EQ(send(*fob, "00DB0000030C0101"), "6A80");
  EXPECT_EQ(send(*fob, "00DB0000020A01"), "6A80");
  EXPECT_EQ(send(*fob, "00DB0100030A0101"), "6A86");
  // Only the accepted data is recorded, in order, and 0A0101 from before the reset is still there.
  EXPECT_EQ(record().post_personalization, (std::vector<Bytes>{hex("0A0101"), hex("0B0101")}));
}

// ---- Where the applet is, and faults during personalization.

TEST(FobAppletPlacementTest, SetupsWithAnInstanceCarryIt) {
  for (const FobSetup setup : kAllFobSetups) {
    SCOPED_TRACE(fob_setup_name(setup));
    auto fob = powered(make_fob(setup));
    const bool expected = setup != FobSetup::kPaymentCard && setup != FobSetup::kFreshChip &&
                          setup != FobSetup::kNoPackage;
    EXPECT_EQ(fob->fob_applet().has_value(), expected);
    // The comparison itself is the value under test: SELECT must find the applet in exactly those
    // set-ups where fob_applet() reports one.
    EXPECT_EQ(send(*fob, "00A4040008A00000085741424B00") == "6F0A8408A00000085741424B9000",
              expected);
  }
  FobConfig without;
  without.card_manager.emplace();
  VirtualFob bare(without);  // a card manager made directly has no applets
  EXPECT_FALSE(bare.fob_applet());
}

TEST_F(FobAppletTest, FaultCanHitTheThirdStoreData) {
  // Counts only commands with instruction E2; the third is answered 6581 in place of the applet.
  fob->on_command(fail_at_instruction(0xE2, 3, 0x6581));
  EXPECT_EQ(perso.store_block(encode_dgi(0x0101, {1})), "9000");
  // Skips the ten bytes of the card UID, 20 hex digits, to look at the status word alone.
  EXPECT_EQ(send(*fob, "80CA015100").substr(20), "9000");  // not a STORE DATA: not counted
  EXPECT_EQ(perso.store_block(encode_dgi(0x0102, {2})), "9000");
  EXPECT_EQ(perso.store_block(encode_dgi(0x0103, {3})), "6581");
  EXPECT_EQ(record().dgis.size(), 2u);
  // The card never saw the third block: its MAC chain is behind the host's.
  EXPECT_EQ(perso.store_block(encode_dgi(0x0103, {3})), "6982");
  // Unlike a refusal by the applet, a MAC that doesn't fit ends the session.
  EXPECT_FALSE(fob->secure_session_open());
}

}  // namespace
}  // namespace vfob::test
