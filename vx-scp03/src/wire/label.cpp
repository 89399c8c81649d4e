/*
 * Turns an encoded command into a short label for people to read. command_label needs the four
 * header bytes, picks the text by INS, and goes into the data field only for SELECT and STORE
 * DATA.
 */
#include <fmt/format.h>

#include "vx/scp03/commands.hpp"

namespace vx::scp03 {
namespace {

// Where the data field starts: after an extended Lc (00 hi lo) or a short one.
ByteView data_of(ByteView encoded) {
  // A bare header with Le, such as 80 F2 80 00 00, has five bytes: the offset is 5 and the result
  // is empty. A trailing Le after real data stays in the view.
  const std::size_t offset = encoded.size() >= 7 && encoded[4] == 0x00 ? 7 : 5;
  if (encoded.size() <= offset) return {};
  return encoded.subspan(offset);
}

std::string select_target(ByteView data) {
  // Fewer than five bytes cannot be told apart, so an empty SELECT is labelled "applet" too.
  if (data.size() <= 4 || data[0] != 0xA0 || data[1] != 0x00 || data[2] != 0x00) return "applet";
  if (data[3] == 0x01 && data[4] == 0x51) return "ISD";
  if (data[3] == 0x08 && data[4] == 0x57) return "VX";
  return "applet";
}

const char* store_data_item(std::uint8_t tag) {
  switch (tag) {
    case 0x01: return "SPID";
    case 0x02: return "Device Cert";
    case 0x03: return "Private Key";
    case 0x04: return "ICA Cert";
    case 0x05: return "CMS Root Cert";
    case 0x06: return "BLE IRK";
    default: return nullptr;
  }
}

std::string store_data_label(std::uint8_t p1, std::uint8_t p2, ByteView data) {
  // P1 0x80 wins before the data is looked at.
  if (p1 == 0x80) return fmt::format("STORE DATA \u2192 FACTORY (P2={:02X})", p2);
  // Data starting A0 01 with P2 00 gives "STORE DATA SPID (P2=00)"; an unlisted second byte falls
  // through to the generic label.
  const char* item = data.size() >= 2 && data[0] == 0xA0 ? store_data_item(data[1]) : nullptr;
  if (item != nullptr) return fmt::format("STORE DATA {} (P2={:02X})", item, p2);
  return fmt::format("STORE DATA (P1={:02X} P2={:02X})", p1, p2);
}

}  // namespace

std::optional<std::string> command_label(ByteView encoded) {
  if (encoded.size() <= 3) return std::nullopt;
  const std::uint8_t cla = encoded[0];
  const std::uint8_t ins = encoded[1];
  const std::uint8_t p1 = encoded[2];
  const std::uint8_t p2 = encoded[3];
  std::string label;
  switch (ins) {
    case 0x44: label = "INTERNAL AUTHENTICATE"; break;
    case 0x50: label = "INITIALIZE UPDATE"; break;
    case 0x82: label = fmt::format("EXTERNAL AUTHENTICATE (P1={:02X})", p1); break;
    case 0x84: label = "GET CHALLENGE"; break;
    case 0xA0: label = "UPDATE BINARY"; break;
    case 0xA4: label = "SELECT " + select_target(data_of(encoded)); break;
    case 0xB0: label = "READ BINARY"; break;
    case 0xCA: label = "GET DATA"; break;
    case 0xD8: label = "PUT KEY"; break;
    case 0xDB: label = "RAW"; break;
    case 0xE2: label = store_data_label(p1, p2, data_of(encoded)); break;
    case 0xE4: label = "DELETE"; break;
    case 0xE6: label = fmt::format("INSTALL (P1={:02X})", p1); break;
    case 0xF2: label = "GET STATUS"; break;
    default: label = fmt::format("INS {:02X}", ins); break;
  }
  // Bit 0x04 of CLA marks secure messaging: wrapping turns 80 into 84.
  if ((cla & 0x04) != 0) label += " (SM)";
  return label;
}

}  // namespace vx::scp03
