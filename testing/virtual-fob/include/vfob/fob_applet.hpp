// FobApplet: the key fob's own applet: personalization by STORE DATA (DGIs, the private key
// encrypted under the card's DEK), the move to the FACTORY state, the post-personalization
// commands, and what the station reads back (certificates, SPID, FESN) and has signed
// (GENERAL AUTHENTICATE). make_fob() loads its package and installs an instance on every
// set-up with a card manager unless told otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vfob/apdu.hpp"
#include "vfob/application.hpp"
#include "vfob/card_manager_config.hpp"
#include "vfob/card_manager_state.hpp"
#include "vfob/fob_applet_config.hpp"

namespace vfob {

inline constexpr std::array<std::uint8_t, 8> kFobAppletAid{0xA0, 0x00, 0x00, 0x08,
                                                           0x57, 0x41, 0x42, 0x4B};
// What the station selects the applet with: a prefix of kFobAppletAid.
inline constexpr std::array<std::uint8_t, 5> kFobAppletPartialAid{0xA0, 0x00, 0x00, 0x08, 0x57};
// The load file (package) and the class the applet instance was made from.
inline constexpr std::array<std::uint8_t, 15> kFobPackageAid{
    0xA0, 0x00, 0x00, 0x03, 0x96, 0x54, 0x53, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 16> kFobClassAid{0xA0, 0x00, 0x00, 0x03, 0x96, 0x54,
                                                           0x53, 0x00, 0x00, 0x00, 0x01, 0x06,
                                                           0x00, 0x00, 0x01, 0x01};

// DGI A0 03: the fob's private signing key (a P-256 scalar, 32 bytes big-endian), encrypted
// under the DEK.
inline constexpr std::uint16_t kPrivateKeyDgi = 0xA003;
inline constexpr std::size_t kPrivateScalarSize = 32;
using PrivateScalar = std::array<std::uint8_t, kPrivateScalarSize>;
// DGI A0 01: the SPID (40 ASCII characters), answered by GET DATA 00 CA 00 09.
inline constexpr std::uint16_t kSpidDgi = 0xA001;
// The DGIs of certificates 1 (device), 2 (intermediate CA) and 3 (CMS root).
inline constexpr std::array<std::uint16_t, kCertificateCount> kCertificateDgis{0xA002, 0xA004,
                                                                               0xA005};
// The key GaAnswer::kWrongKey signs with: 32 bytes of 5A (a valid P-256 scalar).
[[nodiscard]] PrivateScalar wrong_signing_scalar();

enum class FobLifecycle {
  kSelectable,     // fresh: no personalization block received yet
  kPersonalizing,  // at least one STORE DATA block accepted
  kFactory,        // personalization closed (STORE DATA P1 80)
};

[[nodiscard]] const char* fob_lifecycle_name(FobLifecycle lifecycle);

struct Dgi {
  std::uint16_t tag = 0;
  std::vector<std::uint8_t> value;  // as received (A0 03: still encrypted)
  bool operator==(const Dgi&) const = default;
};

// What the applet holds, for tests and the station's checks.
struct FobAppletRecord {
  FobLifecycle lifecycle = FobLifecycle::kSelectable;
  std::vector<Dgi> dgis;                        // complete DGIs, in the order received
  std::optional<PrivateScalar> private_scalar;  // decrypted from the last A0 03
  std::vector<std::vector<std::uint8_t>> post_personalization;  // data of accepted 00 DB
  std::size_t blocks_received = 0;  // in the current STORE DATA sequence
  bool operator==(const FobAppletRecord&) const = default;
};

// Commands (the applet must be selected; the card manager has checked and removed any
// C-MAC, see CardManagerState::command_secured):
//
// STORE DATA 80 E2 P1 P2 (sent as 84 E2 with a C-MAC): only as a secured command of an open
// session (the session was then necessarily opened while the applet was selected, since a
// SELECT ends any session); a plain one, or one outside a session -> 6982. In FACTORY -> 6985.
//  * P1 00: one block of personalization data, P2 its number. A sequence starts at 00 at
//    each SELECT of the applet (and at reset) and counts up by one; any other number -> 6A86.
//    The blocks' data form a stream of DGIs: tag (2 bytes), length (1 byte for 0..254, or
//    FF and 2 bytes big-endian for 255 and more; FF with a length under 255 is refused),
//    value. A block holds bytes of one DGI only: it starts a DGI (its header whole) or
//    continues the one the previous block left unfinished, and ends at that DGI's end or
//    inside its value. Otherwise (two DGIs in one block, a header cut, no data) -> 6A80.
//    A complete DGI is stored. A0 03 is decrypted (AES-128-CBC, zero IV, the card's DEK) and
//    its 80 00.. padding removed; bad padding, a value that is not whole 16-byte blocks, or
//    a key that is not 32 bytes -> 6A80. A refused block changes nothing.
//  * P1 80, no data: closes personalization (-> FACTORY). P2 must be the next block number
//    (6A86); an unfinished DGI -> 6A80; a data field -> 6700.
//  * Other P1 -> 6A86.
// POST-PERSONALIZATION 00 DB 00 00 with data 0A 01 01 or 0B 01 01: plain or wrapped, inside a
// session or not. Only in FACTORY (else 6985); other P1 P2 -> 6A86, other data -> 6A80.
//
// Reads and GENERAL AUTHENTICATE, plain or wrapped, in a session or not. Checked in this
// order: P1 P2 (6A86), the lifecycle (anything but FACTORY -> 6985), the data field (6A80),
// then what is asked for.
//  * GET DATA 00 CB 3F FF, data 5C 03 5F C1 0n, Le: certificate n (1 device, 2 intermediate
//    CA, 3 CMS root), the value of its DGI as stored. Other n, or not stored -> 6A88;
//    FobAppletConfig::certificate_status overrides. Its length is not limited by Le: the card
//    manager sends what does not fit one response through GET RESPONSE (61 xx). With
//    certificate_exact_le, a certificate under 256 bytes asked with another Le -> 6C <length>.
//  * GET DATA 00 CA 00 09 (SPID, DGI A0 01) and 00 CA 00 0A (FESN, not personalized).
//    Missing -> 6A88. Le 00 or no Le: the value; another Le -> 6C <length>. A data field ->
//    6700; other P1 P2 -> 6A88.
//  * GENERAL AUTHENTICATE 00 87 11 9E, data 7C L { 81 L <challenge, 1 byte or more>, 82 00 }
//    (one-byte tags and lengths, nothing else inside): ECDSA P-256 over SHA-256 of the
//    challenge with the stored key -> 7C 42 82 40 r s (32 bytes each, big-endian). Malformed
//    -> 6A80; no key stored -> 6985; a stored scalar that is no P-256 private key -> 6F00.
//    FobAppletConfig::ga_answer can make it sign with another key or leave out the header.
// Everything else -> 6D00.
class FobApplet final : public Application {
 public:
  // dek: the key that encrypts DGI A0 03 (the card's static DEK); fesn: the fob's serial
  // number (ASCII; empty: none).
  explicit FobApplet(const Aes128Key& dek,
                     std::vector<std::uint8_t> instance_aid = {kFobAppletAid.begin(),
                                                               kFobAppletAid.end()},
                     std::vector<std::uint8_t> fesn = {}, FobAppletConfig config = {})
      : dek_(dek),
        instance_aid_(std::move(instance_aid)),
        fesn_(std::move(fesn)),
        config_(config) {}
  ~FobApplet() override;
  FobApplet(const FobApplet&) = delete;
  FobApplet& operator=(const FobApplet&) = delete;

  [[nodiscard]] std::vector<std::uint8_t> aid() const override;
  // 6F L 84 L <AID>.
  [[nodiscard]] std::vector<std::uint8_t> fci() const override;
  std::optional<ResponseApdu> process(const CommandApdu& command,
                                      const CardManagerState& state) override;
  void on_select() override;
  void on_deselect() override;

  [[nodiscard]] const FobAppletRecord& record() const { return record_; }
  [[nodiscard]] FobLifecycle lifecycle() const { return record_.lifecycle; }
  [[nodiscard]] const std::optional<PrivateScalar>& private_scalar() const {
    return record_.private_scalar;
  }

 private:
  ResponseApdu store_data(const CommandApdu& command, const CardManagerState& state);
  ResponseApdu store_block(const CommandApdu& command);
  ResponseApdu close_personalization(const CommandApdu& command);
  ResponseApdu post_personalization(const CommandApdu& command);
  ResponseApdu read_certificate(const CommandApdu& command) const;
  ResponseApdu get_data(const CommandApdu& command) const;
  ResponseApdu general_authenticate(const CommandApdu& command) const;
  [[nodiscard]] const Dgi* stored(std::uint16_t tag) const;
  void restart_sequence();

  Aes128Key dek_;
  std::vector<std::uint8_t> instance_aid_;
  std::vector<std::uint8_t> fesn_;
  FobAppletConfig config_;
  FobAppletRecord record_;
  // The DGI the last block left unfinished: its tag, the length announced, the value so far.
  struct PendingDgi {
    std::uint16_t tag = 0;
    std::size_t length = 0;
    std::vector<std::uint8_t> value;
  };
  std::optional<PendingDgi> pending_;
};

// The applet's load file (kFobPackageAid, one module kFobClassAid): each instance it makes is
// a fresh FobApplet (SELECTABLE) with these settings.
[[nodiscard]] LoadFile fob_load_file(const Aes128Key& dek, std::vector<std::uint8_t> fesn,
                                     FobAppletConfig config);

}  // namespace vfob
