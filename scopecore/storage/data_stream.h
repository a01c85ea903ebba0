// DataStream: a ring of fixed-size elements in a stream of a compound file,
// the store of recorded channels ("DATA") and their events.
//
// Element index i lives at byte (i * dataSize) mod ring size of the stream,
// as in DataFile. Opening takes the element count from the stream's size
// (a partial element at the end is left alone and logged) and the ring size
// as the larger of the stream's size and the minimum ring size.
//
// A recording keeps running while its file is copied: Hold() keeps every
// later write in memory (reads see them as if stored), and Resume() moves
// the ring to the same stream of another storage, a byte-for-byte copy of
// the held one (or the held one itself), and stores the held writes there.
// The memory a hold may take is bounded; writes beyond it are refused and
// logged, never queued without end.
//
// Reads and writes are serialised by the object's own lock; every operation
// may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scopecore/storage/adata.h"

namespace storage {
class Storage;
class Stream;
}  // namespace storage

namespace scopecore::storage {

class DataStream final : public AData {
public:
    // Bytes a hold keeps in memory at most, per stream: minutes of a full-rate
    // channel, far beyond what copying a recording takes.
    static constexpr int64_t kDefaultHoldLimit = 256ll << 20;

    // Opens the stream `name` of `parent` (creating it when it does not
    // exist). On failure one error line is logged and the store stays closed
    // (IsValid() false) until Open() succeeds.
    DataStream(std::shared_ptr<::storage::Storage> parent, std::string name, int dataSize,
               int64_t minMaxSize);
    // A closed store, for owners that hand out the store before a storage
    // exists; Open() binds it.
    DataStream(std::string name, int dataSize, int64_t minMaxSize);
    ~DataStream() override;
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    // Opens (or creates) the stream of the same name in `parent`, as the
    // constructor does; a hold in progress is dropped. False, logged, on
    // failure.
    bool Open(std::shared_ptr<::storage::Storage> parent);
    // Lets go of the stream (and so of its file); later operations fail
    // until Open().
    void Close();

    bool IsValid() const;
    const std::string& GetName() const { return name_; }
    // Why the store is not valid, or the last failure, in words.
    std::string GetError() const;

    // Ring size := n elements, then Clear(). -1 (logged) for n < 1, for a
    // ring the stream cannot hold, or when the stream refuses.
    int64_t SetCapacity(int64_t elements);
    int64_t GetCapacity() const;
    // Ring size in bytes.
    int64_t GetMaxSize() const;

    // Later writes are kept in memory (at most `limitBytes`) until Resume().
    void Hold(int64_t limitBytes = kDefaultHoldLimit);
    bool IsHeld() const;
    // Ends a hold: the ring continues in the stream of the same name in
    // `parent` (which must hold the same bytes as the held stream) with its
    // count and ring size unchanged, and the held writes are stored in it.
    // A null `parent` keeps the current stream. False, logged, when the
    // stream cannot be opened (the held writes stay held) or a held write is
    // refused.
    bool Resume(std::shared_ptr<::storage::Storage> parent = nullptr);

    int GetType() const override { return kRingDataType; }
    int GetDataSize() const override { return dataSize_; }
    // Empties the stream; the count starts again from 0.
    int64_t Clear() override;
    int64_t GetLength() const override;
    // As DataFile: elements from GetFirstIndex() up to GetLength() are read,
    // wrapping at the end of the ring.
    int64_t Read(void* buffer, int64_t from, int64_t count) override;
    int64_t Write(const void* buffer, int64_t from, int64_t count) override;
    // Unsupported for a ring: logged, -1.
    int64_t Insert(const void* buffer, int64_t at, int64_t count) override;
    int64_t Delete(int64_t at, int64_t count) override;
    int64_t GetFirstIndex() const override;

private:
    struct Held {
        int64_t first;  // index of the first element
        std::vector<uint8_t> bytes;
    };

    bool OpenLocked(std::shared_ptr<::storage::Storage> parent, bool keepState);
    void CloseLocked();
    int64_t FirstIndexLocked() const;
    // Stores whole elements at `first` in the stream, wrapping at the ring's
    // end; answers the elements stored and logs a refusal.
    int64_t StoreLocked(const uint8_t* source, int64_t first, int64_t count);
    void Fail(const std::string& message);

    const std::string name_;
    const int dataSize_;
    const int64_t minMaxSize_;
    mutable std::mutex mutex_;
    std::shared_ptr<::storage::Stream> stream_;
    int64_t maxSize_ = 0;
    int64_t count_ = 0;  // highest index stored + 1
    bool held_ = false;
    int64_t holdLimit_ = 0;
    int64_t heldBytes_ = 0;
    std::vector<Held> heldWrites_;
    bool clearedInHold_ = false;  // emptied while held: the stream's bytes no longer count
    std::string error_;
};

}  // namespace scopecore::storage
