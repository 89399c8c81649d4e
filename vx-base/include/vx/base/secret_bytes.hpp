// Key material: a move-only byte string that overwrites itself with zeros when destroyed,
// reassigned or moved from. It has no formatter and no stream operator on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vx/base/bytes.hpp"

namespace vx {

// Memory for key material: pages of its own, left out of core dumps (MADV_DONTDUMP) and locked
// in RAM (mlock) where the system allows it, wiped before it is given back. Under
// AddressSanitizer it is ordinary heap memory, so that the sanitizer still sees every access.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSecretsOnOwnPages = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSecretsOnOwnPages = false;
#else
inline constexpr bool kSecretsOnOwnPages = true;
#endif
#else
inline constexpr bool kSecretsOnOwnPages = true;
#endif
void* allocate_secret(std::size_t size);
void deallocate_secret(void* memory, std::size_t size) noexcept;

template <class T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() = default;
  template <class U>
  explicit SecretAllocator(const SecretAllocator<U>& /*other*/) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(allocate_secret(n * sizeof(T))); }
  void deallocate(T* memory, std::size_t n) noexcept { deallocate_secret(memory, n * sizeof(T)); }
  template <class U>
  bool operator==(const SecretAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView bytes);
  // Takes the bytes and wipes the source vector.
  static SecretBytes take(Bytes& source);
  ~SecretBytes();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  // An explicit copy, so every duplicate of key material is visible in the code.
  [[nodiscard]] SecretBytes clone() const { return SecretBytes(view()); }

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  [[nodiscard]] std::span<std::uint8_t> span() { return {bytes_.data(), bytes_.size()}; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  // Wipes and empties.
  void clear();

 private:
  std::vector<std::uint8_t, SecretAllocator<std::uint8_t>> bytes_;
};

// Overwrites any buffer with zeros in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> bytes);
void wipe(Bytes& bytes);

}  // namespace vx
