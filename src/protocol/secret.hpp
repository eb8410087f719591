// Containers for secret material: every buffer they release is overwritten
// with zeros first, including the old buffers a vector or string leaves
// behind when it grows.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crossprobe {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Secret bytes (seeds, secrets, nonces, frames, keys). No stream or debug form.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  SecretBytes(const std::uint8_t* data, std::size_t n) : bytes_(data, data + n) {}
  explicit SecretBytes(std::span<const std::uint8_t> s) : bytes_(s.begin(), s.end()) {}
  static SecretBytes from_text(std::string_view s) {
    return SecretBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void resize(std::size_t n) { bytes_.resize(n); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void clear() {
    sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  void append(const std::uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  void append(std::string_view s) {
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void push_back(std::uint8_t b) { bytes_.push_back(b); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t> span() const { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> span() { return {bytes_.data(), bytes_.size()}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

  // Equality of secrets in constant time (for equal lengths).
  bool equals(std::span<const std::uint8_t> other) const;

  ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      clear();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept = default;
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      sodium_memzero(bytes_.data(), bytes_.size());
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

inline bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != bytes_.size()) return false;
  if (bytes_.empty()) return true;
  return sodium_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0;
}

// Text that may hold a secret (a JSON string of a frame). The short-string
// buffer inside the object is wiped too.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : s_(s) {}
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const { return s_; }
  const char* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  WipingString& str() { return s_; }
  const WipingString& str() const { return s_; }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  // The whole capacity, so that a short text left in the object's own
  // buffer after a move is wiped too.
  void wipe() noexcept {
    sodium_memzero(s_.data(), s_.capacity());
    s_.clear();
  }
  WipingString s_;
};

}  // namespace crossprobe
