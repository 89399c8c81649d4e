// From payload fields to a provisioning input: session keys, the private key check and the
// items in their order.
#include "vx/ulvo/ulvo_input.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "server_container.hpp"
#include "test_support.hpp"
#include "vx/base/hex.hpp"
#include "vx/source/post_perso.hpp"

namespace vx::ulvo {
namespace {

const Bytes kDek = *hex::decode("606162636465666768696a6b6c6d6e6f");

Bytes bytes_of(const SecretBytes& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

std::vector<PayloadField> fields_of(const std::vector<Bytes>& values) {
  std::vector<PayloadField> fields;
  for (std::size_t i = 0; i < values.size(); ++i) fields.push_back({i, kind_at(i), SecretBytes(values[i])});
  return fields;
}

PayloadField field(PayloadKind kind, const Bytes& value) {
  return {static_cast<std::size_t>(kind), kind, SecretBytes(value)};
}

TEST(SessionKeys, FirstFieldOfEachKindMustBeSixteenBytes) {
  const Bytes enc(16, 0xE1), mac(16, 0xA1), rmac(16, 0xB1);
  struct Case {
    const char* name;
    std::vector<std::pair<PayloadKind, Bytes>> fields;
    const char* error;  // empty: the three keys above
  };
  const Case cases[] = {
      {"all three", {{PayloadKind::SEnc, enc}, {PayloadKind::SMac, mac}, {PayloadKind::SRmac, rmac}}, ""},
      {"later fields of a kind are ignored",
       {{PayloadKind::SEnc, enc}, {PayloadKind::SMac, mac}, {PayloadKind::SRmac, rmac}, {PayloadKind::SMac, Bytes(5, 0)}},
       ""},
      {"missing S-ENC", {{PayloadKind::SMac, mac}, {PayloadKind::SRmac, rmac}}, "ULVO container missing S-ENC"},
      {"first S-MAC is 15 bytes",
       {{PayloadKind::SEnc, enc}, {PayloadKind::SMac, Bytes(15, 0)}, {PayloadKind::SMac, mac}, {PayloadKind::SRmac, rmac}},
       "ULVO container missing S-MAC"},
      {"S-RMAC of 17 bytes", {{PayloadKind::SEnc, enc}, {PayloadKind::SMac, mac}, {PayloadKind::SRmac, Bytes(17, 0)}},
       "ULVO container missing S-RMAC"},
      {"nothing at all", {}, "ULVO container missing S-ENC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PayloadField> fields;
    for (const auto& [kind, value] : c.fields) fields.push_back(field(kind, value));
    const auto keys = session_keys_from_payload(fields);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(keys.has_value()) << keys.error();
      EXPECT_EQ(bytes_of(keys->s_enc), enc);
      EXPECT_EQ(bytes_of(keys->s_mac), mac);
      EXPECT_EQ(bytes_of(keys->s_rmac), rmac);
    } else {
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error(), c.error);
    }
  }
}

Bytes key_blob(std::size_t pad_at, ByteView dek = kDek) {
  Bytes plain(48, 0x00);
  for (std::size_t i = 0; i < pad_at; ++i) plain[i] = static_cast<std::uint8_t>(0x10 + i);
  plain[pad_at] = 0x80;
  return test::aes_cbc_encrypt_zero_iv(dek, plain);
}

TEST(PrivateKeyBlob, PaddingMustStartExactlyAtByte32) {
  constexpr const char* kNoPadding =
      "ULVO private key: S-DEK decryption has no valid ISO 9797-1 M2 padding (wrong key or format?)";
  Bytes trailing_byte(48, 0x00);
  trailing_byte[32] = 0x80;
  trailing_byte[47] = 0x01;
  const struct {
    const char* name;
    Bytes blob;
    Bytes dek;
    std::string error;
  } cases[] = {
      {"0x80 at 32, zeros after", key_blob(32), kDek, ""},
      {"0x80 at 31: valid M2, but not for a 32-byte key", key_blob(31), kDek, kNoPadding},
      {"0x80 at 40", key_blob(40), kDek, kNoPadding},
      {"no 0x80 byte", test::aes_cbc_encrypt_zero_iv(kDek, Bytes(48, 0x00)), kDek, kNoPadding},
      {"a non-zero byte after 0x80", test::aes_cbc_encrypt_zero_iv(kDek, trailing_byte), kDek, kNoPadding},
      {"another DEK", key_blob(32, Bytes(16, 0x42)), kDek, kNoPadding},
      {"47 bytes", Bytes(47, 0), kDek, "ULVO private key: expected 48 card-ready bytes, got 47"},
      {"64 bytes", Bytes(64, 0), kDek, "ULVO private key: expected 48 card-ready bytes, got 64"},
      {"DEK of 15 bytes", key_blob(32), Bytes(15, 0x60),
       "ULVO private key: S-DEK decrypt failed: AES-CBC decrypt: invalid key length 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_private_key_blob(c.blob, c.dek);
    EXPECT_EQ(checked.has_value(), c.error.empty());
    if (!checked) {
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

SessionKeys keys_of(std::mt19937& rng) {
  return {SecretBytes(test::random_bytes(rng, 16)), SecretBytes(test::random_bytes(rng, 16)),
          SecretBytes(test::random_bytes(rng, 16))};
}

TEST(UlvoInput, ItemsComeInWriteOrderWithTheirValuesUnchanged) {
  std::mt19937 rng(2718);
  const std::vector<Bytes> values = test::fob_fields(rng, kDek);
  std::vector<PayloadField> fields = fields_of(values);
  fields.push_back(field(PayloadKind::Spid, test::ascii("a later SPID is ignored")));
  SessionKeys keys = keys_of(rng);
  const SessionKeys expected_keys = keys.clone();

  test::LogCapture logs;
  auto input = build_ulvo_input(fields, std::move(keys), SecretBytes(kDek));
  ASSERT_TRUE(input.has_value()) << input.error();

  const struct {
    Bytes tag;
    std::size_t position;
  } expected[] = {{{0xA0, 0x03}, 8}, {{0xA0, 0x01}, 2},  {{0xA0, 0x02}, 9},
                  {{0xA0, 0x04}, 11}, {{0xA0, 0x05}, 12}, {{0xA0, 0x06}, 10}};
  ASSERT_EQ(input->items.size(), std::size(expected));
  for (std::size_t i = 0; i < input->items.size(); ++i) {
    EXPECT_EQ(input->items[i].tag, expected[i].tag) << i;
    EXPECT_EQ(bytes_of(input->items[i].value), values[expected[i].position]) << i;
    EXPECT_FALSE(input->items[i].encrypt) << i;
  }
  EXPECT_EQ(input->post_perso, source::standard_post_perso_commands());
  EXPECT_EQ(bytes_of(input->channel_keys.enc), bytes_of(expected_keys.s_enc));
  EXPECT_EQ(bytes_of(input->channel_keys.mac), bytes_of(expected_keys.s_mac));
  EXPECT_EQ(bytes_of(input->channel_keys.s_rmac), bytes_of(expected_keys.s_rmac));
  EXPECT_EQ(bytes_of(input->payload_dek), kDek);
  EXPECT_EQ(input->key_version, 0);
  char name[32];
  std::snprintf(name, sizeof name, "ulvo-%04x", static_cast<unsigned>(::getpid()));
  EXPECT_EQ(input->container_name, name);
  EXPECT_EQ(logs.messages(log::Level::Info),
            std::vector<std::string>{"ULVO private key: 48 bytes, AES-CBC(IV=0)+M2 — forwarded as-is"});
}

TEST(UlvoInput, MissingKindsAreSkipped) {
  std::mt19937 rng(1618);
  const std::vector<Bytes> values = test::fob_fields(rng, kDek);
  const struct {
    const char* name;
    std::vector<std::size_t> positions;
    std::vector<std::uint8_t> tags;  // second tag bytes
  } cases[] = {
      {"no IRK", {2, 8, 9, 11, 12}, {0x03, 0x01, 0x02, 0x04, 0x05}},
      {"no private key: starts with the SPID", {2, 9, 10, 11, 12}, {0x01, 0x02, 0x04, 0x05, 0x06}},
      {"nothing used", {0, 1, 3, 7}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PayloadField> fields;
    for (std::size_t position : c.positions) fields.push_back({position, kind_at(position), SecretBytes(values[position])});
    test::LogCapture logs;
    auto input = build_ulvo_input(fields, keys_of(rng), SecretBytes(kDek));
    ASSERT_TRUE(input.has_value()) << input.error();
    std::vector<std::uint8_t> tags;
    for (const auto& item : input->items) tags.push_back(item.tag.at(1));
    EXPECT_EQ(tags, c.tags);
    const bool has_key = std::find(c.positions.begin(), c.positions.end(), 8U) != c.positions.end();
    EXPECT_EQ(logs.messages(log::Level::Info).size(), has_key ? 1U : 0U);
  }
}

TEST(UlvoInput, ABadPrivateKeyStopsTheInput) {
  std::mt19937 rng(577);
  std::vector<Bytes> values = test::fob_fields(rng, Bytes(16, 0x01));  // encrypted under another DEK
  const auto input = build_ulvo_input(fields_of(values), keys_of(rng), SecretBytes(kDek));
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error(), "ULVO private key: S-DEK decryption has no valid ISO 9797-1 M2 padding (wrong key or format?)");
}

}  // namespace
}  // namespace vx::ulvo
