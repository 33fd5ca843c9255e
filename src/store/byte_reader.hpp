#pragma once
// Reads the parts of a stored binary value (a row image, a pack of audit entries) from its
// start; every read checks that the bytes are there and says false when they are not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::store {

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }
  std::size_t at() const { return at_; }  // the bytes read so far
  bool byte(unsigned char& out) {
    if (at_ >= bytes_.size()) return false;
    out = static_cast<unsigned char>(bytes_[at_++]);
    return true;
  }
  // Eight bytes, little-endian.
  bool u64(std::uint64_t& out) {
    if (bytes_.size() - at_ < 8) return false;
    out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
    at_ += 8;
    return true;
  }
  // Seven bits a byte, low first; the high bit says another follows.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      unsigned char b = 0;
      if (!byte(b)) return false;
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  // The next `n` bytes as text.
  bool text(std::uint64_t n, std::string& out) {
    if (bytes_.size() - at_ < n) return false;
    out.assign(bytes_.substr(at_, n));
    at_ += n;
    return true;
  }
  // The next `n` bytes, viewed in place.
  bool view(std::uint64_t n, std::string_view& out) {
    if (bytes_.size() - at_ < n) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  // A varint length, then that many bytes, viewed in place.
  bool bytes(std::string_view& out) {
    std::uint64_t n = 0;
    if (!varint(n) || bytes_.size() - at_ < n) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace vantrel::store
