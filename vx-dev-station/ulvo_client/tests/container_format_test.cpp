// The container's outer record and its decrypted payload: length rules, field positions,
// labels and the log lines.
#include <gtest/gtest.h>

#include <random>

#include "server_container.hpp"
#include "test_support.hpp"
#include "vx/ulvo/container.hpp"
#include "vx/ulvo/payload.hpp"

namespace vx::ulvo {
namespace {

// Writes the low byte first, so 0x11223344 is stored as 44 33 22 11. There is no bounds check: the
// caller must supply at least `offset + 4` bytes.
void set_le32(Bytes& data, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) data[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Writes the high byte first. The container needs both orders, since its start code is big-endian
// while the header and length words after it are little-endian; the payload header uses this order
// throughout.
void set_be32(Bytes& data, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) data[offset + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

// `n` bytes: start code, the given H0, payload and signature lengths, checksum algorithm.
Bytes header_bytes(std::size_t n, std::uint32_t h0, std::uint32_t payload, std::uint32_t signature,
                   std::uint8_t algorithm = 0) {
  // The buffer starts with at least 25 bytes so that the writes below, up to index 24, fit even
  // when a shorter container is wanted. Bytes that are not set keep the filler 0xA5.
  Bytes data(std::max<std::size_t>(n, 25), 0xA5);
  set_be32(data, 0, 0x53454301);
  set_le32(data, 4, 0x11223344);
  set_le32(data, 8, h0);
  set_le32(data, 12, payload);
  set_le32(data, 16, signature);
  data[24] = algorithm;
  // Cutting to `n` comes last and may remove fields just written. That is the purpose: `n` = 22
  // leaves a header that ends in the middle of the two-byte field at offset 21.
  data.resize(n);
  return data;
}

// Success is turned into the word "parsed", so a container that is wrongly accepted shows up as a
// plain text mismatch.
std::string parse_error(const Bytes& data) {
  const auto parsed = parse_container(data);
  return parsed ? std::string("parsed") : parsed.error();
}

// The first broken rule decides the error: the 16-byte minimum, the start code, the header length,
// then the fields one by one, and last the payload and signature ranges. The sums are not cut to
// 32 bits: 150 + 4294967295 is reported as 4294967445, where a wrapped sum would be 149 and would
// pass. In the last case 150 + 40 + 11 = 201, one byte more than there is.
TEST(ContainerParse, LengthRulesInTheirOrder) {
  // Only the last byte of the start code differs, so the check must cover all four bytes and not
  // just the letters SEC.
  Bytes bad_start = header_bytes(200, 16, 0, 0);
  bad_start[3] = 0x02;
  const struct {
    Bytes data;
    std::string error;
  } cases[] = {
      {Bytes(15, 0x53), "container too short: 15 bytes"},
      {Bytes{}, "container too short: 0 bytes"},
      {bad_start, "invalid start code: 0x53454302 (expected 0x53454301 SEC)"},
      {header_bytes(200, 300, 0, 0), "data too short for header: 200 < 300"},
      {header_bytes(16, 0xFFFFFFFF, 0, 0), "data too short for header: 16 < 4294967295"},
      {header_bytes(16, 16, 0, 0), "data too short for u32 at offset 16"},
      {header_bytes(19, 16, 0, 0), "data too short for u32 at offset 16"},
      {header_bytes(20, 20, 0, 0), "data too short for byte at offset 20"},
      {header_bytes(22, 20, 0, 0), "data too short for u16 at offset 21"},
      {header_bytes(23, 20, 0, 0), "data too short for byte at offset 23"},
      {header_bytes(24, 20, 0, 0), "data too short for byte at offset 24"},
      {header_bytes(200, 20, 0, 0, 4), "unknown checksum algorithm: 0x04"},
      {header_bytes(200, 20, 0, 0, 0xFF), "unknown checksum algorithm: 0xFF"},
      // Lengths that overflow 32 bits when added are compared as they are.
      {header_bytes(200, 150, 0xFFFFFFFF, 0), "data too short for payload: 200 < 4294967445"},
      {header_bytes(200, 150, 10, 0xFFFFFFFF), "data too short for signature: 200 < 4294967455"},
      {header_bytes(200, 150, 40, 11), "data too short for signature: 200 < 201"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.data), c.error);
}

// The checksum begins at offset 25, and what follows moves with its length: a 4-byte word, then
// the 64-byte CID. For algorithm 0 with 32 bytes, the word is at 57 and the CID ends at 125.
// Algorithms 1 and 3 share the length 64.
TEST(ContainerParse, ChecksumLengthFollowsTheAlgorithm) {
  const struct {
    std::uint8_t algorithm;
    std::size_t c;
  } algorithms[] = {{0, 32}, {1, 64}, {2, 48}, {3, 64}};
  for (const auto& a : algorithms) {
    SCOPED_TRACE(static_cast<int>(a.algorithm));
    EXPECT_EQ(checksum_length(a.algorithm), a.c);
    const std::size_t word = 25 + a.c;
    // 93 is the sum of the 25 fixed bytes, the 4-byte word and the 64-byte CID.
    const std::size_t end = 93 + a.c;
    // One byte short of the whole checksum. The header length is given as 0, so the earlier rule
    // about it passes and the checksum rule is the one reached.
    EXPECT_EQ(parse_error(header_bytes(word - 1, 0, 0, 0, a.algorithm)),
              "data too short for payload checksum: " + std::to_string(word - 1) + " < " + std::to_string(word));
    // Three of the word's four bytes are there, which is still too few to read it.
    EXPECT_EQ(parse_error(header_bytes(word + 3, 0, 0, 0, a.algorithm)),
              "data too short for u32 at offset " + std::to_string(word));
    EXPECT_EQ(parse_error(header_bytes(end - 1, 0, 0, 0, a.algorithm)),
              "data too short for CID: " + std::to_string(end - 1) + " < " + std::to_string(end));

    // The smallest container that parses for this algorithm. The header takes up the whole data,
    // so payload and signature are empty, which is allowed.
    Bytes exact = header_bytes(end, static_cast<std::uint32_t>(end), 0, 0, a.algorithm);
    // Counting bytes make a shifted or shortened field visible at its ends: with 48 bytes the last
    // one must be 47. The CID counts from 0x80, so it cannot be confused with the checksum's first
    // bytes.
    for (std::size_t i = 0; i < a.c; ++i) exact[25 + i] = static_cast<std::uint8_t>(i);
    set_le32(exact, word, 0xCAFEF00D);
    for (std::size_t i = 0; i < 64; ++i) exact[word + 4 + i] = static_cast<std::uint8_t>(0x80 + i);
    const auto parsed = parse_container(exact);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->header.checksum.size(), a.c);
    EXPECT_EQ(parsed->header.checksum.back(), a.c - 1);
    EXPECT_EQ(parsed->header.word_after_checksum, 0xCAFEF00D);
    EXPECT_EQ(parsed->header.cid.front(), 0x80);
    EXPECT_EQ(parsed->header.cid.back(), 0x80 + 63);
    EXPECT_TRUE(parsed->payload.empty());
    EXPECT_TRUE(parsed->signature.empty());
  }
}

TEST(ContainerParse, BuiltContainerSplitsIntoItsParts) {
  auto signer = test::generate_rsa(2048);
  // The fixed seed gives the same payload bytes in every run.
  std::mt19937 rng(42);
  test::ContainerParts parts;
  parts.checksum_algorithm = 2;
  parts.gap_before_payload = 5;
  parts.encrypted_payload = test::random_bytes(rng, 96);
  Bytes data = test::build_container(signer.get(), parts);
  // Two more bytes than the lengths account for. They are no error and belong to neither payload
  // nor signature, but the `raw` copy checked at the end still contains them.
  data.insert(data.end(), {0xDE, 0xAD});  // after the signature: ignored

  const auto parsed = parse_container(data);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto& h = parsed->header;
  EXPECT_EQ(h.start_code, kContainerStartCode);
  EXPECT_EQ(h.word_at_4, 0x102U);
  // The five gap bytes count as part of the header: 93 + 48 + 5 = 146, and the payload starts
  // there.
  EXPECT_EQ(h.header_length, 93U + 48 + 5);
  EXPECT_EQ(h.payload_length, 96U);
  // An RSA signature is as long as the key's modulus, so 2048 bits give 256 bytes.
  EXPECT_EQ(h.signature_length, 256U);
  EXPECT_EQ(h.byte_at_20, 0x01);
  EXPECT_EQ(h.word_at_21, 0x0203);
  EXPECT_EQ(h.byte_at_23, 0x04);
  EXPECT_EQ(h.checksum_algorithm, 2);
  EXPECT_EQ(h.word_after_checksum, 0x05060708U);
  EXPECT_EQ(h.cid[0], 'C');
  EXPECT_EQ(parsed->payload, parts.encrypted_payload);
  EXPECT_EQ(parsed->signature.size(), 256U);
  EXPECT_EQ(parsed->raw, data);
}

// The payload is found from the header length alone, which is not checked against the end of the
// CID. With length 8 the payload is bytes 8 to 19 and the signature 20 to 23, both inside the
// header. The 130 bytes are still needed, because the header fields are read from their usual
// places up to offset 125.
TEST(ContainerParse, AShortHeaderLengthLetsThePayloadOverlapTheHeader) {
  Bytes data = header_bytes(130, 8, 12, 4);
  const auto parsed = parse_container(data);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->payload, Bytes(data.begin() + 8, data.begin() + 20));
  EXPECT_EQ(parsed->signature, Bytes(data.begin() + 20, data.begin() + 24));
}

// Builds the 20-byte payload header, the field list and a trailer. The three middle words hold
// their own offsets, 4, 8 and 12, so a swapped read is noticed. `fields_length` is passed
// separately from the list so that a case can declare a length that does not match.
Bytes payload_with(std::uint32_t fields_length, const Bytes& list, const Bytes& trailer = {}) {
  Bytes data(20, 0);
  set_be32(data, 0, kPayloadStartCode);
  set_be32(data, 4, 4);
  set_be32(data, 8, 8);
  set_be32(data, 12, 12);
  set_be32(data, 16, fields_length);
  data.insert(data.end(), list.begin(), list.end());
  data.insert(data.end(), trailer.begin(), trailer.end());
  return data;
}

// The declared length is added to the 20 header bytes without wrapping: 20 + 4294967295 gives
// 4294967315, not 19. In the last case the first field uses three of the seven bytes and the
// second declares 65535 with two bytes left after its length. Field numbers count from 0.
TEST(PayloadParse, LengthRules) {
  Bytes bad_start = payload_with(0, {});
  bad_start[3] = 0x02;
  const struct {
    Bytes data;
    std::string error;
  } cases[] = {
      {Bytes(19, 0), "payload too short: 19 bytes (min 20)"},
      {bad_start, "invalid payload start code: 0x50415902"},
      {payload_with(1, {}), "data too short for TLV: 20 < 21"},
      {payload_with(0xFFFFFFFF, {0, 1}), "data too short for TLV: 22 < 4294967315"},
      {payload_with(3, {0x00, 0x02, 0xAA}), "truncated TLV field 0: declared 2 bytes, only 1 available"},
      {payload_with(7, {0x00, 0x01, 0xAA, 0xFF, 0xFF, 0x01, 0x02}),
       "truncated TLV field 1: declared 65535 bytes, only 2 available"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_payload(c.data);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// A field is a two-byte big-endian length followed by its value, and a length of 0 is a real,
// empty field. Reading stops when fewer than two bytes remain, so a single byte left over makes no
// field and no error.
TEST(PayloadParse, FieldListShapes) {
  const struct {
    const char* name;
    std::uint32_t fields_length;
    Bytes list;
    std::vector<Bytes> values;
  } cases[] = {
      {"no fields", 0, {}, {}},
      {"one byte left over is ignored", 1, {0x07}, {}},
      {"three bytes, first length 1", 3, {0x00, 0x01, 0xAA}, {{0xAA}}},
      {"three bytes, first length 0, one left over", 3, {0x00, 0x00, 0xAA}, {{}}},
      {"empty field then a value", 5, {0x00, 0x00, 0x00, 0x01, 0x42}, {{}, {0x42}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailer starts right after the declared field list. An ignored byte at the end of the
    // list must not turn up in it.
    const Bytes trailer{0x54, 0x52};
    const auto parsed = parse_payload(payload_with(c.fields_length, c.list, trailer));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->start_code, kPayloadStartCode);
    EXPECT_EQ(parsed->word_at_4, 4U);
    EXPECT_EQ(parsed->word_at_8, 8U);
    EXPECT_EQ(parsed->word_at_12, 12U);
    EXPECT_EQ(parsed->fields_length, c.fields_length);
    EXPECT_EQ(parsed->trailer, trailer);
    ASSERT_EQ(parsed->fields.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(parsed->fields[i].position, i);
      EXPECT_EQ(Bytes(parsed->fields[i].value.view().begin(), parsed->fields[i].value.view().end()), c.values[i]);
    }
  }
}

// A field's kind comes from its place in the list alone, not from its content. Positions 0 to 12
// have names, and the three beyond them are unknown.
TEST(PayloadParse, PositionsGiveKindsAndLabels) {
  std::vector<Bytes> fields;
  for (std::size_t i = 0; i < 16; ++i) fields.push_back(Bytes{static_cast<std::uint8_t>(i)});
  const auto parsed = parse_payload(test::payload_bytes(fields));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const char* labels[] = {"UID",          "FESN",         "SPID", "Authenticated", "S-ENC",       "S-MAC",
                          "S-RMAC",       "Host Crypto",  "Fob Priv Key",  "Fob Pub Cert", "IRK",
                          "QTR-NFC-ICA",  "QTR-NFC-ROOT", "Unknown",       "Unknown",      "Unknown"};
  ASSERT_EQ(parsed->fields.size(), 16U);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(field_label(parsed->fields[i].kind), labels[i]) << i;
    EXPECT_EQ(parsed->fields[i].kind, kind_at(i));
  }
  // Each value is a single byte equal to its position, so reading 10 proves that the right field
  // was returned.
  EXPECT_EQ(first_field(parsed->fields, PayloadKind::Irk)->value[0], 10);
  // Several fields can have the same kind. Of the unknown ones at 13, 14 and 15, the first is
  // returned.
  EXPECT_EQ(first_field(parsed->fields, PayloadKind::Unknown)->position, 13U);
}

// The kind is looked at before the length: keys are hidden even when they are short enough to be
// shown. Other values appear in hex up to 48 bytes and from 49 on as a length only.
TEST(PayloadLog, KeysAreRedactedAndLongValuesShownByLength) {
  std::vector<PayloadField> fields;
  // Fields are made directly, without parsing, so positions can be skipped and lengths chosen
  // freely. The bytes run from a0 to af and then repeat, which makes the expected hex easy to
  // write down.
  auto add = [&](std::size_t position, std::size_t length) {
    Bytes value(length);
    for (std::size_t i = 0; i < length; ++i) value[i] = static_cast<std::uint8_t>(0xA0 + i % 16);
    fields.push_back({position, kind_at(position), SecretBytes(value)});
  };
  add(0, 16);   // UID: hex
  add(1, 48);   // FESN at the limit: still hex
  add(2, 49);   // SPID from 49 bytes: length only
  add(4, 16);   // S-ENC
  add(7, 8);    // Host Crypto
  add(8, 3);    // private key of any length
  add(9, 600);  // certificate
  add(10, 16);  // IRK: a key, never in hex
  add(13, 2);   // Unknown, short: hex
  // The first line gives the number of fields, 9, while the number in brackets is the position,
  // which is why it goes up to 13.
  const std::vector<std::string> expected{
      "ULVO payload: 9 fields",
      "  field[0] UID: a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
      "  field[1] FESN: " + std::string("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf") + "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" +
          "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
      "  field[2] SPID: 49 bytes",
      "  field[4] S-ENC: <redacted, 16 bytes>",
      "  field[7] Host Crypto: <redacted, 8 bytes>",
      "  field[8] Fob Priv Key: <card-ready, 3 bytes>",
      "  field[9] Fob Pub Cert: 600 bytes",
      "  field[10] IRK: <redacted, 16 bytes>",
      "  field[13] Unknown: a0a1",
  };
  EXPECT_EQ(payload_log_lines(fields), expected);

  test::LogCapture logs;
  log_payload(fields);
  // Comparing the full list also shows that nothing else is logged at this level.
  EXPECT_EQ(logs.messages(log::Level::Info), expected);
}

}  // namespace
}  // namespace vx::ulvo
