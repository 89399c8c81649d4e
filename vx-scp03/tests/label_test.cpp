/*
 * Pins the text that command_label gives for an encoded command, and the exact bytes that the
 * command builders produce. Labels are read from raw bytes, so the table can hold truncated
 * headers and extended lengths, while the builder test goes the other way, from a call through the
 * transport encoder to hex.
 */
#include "test_util.hpp"
#include "vx/scp03/commands.hpp"

namespace vx::scp03 {
namespace {

using testing::bytes;

TEST(CommandLabel, NamesEncodedCommands) {
  // 32 hex digits are 16 bytes, which match the Lc of 0x10 in the EXTERNAL AUTHENTICATE row.
  const std::string sixteen(32, '1');
  struct Case {
    std::string encoded;
    std::optional<std::string> label;
  };
  // In the extended rows a zero fifth byte is followed by a two-byte length, so data starts at
  // byte 7: one row has a003 there and is named, the other has 01a0 and falls back to P1 and P2.
  const Case cases[] = {
      {"00a4040008a00000015100000000", "SELECT ISD"},
      {"00a4040005a00000085700", "SELECT VX"},
      {"00a4040000", "SELECT applet"},
      {"00a4040004a0000001", "SELECT applet"},  // 4 bytes after the offset: not an AID to name
      {"00a4040006a0000003965400", "SELECT applet"},
      {"8482010010" + sixteen, "EXTERNAL AUTHENTICATE (P1=01) (SM)"},
      {"84e2000004a0020102", "STORE DATA Device Cert (P2=00) (SM)"},
      {"84e2000004a0070102", "STORE DATA (P1=00 P2=00) (SM)"},
      {"80e2800504a0010102", "STORE DATA \u2192 FACTORY (P2=05)"},
      {"80e2800500", "STORE DATA \u2192 FACTORY (P2=05)"},
      {"80e2000103a006ff", "STORE DATA BLE IRK (P2=01)"},
      {"80e200000000ff", "STORE DATA (P1=00 P2=00)"},  // extended form: data after 7 bytes
      {"80e2000000000401a0030000", "STORE DATA (P1=00 P2=00)"},
      {"80e20000000004a0030000", "STORE DATA Private Key (P2=00)"},
      {"80e60c0030", "INSTALL (P1=0C)"},
      {"80e40000", "DELETE"},
      {"80f2800000", "GET STATUS"},
      {"80500000", "INITIALIZE UPDATE"},
      {"80ca00fe02df2800", "GET DATA"},
      {"008711" "9e00", "INS 87"},
      {"0c44000000", "INTERNAL AUTHENTICATE (SM)"},
      {"00840000", "GET CHALLENGE"},
      {"00a00000", "UPDATE BINARY"},
      {"00b00000", "READ BINARY"},
      {"80d80000", "PUT KEY"},
      {"80db0000", "RAW"},
      {"84f22002", "GET STATUS (SM)"},
      {"00a404", std::nullopt},
      {"", std::nullopt},
  };
  // A label needs the four header bytes: 80e40000 has one, the three bytes 00a404 have none.
  for (const auto& c : cases) EXPECT_EQ(command_label(bytes(c.encoded)), c.label) << c.encoded;
}

TEST(Commands, BuildersFrameAsSent) {
  using testing::encoded;
  EXPECT_EQ(encoded(select_aid(kIsdAid)), "00a4040008a00000015100000000");
  EXPECT_EQ(encoded(select_default()), "00a4040000");
  EXPECT_EQ(encoded(get_platform_id()), "80ca00fe02df2800");
  EXPECT_EQ(encoded(get_card_uid()), "80ca015100");
  EXPECT_EQ(encoded(get_status_isd()), "80f2800000");
  EXPECT_EQ(encoded(delete_applet()), "80e400000a4f08a00000085741424b00");
  EXPECT_EQ(encoded(install_applet()),
            "80e60c00300fa0000003965453000000010600000010a0000003965453000000010600000101"
            "08a00000085741424b010402c9000000");
  // 48 is the Lc of 0x30 above: fields of 16, 17, 9, 2, 3 and 1 bytes, counting their length
  // bytes. The frame's last 00 is Le, outside the data.
  EXPECT_EQ(install_applet().data.size(), 48u);
}

}  // namespace
}  // namespace vx::scp03
