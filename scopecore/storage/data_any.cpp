/*
 * A growable in-memory element store: elements sit packed in one block, and `count_` of its
 * `capacity_` slots are in use. Write, Insert and Delete change the store, and every growth goes
 * through OpenGap. OpenGap shifts elements within the block while they fit, or else moves them
 * into a larger block. The block it gives up is kept as a spare for the next growth. When
 * allocation fails, -1 is answered and the store is left unchanged.
 */
#include "scopecore/storage/data_any.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace scopecore::storage {

namespace {

// Largest element count whose bytes (plus a reserve of the same size) still
// fit a size_t, so that no size computation below can overflow.
int64_t maxElements(int dataSize) {
    // For a data size of 8 this comes to about 2.9e17 elements.
    return static_cast<int64_t>(std::numeric_limits<int64_t>::max() / 4 / dataSize);
}

}  // namespace

DataAny::DataAny(int dataSize, int64_t growthReserve)
    : dataSize_(dataSize), reserve_(std::max<int64_t>(growthReserve, 0)) {
    // The broken() check avoids dividing by a zero or negative size.
    if (!broken()) reserve_ = std::min(reserve_, maxElements(dataSize_));
}

int64_t DataAny::Clear() {
    if (broken()) return -1;
    count_ = 0;
    return 0;
}

int64_t DataAny::GetLength() const {
    return broken() ? -1 : count_;
}

bool DataAny::OpenGap(int64_t at, int64_t added) {
    const size_t size = static_cast<size_t>(dataSize_);
    // Compared by subtraction so that `count_ + added` cannot overflow.
    if (added > maxElements(dataSize_) - count_) return false;
    const int64_t needed = count_ + added;
    if (needed <= capacity_) {
        uint8_t* base = buffer_.get();
        // The regions overlap, so memmove is needed here.
        std::memmove(base + (at + added) * size, base + at * size, (count_ - at) * size);
        std::memset(base + at * size, 0, added * size);
        return true;
    }
    // A new block: old elements before the gap, the zeroed new ones, then
    // the old elements after it. The old block is kept for the next growth.
    const int64_t grown = std::min(needed + reserve_, maxElements(dataSize_));
    std::unique_ptr<uint8_t[]> block;
    int64_t blockCapacity;
    if (spare_ && spareCapacity_ >= grown) {
        block = std::move(spare_);
        blockCapacity = spareCapacity_;
    } else {
        // nothrow lets a failed allocation return false before any member has changed.
        block.reset(new (std::nothrow) uint8_t[grown * size]);
        if (!block) return false;
        blockCapacity = grown;
    }
    // When the store is empty `buffer_` may be null, so the copies are skipped.
    if (count_ > 0) {
        std::memcpy(block.get(), buffer_.get(), at * size);
        std::memcpy(block.get() + (at + added) * size, buffer_.get() + at * size,
                    (count_ - at) * size);
    }
    std::memset(block.get() + at * size, 0, added * size);
    // Replacing the spare frees the previous spare, unless it was just taken as the new block.
    spare_ = std::move(buffer_);
    spareCapacity_ = capacity_;
    buffer_ = std::move(block);
    capacity_ = blockCapacity;
    return true;
}

int64_t DataAny::Read(void* buffer, int64_t from, int64_t count) {
    if (broken() || !buffer || from < 0 || count < 0) return -1;
    if (from >= count_) return 0;
    const int64_t n = std::min(count, count_ - from);
    std::memcpy(buffer, buffer_.get() + from * dataSize_, static_cast<size_t>(n * dataSize_));
    return n;
}

int64_t DataAny::Write(const void* buffer, int64_t from, int64_t count) {
    if (broken() || !buffer || from < 0 || count < 0 || from > count_) return -1;
    if (count == 0) return 0;
    if (count > maxElements(dataSize_) - from) return -1;
    const int64_t end = from + count;
    // For example, with count 3, Write(from 2, count 4) opens 3 zeroed slots at 3, sets count to 6
    // and copies over indexes 2 to 5.
    if (end > count_) {
        if (!OpenGap(count_, end - count_)) return -1;
        count_ = end;
    }
    std::memcpy(buffer_.get() + from * dataSize_, buffer, static_cast<size_t>(count * dataSize_));
    return count;
}

int64_t DataAny::Insert(const void* buffer, int64_t at, int64_t count) {
    if (broken() || at < 0 || count < 0 || at > count_) return -1;
    if (count == 0) return 0;
    if (!OpenGap(at, count)) return -1;
    count_ += count;
    if (buffer)
        std::memcpy(buffer_.get() + at * dataSize_, buffer, static_cast<size_t>(count * dataSize_));
    return count;
}

int64_t DataAny::Delete(int64_t at, int64_t count) {
    if (broken() || at < 0 || count < 0) return -1;
    if (at >= count_) return 0;
    const int64_t n = std::min(count, count_ - at);
    uint8_t* base = buffer_.get();
    // Capacity never shrinks here; only the count drops.
    std::memmove(base + at * dataSize_, base + (at + n) * dataSize_,
                 static_cast<size_t>((count_ - at - n) * dataSize_));
    count_ -= n;
    return n;
}

}  // namespace scopecore::storage
