#include "vx/base/secret_bytes.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace vx {
namespace {

constexpr bool kPlainHeap = !kSecretsOnOwnPages;

std::size_t whole_pages(std::size_t size) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void* allocate_secret(std::size_t size) {
  if constexpr (kPlainHeap) return ::operator new(size);
  const std::size_t length = whole_pages(size);
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  (void)madvise(memory, length, MADV_DONTDUMP);
  (void)mlock(memory, length);  // beyond RLIMIT_MEMLOCK the pages stay swappable
  return memory;
}

void deallocate_secret(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  if constexpr (kPlainHeap) {
    OPENSSL_cleanse(memory, size);
    ::operator delete(memory);
    return;
  }
  const std::size_t length = whole_pages(size);
  OPENSSL_cleanse(memory, length);
  (void)munlock(memory, length);
  munmap(memory, length);
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(Bytes& bytes) {
  // The whole capacity, not just the size: earlier contents may sit past the end.
  if (bytes.capacity() != 0) {
    const std::size_t size = bytes.size();
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.resize(size);
  }
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}

SecretBytes::SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes SecretBytes::take(Bytes& source) {
  SecretBytes out(ByteView(source.data(), source.size()));
  wipe(source);
  source.clear();
  return out;
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  wipe(span());
  // The storage goes back to the allocator, which wipes all of it.
  decltype(bytes_)().swap(bytes_);
}

}  // namespace vx
