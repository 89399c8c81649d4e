/*
 * Reads the modulus and exponent of an RSA public key out of a DER SubjectPublicKeyInfo. A small
 * reader takes one tagged element at a time and hands back its content and what follows it, so
 * going into a structure means reading `content` and moving on to a sibling means reading `rest`.
 * These are views of the caller's buffer; only the returned key holds its own bytes.
 */
#include "vx/ulvo/spki.hpp"

#include <cstdint>

namespace vx::ulvo {
namespace {

struct Element {
  ByteView content;
  ByteView rest;  // what follows the element within its parent
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  // One element with tag `tag`; `tag_error` when the next byte is missing or another tag.
  // `bounds_error` replaces the truncation text for content running past the data.
  std::expected<Element, std::string> element(std::uint8_t tag, const char* tag_error,
                                              const char* bounds_error = nullptr) const {
    if (data_.empty() || data_[0] != tag) return std::unexpected(std::string(tag_error));
    std::size_t pos = 1;
    if (pos >= data_.size()) return std::unexpected(std::string("unexpected end of ASN.1"));
    const std::uint8_t first = data_[pos++];
    std::uint64_t length = first;
    bool too_long = false;
    if (first & 0x80) {
      // Long form: the low seven bits give the number of length bytes, so 82 01 22 means two bytes
      // and a length of 0x0122 = 290.
      const std::size_t count = first & 0x7F;
      if (count > data_.size() - pos) return std::unexpected(std::string("ASN.1 length truncated"));
      length = 0;
      for (std::size_t i = 0; i < count; ++i) {
        // Past the data already: more bytes only make it larger, and shifting could wrap.
        if (length > data_.size()) too_long = true;
        if (!too_long) length = length << 8 | data_[pos];
        ++pos;
      }
    }
    // Written as a subtraction because pos never exceeds the data size here, whereas pos + length
    // could wrap.
    if (too_long || length > data_.size() - pos) {
      return std::unexpected(std::string(bounds_error != nullptr ? bounds_error : "ASN.1 length truncated"));
    }
    return Element{data_.subspan(pos, static_cast<std::size_t>(length)),
                   data_.subspan(pos + static_cast<std::size_t>(length))};
  }

 private:
  ByteView data_;
};

// DER puts a 00 before a positive integer whose top bit is set, so a 2048-bit modulus has 257
// content bytes and leaves here with 256. An all-zero integer becomes empty, which
// verify_rsa_digest reports as a zero modulus.
Bytes without_leading_zeros(ByteView integer) {
  std::size_t start = 0;
  while (start < integer.size() && integer[start] == 0) ++start;
  return Bytes(integer.begin() + static_cast<std::ptrdiff_t>(start), integer.end());
}

}  // namespace

std::expected<RsaPublicKey, std::string> read_rsa_spki(ByteView der) {
  const auto outer = Reader(der).element(0x30, "expected SEQUENCE tag");
  if (!outer) return std::unexpected(outer.error());
  const auto algorithm = Reader(outer->content).element(0x30, "expected AlgorithmIdentifier SEQUENCE");
  if (!algorithm) return std::unexpected(algorithm.error());
  const auto bits =
      Reader(algorithm->rest).element(0x03, "expected BIT STRING tag", "ASN.1 BIT STRING length out of bounds");
  if (!bits) return std::unexpected(bits.error());
  // The first content byte of a BIT STRING counts its unused bits; the key's SEQUENCE starts right
  // after it, hence subspan(1) below.
  if (bits->content.empty()) return std::unexpected(std::string("ASN.1 BIT STRING length out of bounds"));
  if (bits->content[0] != 0) return std::unexpected(std::string("expected zero unused bits"));
  const auto inner = Reader(bits->content.subspan(1)).element(0x30, "expected inner SEQUENCE");
  if (!inner) return std::unexpected(inner.error());
  const auto n = Reader(inner->content).element(0x02, "expected INTEGER (n)");
  if (!n) return std::unexpected(n.error());
  const auto e = Reader(n->rest).element(0x02, "expected INTEGER (e)");
  if (!e) return std::unexpected(e.error());
  return RsaPublicKey{without_leading_zeros(n->content), Bytes(e->content.begin(), e->content.end())};
}

}  // namespace vx::ulvo
