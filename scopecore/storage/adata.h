// AData: the one abstraction every bulk store of ScopeCore goes through, a
// sequence of fixed-size elements addressed by element index.
//
// Three stores implement it: DataAny (a growable block in memory), DataFile
// (a ring of elements in a private temporary file) and, with the compound
// files, DataStream (a ring in a stream of such a file). Code that consumes
// samples or marks holds an AData and must not care which of them it has: in
// particular it reads from GetFirstIndex() to GetLastIndex(), never from 0,
// because a ring forgets its oldest elements while indexes keep growing.
#pragma once

#include <cstdint>

namespace scopecore::storage {

// Answers of AData::GetType().
inline constexpr int kRingDataType = 0;    // DataFile, DataStream
inline constexpr int kMemoryDataType = 2;  // DataAny

class AData {
public:
    virtual ~AData() = default;

    // kRingDataType or kMemoryDataType.
    virtual int GetType() const = 0;
    // Bytes per element.
    virtual int GetDataSize() const = 0;
    // Forgets every element; 0 on success, -1 on failure.
    virtual int64_t Clear() = 0;
    // Element count: the highest index ever written + 1 (a DataAny with
    // element size 0 answers -1).
    virtual int64_t GetLength() const = 0;

    // Copies up to `count` elements starting at index `from` into `buffer` and
    // answers how many were copied. Elements a ring no longer holds (below
    // GetFirstIndex()) are never answered.
    virtual int64_t Read(void* buffer, int64_t from, int64_t count) = 0;
    // Stores `count` elements at index `from` and answers how many were
    // stored; a short answer means the rest was not stored (and is logged).
    virtual int64_t Write(const void* buffer, int64_t from, int64_t count) = 0;
    // Memory stores only; rings answer -1.
    virtual int64_t Insert(const void* buffer, int64_t at, int64_t count) = 0;
    virtual int64_t Delete(int64_t at, int64_t count) = 0;

    // First index whose element is still held: 0 for memory, and
    // max(0, length - capacity) for a ring.
    virtual int64_t GetFirstIndex() const { return 0; }
    // Last index written (GetLength() - 1; -1 when empty).
    int64_t GetLastIndex() const { return GetLength() - 1; }
};

}  // namespace scopecore::storage
