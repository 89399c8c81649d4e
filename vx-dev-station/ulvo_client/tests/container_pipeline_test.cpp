// One container from the server's side to a provisioning input: parse, signature check,
// decryption, payload fields, session keys and items, with no key reaching the log.
#include <gtest/gtest.h>

#include <random>

#include "server_container.hpp"
#include "test_support.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/base64.hpp"
#include "vx/ulvo/container.hpp"
#include "vx/ulvo/container_key.hpp"
#include "vx/ulvo/payload.hpp"
#include "vx/ulvo/signature.hpp"
#include "vx/ulvo/ulvo_input.hpp"

namespace vx::ulvo {
namespace {

TEST(ContainerPipeline, ServerContainerBecomesTheFobsInput) {
  std::mt19937 rng(8080);
  const Bytes prefix = test::random_bytes(rng, 16);
  const Bytes dek = test::random_bytes(rng, 16);
  const std::string seed = vx::base64_encode(test::ascii(hex::encode(test::random_bytes(rng, 16))));
  const auto key = derive_container_key(seed, prefix);
  ASSERT_TRUE(key.has_value()) << key.error();
  auto signer = test::generate_rsa(2048);

  const std::vector<Bytes> values = test::fob_fields(rng, dek);
  std::size_t listed = 20;  // start code, three words and the list's length
  for (const auto& value : values) listed += 2 + value.size();
  const Bytes fill((16 - listed % 16) % 16, 0x00);  // zero fill up to a whole block
  const Bytes plain = test::payload_bytes(values);
  ASSERT_EQ(plain.size(), listed + fill.size());
  ASSERT_EQ(plain.size() % 16, 0U);
  test::ContainerParts parts;
  parts.checksum_algorithm = 1;
  parts.encrypted_payload = test::aes_cbc_encrypt_zero_iv(key->bytes.view(), plain);
  const Bytes wire = test::build_container(signer.get(), parts);

  test::LogCapture logs;
  const auto container = parse_container(wire);
  ASSERT_TRUE(container.has_value()) << container.error();
  const auto verified = verify_container_signature(*container, test::public_key_pem(signer.get()));
  ASSERT_TRUE(verified.has_value()) << verified.error();
  const auto decrypted = decrypt_payload(container->payload, *key);
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  const auto payload = parse_payload(decrypted->view());
  ASSERT_TRUE(payload.has_value()) << payload.error();
  ASSERT_EQ(payload->fields.size(), values.size());
  EXPECT_EQ(payload->trailer, fill);
  log_payload(payload->fields);
  auto keys = session_keys_from_payload(payload->fields);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  const auto input = build_ulvo_input(payload->fields, std::move(*keys), SecretBytes(dek));
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->items.size(), 6U);

  // Session keys, host cryptogram, IRK and the private key blob appear only as lengths.
  for (std::size_t position : {4U, 5U, 6U, 7U, 8U, 10U}) {
    EXPECT_FALSE(logs.mentions(hex::encode(values[position]))) << position;
  }
  EXPECT_TRUE(logs.contains("  field[0] UID: " + hex::encode(values[0])));
  EXPECT_TRUE(logs.contains("  field[10] IRK: <redacted, 16 bytes>"));
}

}  // namespace
}  // namespace vx::ulvo
