// A reader of crypto containers for the tests, written from the format's description and
// apart from the server's encoder, so the two are checked against each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vx/key_server/bytes.hpp"

namespace vx::key_server::testing {

struct ReadContainer {
  std::uint32_t start_code = 0;
  std::uint32_t word4 = 0;
  std::uint32_t h0 = 0;
  std::uint32_t payload_length = 0;
  std::uint32_t signature_length = 0;
  std::uint8_t byte20 = 0;
  std::uint16_t word21 = 0;
  std::uint8_t byte23 = 0;
  std::uint8_t checksum_algorithm = 0;
  Bytes checksum;
  std::uint32_t word_after_checksum = 0;
  Bytes cid;
  Bytes payload;      // encrypted
  Bytes signature;
  Bytes signed_part;  // bytes 0 .. h0 + payload length
};

struct ReadPayload {
  std::uint32_t start_code = 0;
  std::uint32_t word4 = 0;
  std::uint32_t word8 = 0;
  std::uint32_t word12 = 0;
  std::uint32_t fields_length = 0;
  std::vector<Bytes> fields;
  Bytes trailer;
};

// Nothing for a container that breaks a length rule; `error` says which.
std::optional<ReadContainer> read_container(ByteView bytes, std::string* error = nullptr);
std::optional<ReadPayload> read_payload(ByteView plain, std::string* error = nullptr);

// RSA signature checks with OpenSSL against a public key PEM: the PKCS#1 v1.5 form, and the
// bare digest left-padded with zeros.
bool pkcs1_signature_valid(const ReadContainer& container, const std::string& public_key_pem);
bool raw_digest_signature_valid(const ReadContainer& container, const std::string& public_key_pem);

std::string read_text_file(const std::string& path);

}  // namespace vx::key_server::testing
