// A byte array that grows in place: an anonymous mapping that mremap
// extends, moving pages rather than copying them, so that growing never
// holds an old and a new array at once. Only the bytes written are
// resident; what is mapped beyond them costs address space alone. A small
// array (a short list's) lies on the heap, and needs no mapping of its own
// to be made and unmade; it is copied once into one when it outgrows that.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace portdex {

class mapped_buffer {
 public:
  mapped_buffer() = default;
  mapped_buffer(const mapped_buffer &) = delete;
  mapped_buffer &operator=(const mapped_buffer &) = delete;
  ~mapped_buffer() { release(); }

  unsigned char *data() const { return data_; }
  std::size_t size() const { return size_; }

  // Room for n more bytes, at what was the end; null with errno ENOMEM.
  // Earlier bytes may move: addresses into the buffer last until then.
  unsigned char *extend(std::size_t n) {
    if (n > capacity_ - size_ && !grow(n)) return nullptr;
    unsigned char *at = data_ + size_;
    size_ += n;
    return at;
  }

  // Gives back the last n bytes extended.
  void shrink(std::size_t n) { size_ -= n; }

  void release() {
    if (capacity_ > kOnHeap)
      ::munmap(data_, capacity_);
    else
      std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  // The first size is a heap block (below malloc's threshold for a mapping
  // of its own, and faulted in only where written, as a mapping is);
  // larger ones are mappings.
  static constexpr std::size_t kFirst = std::size_t{64} << 10;
  static constexpr std::size_t kOnHeap = kFirst;

  bool grow(std::size_t n) {
    std::size_t want = capacity_ == 0 ? kFirst : capacity_;
    while (want - size_ < n) {
      if (want > ~std::size_t{0} / 2) {
        errno = ENOMEM;
        return false;
      }
      want *= 2;
    }
    void *p;
    if (want <= kOnHeap) {
      p = std::realloc(data_, want);
      if (p == nullptr) p = MAP_FAILED;
    } else if (capacity_ <= kOnHeap) {
      p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        if (size_ != 0) std::memcpy(p, data_, size_);
        std::free(data_);
      }
    } else {
      p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) {
      errno = ENOMEM;
      return false;
    }
    data_ = static_cast<unsigned char *>(p);
    capacity_ = want;
    return true;
  }

  unsigned char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace portdex
