// A growable ring of bytes: the receive buffer of one stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/bytes.h"

namespace p2p {

class RingBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Contiguous free space after the data, at most want bytes (fewer where the
  // ring wraps), growing the ring so that want bytes fit in total. The space
  // stays valid for commit() while data is read from the front meanwhile.
  base::MutBytesView prepare(size_t want) {
    if (size_ == 0) head_ = 0;  // the most room in one piece
    if (cap_ - size_ < want) grow(size_ + want);
    size_t tail = (head_ + size_) & (cap_ - 1);
    size_t run = tail >= head_ ? cap_ - tail : head_ - tail;
    return {data_.get() + tail, std::min({run, cap_ - size_, want})};
  }
  void commit(size_t n) { size_ += n; }

  void append(base::BytesView b) {
    while (!b.empty()) {
      auto room = prepare(b.size());
      std::memcpy(room.data(), b.data(), room.size());
      commit(room.size());
      b = b.subspan(room.size());
    }
  }

  size_t read(base::MutBytesView out) {
    size_t n = std::min(out.size(), size_);
    size_t first = std::min(n, cap_ - head_);
    std::memcpy(out.data(), data_.get() + head_, first);
    std::memcpy(out.data() + first, data_.get(), n - first);
    size_ -= n;
    head_ = (head_ + n) & (cap_ - 1);
    return n;
  }

  // Drops the data; with release, also the memory.
  void clear(bool release) {
    head_ = size_ = 0;
    if (release) {
      data_.reset();
      cap_ = 0;
    }
  }

 private:
  void grow(size_t need) {
    size_t c = std::max<size_t>(cap_, 16 * 1024);
    while (c < need) c *= 2;
    std::unique_ptr<uint8_t[]> d(new uint8_t[c]);
    size_t first = std::min(size_, cap_ - head_);
    if (size_) {
      std::memcpy(d.get(), data_.get() + head_, first);
      std::memcpy(d.get() + first, data_.get(), size_ - first);
    }
    data_ = std::move(d);
    cap_ = c;
    head_ = 0;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;  // 0 or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace p2p
