// DataAny: a growable block of elements in memory (firmware images and other
// small stores that need Insert and Delete).
#pragma once

#include <cstdint>
#include <memory>

#include "scopecore/storage/adata.h"

namespace scopecore::storage {

class DataAny final : public AData {
public:
    // `growthReserve` extra elements are allocated on each growth so that a
    // run of small appends does not reallocate every time. An element size of
    // 0 (or less) makes a broken store: every operation then answers -1.
    DataAny(int dataSize, int64_t growthReserve);
    ~DataAny() override = default;
    DataAny(const DataAny&) = delete;
    DataAny& operator=(const DataAny&) = delete;

    int GetType() const override { return kMemoryDataType; }
    int GetDataSize() const override { return dataSize_; }
    int64_t Clear() override;
    int64_t GetLength() const override;

    // Bad arguments (negative, `from` past the count, a null buffer) answer -1;
    // -1 too when memory runs out, with nothing changed.
    // Read: min(count, length - from) elements; 0 when `from` >= length.
    int64_t Read(void* buffer, int64_t from, int64_t count) override;
    // `from` may be at most the length: a memory store has no gaps.
    int64_t Write(const void* buffer, int64_t from, int64_t count) override;
    // Opens a gap of `count` elements at `at` and copies `buffer` into it; a
    // null `buffer` leaves the gap zero-filled.
    int64_t Insert(const void* buffer, int64_t at, int64_t count) override;
    // Removes min(count, length - at) elements; 0 when `at` >= length.
    int64_t Delete(int64_t at, int64_t count) override;

    // Elements allocated (count + free room).
    int64_t GetAllocated() const { return capacity_; }
    // The elements in place, valid until the next change; null when empty.
    const uint8_t* GetBuffer() const { return count_ > 0 ? buffer_.get() : nullptr; }

private:
    bool broken() const { return dataSize_ <= 0; }
    // Makes room for `added` new elements at `at` (the elements from `at` on
    // move up; the new ones are zero); false when it cannot.
    bool OpenGap(int64_t at, int64_t added);

    int dataSize_;
    int64_t reserve_;
    std::unique_ptr<uint8_t[]> buffer_;
    int64_t capacity_ = 0;  // elements
    int64_t count_ = 0;
    // The block given up by the last growth, reused by the next one when large enough.
    std::unique_ptr<uint8_t[]> spare_;
    int64_t spareCapacity_ = 0;
};

}  // namespace scopecore::storage
