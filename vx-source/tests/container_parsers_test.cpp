/*
 * Pins the exact results and error texts of the four content checks, using byte strings built in
 * memory and no files. Most tests are tables of cases run through one loop, with the case text
 * printed on a failure. The sizes sit on the limits: 39 and 41 digits, 15 and 17 bytes, 34 and 35
 * bytes, and declared lengths just above or below the real ones.
 */
#include "vx/source/container_parsers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vx/base/hex.hpp"
#include "vx/base/base64.hpp"

namespace vx::source {
namespace {

// 16 + 16 + 8 = 40 digits, the exact length required.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef01234567";

// Gives bytes that rise by one from `first`, so a result shifted by even one place differs; values
// past 255 wrap to 0.
Bytes counting_bytes(std::size_t size, std::uint8_t first) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST(SpidHash, TakesTheTextAfterTheLastDash) {
  const struct {
    std::string name;
    std::string hash;
  } cases[] = {
      {std::string("1234567890-") + kHash, kHash},
      {kHash, kHash},                                    // no dash: the whole name
      {std::string("a-b--c-") + kHash, kHash},           // several dashes
      {"0042-0123456789ABCDEF0123456789abcdefFFFFFFFF",  // mixed case kept as written
       "0123456789ABCDEF0123456789abcdefFFFFFFFF"},
  };
  for (const auto& c : cases) {
    const auto hash = spid_hash_from_name(c.name);
    // Fatal, since the hash is dereferenced next.
    ASSERT_TRUE(hash.has_value()) << c.name << ": " << hash.error();
    EXPECT_EQ(*hash, c.hash);
  }
}

TEST(SpidHash, RejectsAnythingButFortyHexDigits) {
  // One digit short, so adding a single character brings it to 40 and leaves only that character
  // to be refused.
  const std::string h39 = std::string(kHash).substr(0, 39);
  const struct {
    std::string name;
    std::string shown;  // what the error quotes
  } cases[] = {
      {"1-" + h39, h39},
      {"1-" + std::string(kHash) + "8", std::string(kHash) + "8"},
      {"1-" + h39 + "g", h39 + "g"},
      {std::string(kHash) + "-", ""},         // nothing after the last dash
      {std::string(kHash) + "-" + h39, h39},  // a good hash before the last dash does not count
      {"1-" + h39.substr(0, 38) + "\xC3\xA9", h39.substr(0, 38) + "\xC3\xA9"},  // 40 bytes, not hex
      {"1- " + h39, " " + h39},
      {"", ""},
  };
  // The error quotes just the part after the last dash, so `shown` also proves where the name was
  // cut.
  for (const auto& c : cases) {
    const auto hash = spid_hash_from_name(c.name);
    ASSERT_FALSE(hash.has_value()) << c.name;
    EXPECT_EQ(hash.error(), "invalid SPID hash: expected 40 hex chars, got '" + c.shown + "'");
  }
}

TEST(Irk, DecodesTrimmedBase64OfSixteenBytes) {
  const Bytes irk = counting_bytes(16, 0xA0);
  const std::string encoded = base64_encode(irk);
  // C2 A0 is a no-break space and E2 80 A8 a line separator in UTF-8, so the trimming must cover
  // Unicode white space and not only ASCII.
  for (const std::string& text :
       {encoded, encoded + "\n", encoded + "\r\n", "  " + encoded + " \t\n\n", "\xC2\xA0" + encoded + "\xE2\x80\xA8"}) {
    const auto decoded = irk_from_text(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(hex::encode(decoded->view()), hex::encode(irk));
  }
}

TEST(Irk, RejectsOtherSizesAndBadBase64) {
  // Sixteen bytes encode to 24 characters, the last two being '='. Cutting at 22 strips the
  // padding, and a line end put in the middle makes 25, which trimming cannot mend.
  const std::string irk16 = base64_encode(counting_bytes(16, 1));
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {base64_encode(counting_bytes(15, 1)) + "\n", "IRK must be 16 bytes, got 15"},
      {base64_encode(counting_bytes(17, 1)) + "\n", "IRK must be 16 bytes, got 17"},
      {"", "IRK must be 16 bytes, got 0"},
      {"\n", "IRK must be 16 bytes, got 0"},
      {irk16.substr(0, 22), "base64 decode: invalid input length 22"},  // padding stripped
      {irk16.substr(0, 12) + "\n" + irk16.substr(12), "base64 decode: invalid input length 25"},
      {irk16.substr(0, 20) + "!" + irk16.substr(21), "base64 decode: invalid symbol '!' at offset 20"},
      {"  " + irk16.substr(0, 4) + "-" + irk16.substr(5), "base64 decode: invalid symbol '-' at offset 4"},
  };
  // Offsets in the texts count from the trimmed text: with two leading spaces the '-' is reported
  // at 4, not 6.
  for (const auto& c : cases) {
    const auto decoded = irk_from_text(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

// `size` filler bytes with 04 20 written at `pair_at` and the scalar after it.
Bytes with_pair_at(std::size_t size, std::size_t pair_at) {
  // Neither the filler 0x11 nor the scalar bytes 0x40 to 0x5F contain 04 or 20, so the planted
  // pair is the only one.
  Bytes der(size, 0x11);
  der[pair_at] = 0x04;
  der[pair_at + 1] = 0x20;
  for (std::size_t i = 0; i < 32 && pair_at + 2 + i < size; ++i)
    der[pair_at + 2 + i] = static_cast<std::uint8_t>(0x40 + i);
  return der;
}

TEST(EcScalar, ThePairMustStartAtLeastThirtyFiveBytesBeforeTheEnd) {
  const std::string scalar_hex = hex::encode(counting_bytes(32, 0x40));
  // At size 35 a pair at 0 is accepted, with 33 bytes behind it. A pair at 1 leaves exactly the 32
  // scalar bytes and is refused.
  for (const std::size_t size : {35u, 36u, 80u}) {
    const auto accepted = find_ec_scalar(with_pair_at(size, size - 35));
    ASSERT_TRUE(accepted.has_value()) << size;
    EXPECT_EQ(hex::encode(accepted->view()), scalar_hex);
    // One byte later the whole scalar still fits, but the scan has stopped.
    const auto rejected = find_ec_scalar(with_pair_at(size, size - 34));
    ASSERT_FALSE(rejected.has_value()) << size;
    EXPECT_EQ(rejected.error(), "could not find EC scalar (04 20) in private key DER");
  }
}

TEST(EcScalar, FindsTheFirstPair) {
  // The pair added at 3 comes before the one at 50 and must win, so the expected scalar is bytes 5
  // to 36, although they are filler.
  Bytes der = with_pair_at(100, 50);
  der[3] = 0x04;
  der[4] = 0x20;
  const auto scalar = find_ec_scalar(der);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(hex::encode(scalar->view()), hex::encode(ByteView(der).subspan(5, 32)));
}

TEST(EcScalar, RejectsShortFilesAndMissingPairs) {
  // The 34-byte case holds the pair and a whole scalar (2 + 32) and is still refused, being one
  // byte under the 35 required.
  const struct {
    const char* what;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"34 bytes starting with the pair", with_pair_at(34, 0)},
      {"no pair", Bytes(200, 0x04)},
      {"pair reversed",
       [] {
         Bytes b(100, 0x11);
         b[10] = 0x20;
         b[11] = 0x04;
         return b;
       }()},
      {"04 21 is another length",
       [] {
         Bytes b(100, 0x11);
         b[10] = 0x04;
         b[11] = 0x21;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    const auto scalar = find_ec_scalar(c.der);
    ASSERT_FALSE(scalar.has_value()) << c.what;
    EXPECT_EQ(scalar.error(), "could not find EC scalar (04 20) in private key DER") << c.what;
  }
}

// Pads the header with 0x55, or cuts it, to `total` bytes. The hex must be valid, as the decoded
// result is dereferenced without a check.
Bytes sequence(std::string_view header_hex, std::size_t total) {
  Bytes der = *hex::decode(header_hex);
  der.resize(total, 0x55);
  return der;
}

TEST(DerCheck, ComparesTheDeclaredLengthWithTheFile) {
  // An empty error text marks a case that must pass.
  const char* ok = "";
  // Worked sizes: 7f gives 127 + 2 = 129 (0x81), 81 c8 gives 200 + 3 = 203 (0xcb), and 82 01 00
  // gives 256 + 4 = 260. The cut-off headers pass for two reasons: a lone 30 and 30 81 count as
  // declaring their own size, while 30 82 with too few length bytes declares nothing.
  const struct {
    const char* what;
    Bytes der;
    std::string error;
  } cases[] = {
      {"empty", {}, "cert is empty"},
      {"not a SEQUENCE", sequence("31", 2), "cert does not start with DER SEQUENCE tag (0x30)"},
      {"SET tag", sequence("3103", 5), "cert does not start with DER SEQUENCE tag (0x30)"},
      {"lone tag byte", sequence("30", 1), ok},
      {"empty SEQUENCE", sequence("3000", 2), ok},
      {"short form exact", sequence("307f", 0x81), ok},
      {"short form truncated", sequence("307f", 2),
       "cert DER length mismatch: declared 129 bytes, actual 2 bytes (truncated?)"},
      {"short form trailing byte", sequence("3001", 4),
       "cert DER length mismatch: declared 3 bytes, actual 4 bytes (truncated?)"},
      {"81 with nothing after", sequence("3081", 2), ok},
      {"81 exact", sequence("3081c8", 0xcb), ok},
      {"81 truncated", sequence("3081c8", 100),
       "cert DER length mismatch: declared 203 bytes, actual 100 bytes (truncated?)"},
      {"82 exact", sequence("30820100", 260), ok},
      {"82 truncated", sequence("30820100", 200),
       "cert DER length mismatch: declared 260 bytes, actual 200 bytes (truncated?)"},
      {"82 too long", sequence("30820002", 7),
       "cert DER length mismatch: declared 6 bytes, actual 7 bytes (truncated?)"},
      {"82 with one length byte", sequence("308201", 3), ok},
      {"82 with no length byte", sequence("3082", 2), ok},
      {"indefinite length", sequence("3080", 50), ok},
      {"three length bytes", sequence("3083010000", 9), ok},
      {"reserved ff", sequence("30ff", 3), ok},
  };
  for (const auto& c : cases) {
    const auto checked = check_der_length("cert", c.der);
    // Passing and failing cases share the table, so the branch picks which half of the result may
    // be read.
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_EQ(checked.error(), c.error) << c.what;
    }
  }
}

TEST(DerCheck, PutsTheLabelInFront) {
  // The braces make an empty view, which must be refused before its first byte is looked at.
  EXPECT_EQ(check_der_length("device cert", {}).error(), "device cert is empty");
  EXPECT_EQ(check_der_length("ICA cert", sequence("30820100", 200)).error(),
            "ICA cert DER length mismatch: declared 260 bytes, actual 200 bytes (truncated?)");
}

}  // namespace
}  // namespace vx::source
