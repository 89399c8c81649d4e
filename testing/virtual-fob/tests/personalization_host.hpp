// The host side of a fob personalization for the applet tests, written with OpenSSL apart
// from the card: DGI encoding, the private key encrypted under the DEK, STORE DATA blocks
// sent with the C-MAC of a TestHost session; then what the station does with a personalized
// fob: reads that follow 61 xx / 6C xx, and the check of a GENERAL AUTHENTICATE signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scp03_test_host.hpp"
#include "vfob/card_manager_config.hpp"
#include "vfob/fob_applet.hpp"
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

// What a production personalization writes: SPID, the certificates, the private key.
struct FobContents {
  std::string spid;  // 40 ASCII characters in production
  std::array<Bytes, kCertificateCount> certificates;  // empty: not written
  std::optional<PrivateScalar> scalar;                // nothing: no A0 03
};

// SPID (A0 01), the certificates (A0 02, A0 04, A0 05) and the key (A0 03, under the
// development DEK), each left out when empty.
[[nodiscard]] std::vector<DgiData> fob_dgis(const FobContents& contents);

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
  // open() at level 01, every DGI in blocks of at most 239 bytes, close(): the last status
  // word ("9000" when the applet reached FACTORY).
  std::string personalize(const std::vector<DgiData>& dgis);

  [[nodiscard]] std::uint8_t next_block() const { return next_block_; }
  [[nodiscard]] TestHost& host() { return host_.value(); }

 private:
  VirtualFob& fob_;
  std::optional<TestHost> host_;
  std::uint8_t next_block_ = 0;
};

// A read as the station does it: sends command; on 6C xx sends it again with Le xx; on 61 xx
// sends GET RESPONSE with Le xx until the card ends with another status word. The data
// gathered, and the status word of every answer in order.
struct ReadResult {
  Bytes data;
  std::vector<std::string> status_words;
};
[[nodiscard]] ReadResult read_following(VirtualFob& fob, Bytes command);

// True when r_s (r then s, 32 bytes each) is a valid ECDSA P-256 signature of
// SHA-256(message) for the public key of scalar.
[[nodiscard]] bool signature_verifies(const PrivateScalar& scalar, const Bytes& message,
                                      const Bytes& r_s);

}  // namespace vfob::testing_host
