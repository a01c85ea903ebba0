// The bridge's receive queue of one device: bytes the instrument sent that
// the host has not read yet. Past its capacity further bytes are dropped and
// the overrun flag stays set until the queue is flushed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {

class ByteQueue {
public:
    static constexpr size_t kCapacity = 65536;

    size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }
    bool overrun() const { return overrun_; }

    // Returns how many bytes were kept.
    size_t push(const uint8_t* bytes, size_t count) {
        const size_t room = kCapacity - std::min(kCapacity, size());
        const size_t kept = std::min(room, count);
        if (kept < count) overrun_ = true;
        if (kept == 0) return 0;
        compact();
        data_.insert(data_.end(), bytes, bytes + kept);
        return kept;
    }
    size_t push(const std::vector<uint8_t>& bytes) { return push(bytes.data(), bytes.size()); }

    size_t pop(uint8_t* out, size_t count) {
        const size_t n = std::min(count, size());
        if (n > 0) std::memcpy(out, data_.data() + head_, n);
        head_ += n;
        if (head_ == data_.size()) {
            data_.clear();
            head_ = 0;
        }
        return n;
    }

    void clear() {
        data_.clear();
        head_ = 0;
        overrun_ = false;
    }

private:
    void compact() {
        if (head_ > 0 && head_ >= data_.size() / 2) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    std::vector<uint8_t> data_;
    size_t head_ = 0;
    bool overrun_ = false;
};

}  // namespace sim
