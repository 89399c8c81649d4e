// What the station reads back from a personalized fob (certificates through GET RESPONSE,
// SPID, FESN) and the GENERAL AUTHENTICATE signature, on the set-ups that spoil them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fob_test_support.hpp"
#include "personalization_host.hpp"
#include "vfob/fob_applet.hpp"
#include "vfob/fob_setup.hpp"

namespace vfob::test {
namespace {

using testing_host::FobContents;
using testing_host::Personalizer;
using testing_host::read_following;
using testing_host::signature_verifies;

// Byte i is seed + 3i + i/7, cut to eight bits: with seed 0x10, byte 7 is 0x10 + 21 + 1 = 0x26.
// The i/7 term keeps the pattern from repeating every 256 bytes, so a piece of a certificate that
// is lost, doubled or handed out in the wrong order changes the comparison.
Bytes reads_pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + 3 * i + i / 7);
  return out;
}

// The bytes run from 0x31 up to 0xCC in steps of 5. The leading 0x31 keeps the number below the
// order of P-256, which begins with 0xFF, so it is a usable private key.
PrivateScalar reads_scalar() {
  PrivateScalar scalar{};
  for (std::size_t i = 0; i < scalar.size(); ++i) {
    scalar[i] = static_cast<std::uint8_t>(0x31 + 5 * i);
  }
  return scalar;
}

// Device certificate 600 bytes, intermediate 300, root 200.
FobContents production_contents() {
  // The expected answers below are computed from these sizes. The SPID has 40 characters (0x28),
  // so a new length here also means new 61xx and 6Cxx values in the tables.
  return {"SPID-0123456789-ABCDEFGHIJ-0123456789-XY",
          {reads_pattern(600, 0x10), reads_pattern(300, 0x20), reads_pattern(200, 0x30)},
          reads_scalar()};
}

// A fob of the set-up, personalized with contents (FACTORY), the applet selected.
std::shared_ptr<VirtualFob> personalized(FobSetup setup, FobConfig config = {},
                                         const FobContents& contents = production_contents()) {
  // The applet's data goes in through the same commands for each set-up. A set-up such as
  // kNoDeviceCert therefore still receives all the contents and differs only in what it answers
  // later.
  auto fob = powered(make_fob(setup, std::move(config)));
  Personalizer perso(*fob);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return the fob. When it fails, the test goes on with a fob that was not fully personalized, so
  // look at this failure first.
  EXPECT_EQ(perso.personalize(testing_host::fob_dgis(contents)), "9000");
  return fob;
}

// GET DATA for 3FFF with a tag list (5C) holding the one tag 5FC1nn, where n counts certificates
// from 1. Le is kept as the last byte because read_following() overwrites that byte when the card
// answers 6Cxx.
Bytes read_certificate_command(std::uint8_t n, std::uint8_t le = 0x00) {
  return {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, n, le};
}

// emplace() creates the card manager's configuration with its default values and returns it, so
// the buffer size is the one value changed.
FobConfig with_buffer(std::size_t size) {
  FobConfig config;
  config.card_manager.emplace().response_buffer_size = size;
  return config;
}

// ---- Certificates: the whole value, in as many answers as the buffer needs.

struct CertificateCase {
  std::string name;
  FobSetup setup;
  std::size_t buffer;
  std::uint8_t certificate;
  std::vector<std::string> status_words;  // of each answer, in order
};

// gtest calls this to print a parameter in its messages; without it the struct would appear as raw
// bytes.
void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

class CertificateReadTest : public testing::TestWithParam<CertificateCase> {};

// One read per row, compared twice: the status words show how the value was cut up, the joined
// data shows that nothing was lost at the cuts. Certificates count from 1 and the array from 0,
// hence the minus one.
TEST_P(CertificateReadTest, GathersTheWholeCertificate) {
  const CertificateCase& c = GetParam();
  auto fob = personalized(c.setup, with_buffer(c.buffer));
  const auto read = read_following(*fob, read_certificate_command(c.certificate));
  EXPECT_EQ(read.status_words, c.status_words);
  EXPECT_EQ(read.data, production_contents().certificates[c.certificate - 1]);
}

// The second byte of 61xx is the number of bytes left: 300 - 255 = 45 (2D), 300 - 256 = 44 (2C),
// 200 - 128 = 72 (48), and 00 when more than 255 remain. With kExactLe a value that fits the
// buffer is first refused with its exact length, 200 = C8, and comes with the repeated command.
// The 600-byte certificate does not fit, so it is chained as usual.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateReadTest,
    testing::Values(
        // 600 = 255 + 255 + 90: 345 left (61 00), then 90 (61 5A).
        CertificateCase{"device_in_three", FobSetup::kDefault, 255, 1, {"6100", "615A", "9000"}},
        CertificateCase{"intermediate_in_two", FobSetup::kDefault, 255, 2, {"612D", "9000"}},
        CertificateCase{"root_in_one", FobSetup::kDefault, 255, 3, {"9000"}},
        CertificateCase{"whole_buffer", FobSetup::kDefault, 256, 2, {"612C", "9000"}},
        CertificateCase{"small_buffer", FobSetup::kDefault, 128, 3, {"6148", "9000"}},
        CertificateCase{"exact_le_short", FobSetup::kExactLe, 255, 3, {"6CC8", "9000"}},
        CertificateCase{"exact_le_long_is_chained", FobSetup::kExactLe, 255, 1,
                        {"6100", "615A", "9000"}},
        CertificateCase{"no_device_cert_keeps_the_others", FobSetup::kNoDeviceCert, 255, 2,
                        {"612D", "9000"}}),
    [](const auto& test) { return test.param.name; });

TEST(CertificateAnswerTest, AnswersWithoutData) {
  FobConfig overridden;
  // Index 2 is certificate 3. It is still stored during personalization, so the 6A88 expected for
  // it below comes from this override and not from missing data.
  overridden.applet.certificate_status[2] = 0x6A88;
  FobContents without_intermediate = production_contents();
  // fob_dgis() leaves out an empty certificate, so the fob is never sent this one.
  without_intermediate.certificates[1].clear();

  auto no_device = personalized(FobSetup::kNoDeviceCert);
  EXPECT_EQ(send(*no_device, read_certificate_command(1)), "6A88");
  auto fob = personalized(FobSetup::kDefault, overridden, without_intermediate);
  // The first answer carries 255 bytes, which are 510 hex digits, so the rest of the string is the
  // status word. An answer shorter than that makes substr() throw and fails the test.
  EXPECT_EQ(send(*fob, read_certificate_command(1)).substr(510), "6100");
  EXPECT_EQ(send(*fob, read_certificate_command(2)), "6A88");  // not stored
  EXPECT_EQ(send(*fob, read_certificate_command(3)), "6A88");  // overridden
  EXPECT_EQ(send(*fob, read_certificate_command(4)), "6A88");  // no such certificate
  // Three malformed requests: a tag that starts 5FC2 instead of 5FC1, a tag of only two bytes, and
  // P2 00 instead of FF. The first two are wrong data (6A80), the last is wrong parameters (6A86).
  EXPECT_EQ(send(*fob, "00CB3FFF055C035FC20100"), "6A80");
  EXPECT_EQ(send(*fob, "00CB3FFF045C025FC100"), "6A80");
  EXPECT_EQ(send(*fob, "00CB3F00055C035FC10100"), "6A86");
}

TEST(CertificateAnswerTest, RestIsLostToAnyOtherCommandAndToRemoval) {
  auto fob = personalized(FobSetup::kDefault);
  EXPECT_EQ(send(*fob, "00C0000000"), "6985");  // nothing to hand out
  ASSERT_EQ(send(*fob, read_certificate_command(1)).substr(510), "6100");
  EXPECT_EQ(send(*fob, "00C0010000"), "6A86");  // refused, the rest stays
  const Bytes device = production_contents().certificates[0];
  // Le 0x10 takes only 16 bytes, from offset 255 to 271. This also shows that the refused GET
  // RESPONSE before it did not move the read position.
  EXPECT_EQ(send(*fob, "00C0000010"),
            to_hex(Bytes(device.begin() + 255, device.begin() + 271)) + "6100");  // 329 left
  // A successful GET DATA in between is enough to drop the 329 bytes still waiting, so the next
  // GET RESPONSE finds nothing.
  EXPECT_EQ(status_of(send(*fob, "00CA000A00")), "9000");
  EXPECT_EQ(send(*fob, "00C0000000"), "6985");

  // Start a fresh chain, so that the loss after the power cycle cannot be the one caused by the
  // GET DATA above.
  ASSERT_EQ(send(*fob, read_certificate_command(1)).substr(510), "6100");
  fob->power_off();
  fob->power_on();
  EXPECT_EQ(send(*fob, "00C0000000"), "6985");
}

// ---- SPID and FESN.

struct DataObjectCase {
  std::string name;
  std::string command;
  std::string answer;  // hex; "<spid>" and "<fesn>" stand for the values
};

void PrintTo(const DataObjectCase& c, std::ostream* os) { *os << c.name; }

class DataObjectTest : public testing::TestWithParam<DataObjectCase> {};

std::string ascii_hex(const std::string& text) { return to_hex(Bytes(text.begin(), text.end())); }

// The placeholders are six characters long and stand at the front, so they are replaced in place
// and the status word after them stays. Rows that expect only an error have no placeholder and are
// compared as written.
TEST_P(DataObjectTest, Answers) {
  FobConfig config;
  config.fesn = "4711000042";
  auto fob = personalized(FobSetup::kDefault, config);
  std::string expected = GetParam().answer;
  if (expected.starts_with("<spid>")) expected.replace(0, 6, ascii_hex(production_contents().spid));
  if (expected.starts_with("<fesn>")) expected.replace(0, 6, ascii_hex("4711000042"));
  EXPECT_EQ(send(*fob, GetParam().command), expected);
}

// Le 00 or no Le returns the whole value. Another Le must equal the length, 40 bytes = 28 for the
// SPID and 10 = 0A for the FESN; shorter and longer ones both get 6Cxx with the right length. The
// row with data sends Lc 01 and one byte, which this command refuses with 6700.
INSTANTIATE_TEST_SUITE_P(
    Table, DataObjectTest,
    testing::Values(DataObjectCase{"spid", "00CA000900", "<spid>9000"},
                    DataObjectCase{"spid_exact_le", "00CA000928", "<spid>9000"},
                    DataObjectCase{"spid_no_le", "00CA0009", "<spid>9000"},
                    DataObjectCase{"spid_short_le", "00CA000910", "6C28"},
                    DataObjectCase{"spid_long_le", "00CA000930", "6C28"},
                    DataObjectCase{"fesn", "00CA000A00", "<fesn>9000"},
                    DataObjectCase{"fesn_exact_le", "00CA000A0A", "<fesn>9000"},
                    DataObjectCase{"fesn_wrong_le", "00CA000A05", "6C0A"},
                    DataObjectCase{"fesn_with_data", "00CA000A010000", "6700"},
                    DataObjectCase{"other_object", "00CA000B00", "6A88"}),
    [](const auto& test) { return test.param.name; });

// The UID is read as one big-endian number and its last ten decimal digits are kept, with zeros in
// front if there are fewer: 08123456 is 135410774, so the FESN is 0135410774. The rows use UIDs of
// seven, four and ten bytes; ten bytes are more than a 64-bit integer holds.
TEST(FesnTest, FesnComesFromTheUidUnlessConfigured) {
  struct Case {
    std::string uid;
    std::string fesn;  // the last ten decimal digits of the UID, worked out by hand
  };
  for (const Case& c : {Case{"045A3C129E6180", "3963749760"}, Case{"08123456", "0135410774"},
                        Case{"00000000000000000001", "0000000001"}}) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(default_fesn(hex(c.uid)), c.fesn);
    FobConfig config;
    config.uid = hex(c.uid);
    auto fob = personalized(FobSetup::kDefault, config);
    EXPECT_EQ(send(*fob, "00CA000A00"), ascii_hex(c.fesn) + "9000");
  }
  FobConfig none;
  none.fesn = "";
  FobContents without_spid = production_contents();
  // Without an SPID, fob_dgis() sends no DGI for it, and the read below answers 6A88.
  without_spid.spid.clear();
  auto fob = personalized(FobSetup::kDefault, none, without_spid);
  EXPECT_EQ(send(*fob, "00CA000A00"), "6A88");
  EXPECT_EQ(send(*fob, "00CA000900"), "6A88");
  // 256 digits are too many. problem() reports this on the configuration alone, without a fob
  // being made.
  none.fesn = std::string(256, '1');
  EXPECT_TRUE(none.problem());
}

// ---- GENERAL AUTHENTICATE.

Bytes challenge(std::uint8_t seed) { return reads_pattern(32, seed); }

// The lengths are fixed for a challenge of 32 bytes: 81 20 plus 32 bytes plus 82 00 is 36 (7C 24),
// and with the 7C header 38 (Lc 26). A challenge of another size would need new length bytes.
Bytes general_authenticate(const Bytes& challenge_bytes) {
  Bytes command = hex("0087119E267C248120");
  command.insert(command.end(), challenge_bytes.begin(), challenge_bytes.end());
  // The empty 82 asks for the signature; the last 00 is Le.
  command.insert(command.end(), {0x82, 0x00, 0x00});
  return command;
}

struct SignatureCase {
  FobSetup setup;
  std::size_t header;          // bytes before r s: 4 (7C 42 82 40) or 0
  bool verifies_with_the_key;  // the personalized one
};

class SignatureTest : public testing::TestWithParam<SignatureCase> {};

// The size is asserted first because the slices below count from both ends of the answer. With the
// header it is 4 + 64 + 2 = 70 bytes: 82 40 announces the 64 bytes of r and s, and 7C 42 those
// plus the two bytes of 82 40.
TEST_P(SignatureTest, SignsTheChallenge) {
  const SignatureCase& c = GetParam();
  auto fob = personalized(c.setup);
  const Bytes answer = fob->transmit(general_authenticate(challenge(1)));
  ASSERT_EQ(answer.size(), c.header + 64 + 2);
  EXPECT_EQ(to_hex(Bytes(answer.end() - 2, answer.end())), "9000");
  if (c.header != 0) {
    EXPECT_EQ(to_hex(Bytes(answer.begin(), answer.begin() + 4)), "7C428240");
  }
  const Bytes r_s(answer.begin() + static_cast<std::ptrdiff_t>(c.header), answer.end() - 2);
  // Each signature is tried with both keys and must fit exactly one. So kWrongSignature has to
  // give a valid signature by the other key, not just random bytes.
  EXPECT_EQ(signature_verifies(reads_scalar(), challenge(1), r_s), c.verifies_with_the_key);
  EXPECT_EQ(signature_verifies(wrong_signing_scalar(), challenge(1), r_s),
            !c.verifies_with_the_key);
  EXPECT_FALSE(signature_verifies(reads_scalar(), challenge(2), r_s));  // another challenge
}

INSTANTIATE_TEST_SUITE_P(Table, SignatureTest,
                         testing::Values(SignatureCase{FobSetup::kDefault, 4, true},
                                         SignatureCase{FobSetup::kWrongSignature, 4, false},
                                         SignatureCase{FobSetup::kShortGa, 0, true}),
                         [](const auto& test) {
                           std::string name(fob_setup_name(test.param.setup));
                           // gtest does not accept '-' in a test name, and the set-up names
                           // contain it.
                           std::erase(name, '-');
                           return name;
                         });

TEST(GeneralAuthenticateTest, RefusesWhatItCannotSign) {
  FobContents without_key = production_contents();
  // With no scalar, fob_dgis() sends no key. Personalization still ends with 9000, and the missing
  // key shows only when a signature is asked for.
  without_key.scalar.reset();
  auto keyless = personalized(FobSetup::kDefault, {}, without_key);
  EXPECT_EQ(send(*keyless, general_authenticate(challenge(1))), "6985");
  FobContents beyond_the_order = production_contents();
  beyond_the_order.scalar->fill(0xFF);  // stored (32 bytes), but no P-256 private key
  auto unusable = personalized(FobSetup::kDefault, {}, beyond_the_order);
  EXPECT_EQ(send(*unusable, general_authenticate(challenge(1))), "6F00");

  auto fob = personalized(FobSetup::kDefault);
  const std::string challenge_hex = to_hex(challenge(1));
  // Spaces are dropped by parse_hex(). Apart from the fault named beside it, each row keeps its
  // lengths consistent: without 82 00, for example, Lc falls from 26 to 24 and 7C from 24 to 22.
  // That way the 6A80 comes from the intended check.
  for (const std::string& malformed : std::vector<std::string>{
           "0087119E 24 7C22 8120" + challenge_hex + "00",          // no 82 00
        "0087119E 26 7C25 8120" + challenge_hex + "820000",      // 7C length
        "0087119E 28 7C26 8120" + challenge_hex + "82008300 00",  // an unknown tag
        "0087119E 06 7C04 8100 8200 00",                           // no challenge
        "0087119E 26 7C24 8121" + challenge_hex + "820000"}) {    // 81 takes in 82
    SCOPED_TRACE(malformed);
    EXPECT_EQ(send(*fob, malformed), "6A80");
  }
  // A wrong P2 gives 6A86. Le 10 is too small for the 68 bytes of the answer (4 + 64 = 0x44), so
  // the card names that length in 6C44.
  EXPECT_EQ(send(*fob, "0087119F 26 7C24 8120" + challenge_hex + "820000"), "6A86");
  EXPECT_EQ(send(*fob, "0087119E 26 7C24 8120" + challenge_hex + "820010"), "6C44");
}

// Loading the data is not enough: the same commands are refused before and after send_dgis(), and
// reading works only once close() has ended personalization.
TEST(FactoryOnlyTest, ReadsAndSigningWaitForFactory) {
  auto fob = powered(make_fob(FobSetup::kDefault));
  Personalizer perso(*fob);
  ASSERT_TRUE(perso.open());
  // These commands go out unwrapped while the secure session is open. They must leave the session
  // usable, because send_dgis() and close() continue it afterwards.
  const auto refused_everything = [&] {
    for (const Bytes& command : {read_certificate_command(1), hex("00CA000A00"),
                                 hex("00CA000900"), general_authenticate(challenge(1))}) {
      EXPECT_EQ(send(*fob, command), "6985") << to_hex(command);
    }
  };
  refused_everything();  // SELECTABLE
  ASSERT_EQ(perso.send_dgis(testing_host::fob_dgis(production_contents()), 239), "9000");
  refused_everything();  // PERSONALIZING, everything stored
  ASSERT_EQ(perso.close(), "9000");
  EXPECT_EQ(status_of(send(*fob, "00CA000A00")), "9000");
}

}  // namespace
}  // namespace vfob::test
