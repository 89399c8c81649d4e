// The host side of a fob personalization for the applet tests, written with OpenSSL apart
// from the card: DGI encoding, the private key encrypted under the DEK, and STORE DATA
// blocks sent with the C-MAC of a TestHost session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scp03_test_host.hpp"
#include "vfob/card_manager_config.hpp"
#include "vfob/virtual_fob.hpp"

namespace vfob::testing_host {

struct DgiData {
  std::uint16_t tag = 0;
  Bytes value;
};

// Tag, length (one byte up to 254, FF and two bytes from 255 on), value.
[[nodiscard]] Bytes encode_dgi(std::uint16_t tag, const Bytes& value);

// AES-128-CBC with a zero IV under dek, after 80 00.. padding unless pad is false (then
// plain must be whole blocks): how the private key travels in DGI A0 03.
[[nodiscard]] Bytes encrypt_under_dek(const Aes128Key& dek, const Bytes& plain, bool pad = true);

// Drives one fob: SELECT of the applet by its partial AID, a session, STORE DATA blocks.
// Answers are upper-case hex (data and status word).
class Personalizer {
 public:
  explicit Personalizer(VirtualFob& fob) : fob_(fob) {}

  // SELECT A0 00 00 08 57, INITIALIZE UPDATE and EXTERNAL AUTHENTICATE at level with the
  // development keys; false when a step fails. Block numbering starts again at 00.
  bool open(std::uint8_t level = 0x01);

  // 80 E2 p1 p2 [data], wrapped with the session's C-MAC.
  std::string store_data(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
  // The next block (P1 00, P2 counting from 00); the count goes on only when accepted.
  std::string store_block(const Bytes& data);
  // Each DGI encoded and cut into blocks of at most max_block bytes (never two DGIs in one
  // block). Stops at the first refusal; answers the last status word.
  std::string send_dgis(const std::vector<DgiData>& dgis, std::size_t max_block);
  // STORE DATA P1 80 with the next block number.
  std::string close();

  [[nodiscard]] std::uint8_t next_block() const { return next_block_; }
  [[nodiscard]] TestHost& host() { return host_.value(); }

 private:
  VirtualFob& fob_;
  std::optional<TestHost> host_;
  std::uint8_t next_block_ = 0;
};

}  // namespace vfob::testing_host
