/*
 * Tests how a PKCS#11 URI becomes a Pkcs11Uri, is refused with an exact message, is compared with
 * another and is written back. The key parser insists on an object or an id, while the token
 * parser refuses both, and the two turn down a PIN with the same text. Messages are compared
 * whole, so a change of wording in the parser has to be made here too.
 */
#include "vx/scp03/pkcs11_uri.hpp"

#include <gtest/gtest.h>

#include "vx/base/hex.hpp"

namespace vx::scp03 {
namespace {

TEST(Pkcs11Uri, ReadsTheAttributesOfAKey) {
  // The scheme is matched without regard to case, and values are percent-decoded after the split,
  // so %20 becomes a space and %01%A0 the two id bytes 01 a0.
  const auto uri = parse_pkcs11_uri(
      "PKCS11:token=vx%20line;manufacturer=SoftHSM%20project;model=SoftHSM%20v2;serial=9f3a;slot-id=7;"
      "object=a73c-enc;id=%01%A0;type=secret-key?module-path=/usr/lib/softhsm/libsofthsm2.so");
  ASSERT_TRUE(uri.has_value()) << uri.error();
  EXPECT_EQ(uri->token, "vx line");
  EXPECT_EQ(uri->manufacturer, "SoftHSM project");
  EXPECT_EQ(uri->model, "SoftHSM v2");
  EXPECT_EQ(uri->serial, "9f3a");
  EXPECT_EQ(uri->slot_id, 7u);
  EXPECT_EQ(uri->object, "a73c-enc");
  EXPECT_EQ(hex::encode(uri->id.value_or(Bytes{})), "01a0");
  EXPECT_EQ(uri->module_path, "/usr/lib/softhsm/libsofthsm2.so");
  // The object wins as the key's name even though an id is given as well.
  EXPECT_EQ(uri->key_name(), "a73c-enc");
  EXPECT_EQ(uri->token_name(), "vx line");

  // With no object the name falls back to the id in hex. The %00 shows that an id is bytes and not
  // text: a zero neither ends it nor is dropped.
  const auto by_id = parse_pkcs11_uri("pkcs11:id=%7f%00");
  ASSERT_TRUE(by_id.has_value()) << by_id.error();
  EXPECT_EQ(by_id->key_name(), "id 7f00");
  EXPECT_EQ(by_id->token_name(), "any token");
  EXPECT_FALSE(by_id->module_path.has_value());
}

TEST(Pkcs11Uri, RefusesWhatItWouldNotActOn) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Unknown and misspelt attributes are errors and are not skipped, so `labell` cannot silently
  // widen what a reference matches.
  const Case cases[] = {
      {"file:token=a;object=b", "not a PKCS#11 URI"},
      {"pkcs11:token=a", "no object or id: the URI names no key"},
      {"pkcs11:object=a;object=b", "attribute `object` given twice"},
      {"pkcs11:object=a%2", "bad percent-encoding in `object`"},
      {"pkcs11:object=a%zz", "bad percent-encoding in `object`"},
      {"pkcs11:object=a;labell=b", "attribute `labell` is not supported"},
      {"pkcs11:object=a;library-version=1", "attribute `library-version` is not supported"},
      {"pkcs11:object=a;type=private", "type must be secret-key"},
      {"pkcs11:object=a;slot-id=x1", "slot-id must be a number"},
      {"pkcs11:object=a;slot-id=", "slot-id must be a number"},
      {"pkcs11:object=a?pin-value=1234", "a PIN is never read from a key reference"},
      {"pkcs11:object=a?pin-source=file:/etc/pin", "a PIN is never read from a key reference"},
      {"pkcs11:object=a?module-name=softhsm2", "attribute `module-name` is not supported"},
      {"pkcs11:object=a?module-path=libsofthsm2.so", "module-path must be an absolute file name"},
      {"pkcs11:object=a?module-path=/usr/lib/", "module-path must be an absolute file name"},
      {"pkcs11:object=a;;token=b", "`` is not an attribute"},
      {"pkcs11:object", "`object` is not an attribute"},
  };
  for (const Case& c : cases) {
    const auto uri = parse_pkcs11_uri(c.text);
    // Must be an ASSERT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(uri.has_value()) << c.text;
    EXPECT_EQ(uri.error(), c.error) << c.text;
  }
}

TEST(Pkcs11Uri, KeysAreInOneTokenWhenEveryTokenAttributeAgrees) {
  const auto enc = parse_pkcs11_uri("pkcs11:token=vx-line;object=enc");
  const auto mac = parse_pkcs11_uri("pkcs11:object=mac;token=vx-line");
  const auto other = parse_pkcs11_uri("pkcs11:token=vx-line;serial=01;object=dek");
  ASSERT_TRUE(enc && mac && other);
  EXPECT_TRUE(enc->same_token(*mac));
  // An attribute that one URI gives and the other leaves out counts as a difference, not as a
  // wildcard: here only `other` has a serial. The order of attributes in the text does not matter,
  // nor does the object.
  EXPECT_FALSE(enc->same_token(*other));
  EXPECT_TRUE(is_pkcs11_uri("Pkcs11:object=a"));
  EXPECT_FALSE(is_pkcs11_uri("404142434445464748494a4b4c4d4e4f"));
}

// A token URI names where keys are written, never a key; written back, it names the same token.
TEST(Pkcs11Uri, ATokenUriNamesTheTokenAlone) {
  const auto uri = parse_pkcs11_token_uri("pkcs11:token=vx%20line;serial=9f3a?module-path=/usr/lib/softhsm/libsofthsm2.so");
  ASSERT_TRUE(uri.has_value()) << uri.error();
  EXPECT_EQ(uri->token, "vx line");
  EXPECT_EQ(uri->module_path, "/usr/lib/softhsm/libsofthsm2.so");
  // The module path is not written back, yet the reparsed URI still counts as the same token
  // below, so same_token does not look at the path.
  EXPECT_EQ(uri->token_uri(), "pkcs11:token=vx%20line;serial=9f3a");
  const auto again = parse_pkcs11_token_uri(uri->token_uri());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->same_token(*uri));
  Pkcs11Uri odd;
  // The value holds the characters that have a meaning in the URI. Without escaping, the text
  // would split at the semicolon and the token would read back as `a`.
  odd.token = "a;b=c%d";
  odd.slot_id = 3;
  EXPECT_EQ(odd.token_uri(), "pkcs11:token=a%3Bb%3Dc%25d;slot-id=3");
  EXPECT_EQ(parse_pkcs11_token_uri(odd.token_uri()).value_or(Pkcs11Uri{}).token, "a;b=c%d");

  // Even a type on its own, with no object or id, is taken as naming a key.
  for (const char* names_a_key : {"pkcs11:token=a;object=b", "pkcs11:token=a;id=%01", "pkcs11:token=a;type=secret-key"}) {
    const auto refused = parse_pkcs11_token_uri(names_a_key);
    ASSERT_FALSE(refused.has_value()) << names_a_key;
    EXPECT_EQ(refused.error(), "the URI names a key: a token URI names the token alone") << names_a_key;
  }
  const auto pin = parse_pkcs11_token_uri("pkcs11:token=a?pin-value=1234");
  ASSERT_FALSE(pin.has_value());
  EXPECT_EQ(pin.error(), "a PIN is never read from a key reference");
}

}  // namespace
}  // namespace vx::scp03
