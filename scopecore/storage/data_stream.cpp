/*
 * Keeps a DataStream ring of fixed-size elements in a ::storage::Stream of a storage, with index i
 * at byte (i * dataSize_) modulo maxSize_. OpenLocked() binds the stream and derives count_ and
 * maxSize_ from its size. Write() goes through StoreLocked(), and Read() goes through the stream's
 * ReadAt. Hold() sends later writes to heldWrites_ in memory, bounded by holdLimit_, and Read()
 * lays them over the stream's bytes. Resume() can first rebind to a stream of another storage of
 * the same size, then replays the held writes in order. All state is guarded by mutex_, and each
 * *Locked helper expects its caller to hold it.
 */
#include "scopecore/storage/data_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/storage/compound_file.h"
#include "scopecore/log/log.h"
#include "scopecore/storage/hresult_text.h"

namespace scopecore::storage {

DataStream::DataStream(std::shared_ptr<::storage::Storage> parent, std::string name, int dataSize,
                       int64_t minMaxSize)
    : name_(std::move(name)), dataSize_(dataSize), minMaxSize_(minMaxSize) {
    // OpenLocked() expects mutex_ to be held; on failure stream_ stays null and maxSize_ stays 0,
    // so GetCapacity(), Read() and Write() answer 0 until Open().
    std::lock_guard<std::mutex> lock(mutex_);
    OpenLocked(std::move(parent), false);
}

DataStream::DataStream(std::string name, int dataSize, int64_t minMaxSize)
    : name_(std::move(name)), dataSize_(dataSize), minMaxSize_(minMaxSize) {
    // Before Open() the ring holds at least one element, or 1 byte when dataSize is not positive:
    // dataSize 8 with minMaxSize 0 gives 8.
    maxSize_ = std::max<int64_t>(minMaxSize_, std::max(dataSize_, 1));
}

DataStream::~DataStream() {
    // Held writes belong to the recording: store them where it is.
    if (IsHeld()) Resume();
}

void DataStream::Fail(const std::string& message) {
    // Saved for GetError(); every caller already holds mutex_.
    error_ = message;
    log().Error("%s", message.c_str());
}

bool DataStream::Open(std::shared_ptr<::storage::Storage> parent) {
    std::lock_guard<std::mutex> lock(mutex_);
    // On success, OpenLocked() ends any hold and drops its held writes.
    if (OpenLocked(std::move(parent), false)) return true;
    // Never left writing into the previous file.
    CloseLocked();
    return false;
}

bool DataStream::OpenLocked(std::shared_ptr<::storage::Storage> parent, bool keepState) {
    const char* where = keepState ? "DataStream::Resume" : "DataStream::DataStream";
    // A negative minimum ring size is refused; zero is allowed, and the ring then takes the
    // stream's size or one element.
    if (dataSize_ <= 0 || minMaxSize_ < 0) {
        Fail(std::string(where) + ": " + name_ + ": bad element size " + std::to_string(dataSize_) +
             " or ring size " + std::to_string(minMaxSize_));
        return false;
    }
    if (!parent) {
        Fail(std::string(where) + ": " + name_ + ": no storage");
        return false;
    }
    std::shared_ptr<::storage::Stream> stream;
    HRESULT hr = parent->OpenStream(name_, &stream);
    // A stream that cannot be opened is created; if that fails too, the error reported is the one
    // from creation.
    if (FAILED(hr)) hr = parent->CreateStream(name_, &stream);
    if (FAILED(hr)) {
        Fail(std::string(where) + ": " + name_ + ": the stream cannot be opened or created (" +
             hresultText(hr) + " " + parent->LastError() + ")");
        return false;
    }
    const uint64_t size = stream->Size();
    // Only the stream changes here; count_, maxSize_ and the hold stay as they were. A held stream
    // of 4000 bytes accepts a copy of 4000 and refuses one of 3996, keeping the old stream.
    if (keepState) {
        // The copy must continue the ring exactly where the held one stopped.
        const uint64_t expected = stream_ ? stream_->Size() : 0;
        if (size != expected) {
            Fail(std::string(where) + ": " + name_ + ": the new stream holds " +
                 std::to_string(size) + " bytes, the held one " + std::to_string(expected));
            return false;
        }
        stream_ = std::move(stream);
        return true;
    }
    // This bound keeps the cast of size to int64_t below exact.
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)) {
        Fail(std::string(where) + ": " + name_ + ": absurd stream size " + std::to_string(size));
        return false;
    }
    stream_ = std::move(stream);
    // A fresh open starts with no hold and no error.
    held_ = false;
    heldWrites_.clear();
    heldBytes_ = 0;
    clearedInHold_ = false;
    error_.clear();
    const int64_t bytes = static_cast<int64_t>(size);
    if (bytes % dataSize_ != 0) {
        // Only whole elements count; the next write goes over the partial one.
        log().Warning(
            "DataStream::DataStream: %s: the stream holds %lld bytes, not whole %d-byte "
            "elements; the last %lld bytes are ignored",
            name_.c_str(), static_cast<long long>(bytes), dataSize_,
            static_cast<long long>(bytes % dataSize_));
    }
    // Example: 1002 bytes of 8-byte elements give count_ 125 and, with minMaxSize 0, a ring of
    // 1002 bytes.
    count_ = bytes / dataSize_;
    maxSize_ = std::max(bytes, minMaxSize_);
    // An empty stream with minMaxSize 0 would give a ring of 0 bytes; one element is the least,
    // which keeps the modulus in Read() and Write() nonzero.
    if (maxSize_ < dataSize_) maxSize_ = dataSize_;
    return true;
}

void DataStream::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
}

void DataStream::CloseLocked() {
    // Held writes are dropped without being stored; unlike the destructor, nothing reaches the
    // stream.
    stream_.reset();
    held_ = false;
    heldWrites_.clear();
    heldBytes_ = 0;
    clearedInHold_ = false;
}

bool DataStream::IsValid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_ != nullptr;
}

std::string DataStream::GetError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

int64_t DataStream::GetCapacity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataSize_ > 0 ? maxSize_ / dataSize_ : 0;
}

int64_t DataStream::GetMaxSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxSize_;
}

int64_t DataStream::GetLength() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

int64_t DataStream::FirstIndexLocked() const {
    // The same rule as in DataFile: count_ 38 with a ring of 10 elements gives 28.
    return dataSize_ > 0 ? std::max<int64_t>(0, count_ - maxSize_ / dataSize_) : 0;
}

int64_t DataStream::GetFirstIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return FirstIndexLocked();
}

int64_t DataStream::SetCapacity(int64_t elements) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A version 3 file stops at 2 GB, version 4 far beyond any ring.
        if (dataSize_ <= 0 || elements < 1 || elements > (int64_t{1} << 44) / dataSize_) {
            Fail("DataStream::SetCapacity: " + name_ + ": bad capacity " +
                 std::to_string(elements));
            return -1;
        }
        maxSize_ = elements * dataSize_;
    }
    // mutex_ is released before Clear() because Clear() takes it again and std::mutex is not
    // recursive; maxSize_ stays changed even if Clear() fails.
    return Clear();
}

int64_t DataStream::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_) {
        Fail("DataStream::Clear: " + name_ + ": the stream is closed");
        return -1;
    }
    if (held_) {
        // The stream is being copied: empty it when the hold ends.
        heldWrites_.clear();
        heldBytes_ = 0;
        // From now on Read() ignores the stream's old bytes, and Resume() truncates the stream
        // before storing what is written after this.
        clearedInHold_ = true;
        count_ = 0;
        return 0;
    }
    const HRESULT hr = stream_->SetSize(0);
    if (FAILED(hr)) {
        Fail("DataStream::Clear: " + name_ + ": " + hresultText(hr) + " " + stream_->LastError());
        return -1;
    }
    count_ = 0;
    return 0;
}

int64_t DataStream::StoreLocked(const uint8_t* source, int64_t first, int64_t count) {
    const int64_t bytes = count * dataSize_;
    // Example: maxSize_ 40, dataSize 4, first 28 and count 10 give position 32 and head 8, then 32
    // bytes at 0.
    const int64_t position = (first * dataSize_) % maxSize_;
    const int64_t head = std::min(bytes, maxSize_ - position);
    int64_t done = 0;
    HRESULT hr =
        stream_->WriteAt(static_cast<uint64_t>(position), source, static_cast<size_t>(head));
    if (SUCCEEDED(hr)) {
        done = head;
        // The wrapped part is written only when the head succeeded, and each part counts as whole
        // or not at all, so done ends as 0, head or bytes.
        if (bytes > head) {
            hr = stream_->WriteAt(0, source + head, static_cast<size_t>(bytes - head));
            if (SUCCEEDED(hr)) done = bytes;
        }
    }
    // When the second part fails, the head's whole elements still count: 2 in the example.
    const int64_t stored = done / dataSize_;
    if (done < bytes)
        log().Error("DataStream::Write: %s: %s %s: %lld of %lld elements written", name_.c_str(),
                    hresultText(hr).c_str(), stream_->LastError().c_str(),
                    static_cast<long long>(stored), static_cast<long long>(count));
    return stored;
}

int64_t DataStream::Write(const void* buffer, int64_t from, int64_t count) {
    if (from < 0 || count <= 0 || !buffer) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_) {
        log().Error("DataStream::Write: %s: the stream is closed: 0 of %lld elements written",
                    name_.c_str(), static_cast<long long>(count));
        return 0;
    }
    // (from + count) * dataSize_ must fit in int64_t for the position arithmetic in StoreLocked().
    if (count > std::numeric_limits<int64_t>::max() - from ||
        from + count > std::numeric_limits<int64_t>::max() / dataSize_) {
        log().Error("DataStream::Write: %s: index %lld has no place in the stream", name_.c_str(),
                    static_cast<long long>(from));
        return 0;
    }
    // Elements that this same write would overwrite in the ring are skipped.
    const int64_t capacity = maxSize_ / dataSize_;
    const int64_t skip = count > capacity ? count - capacity : 0;
    const int64_t first = from + skip;
    const int64_t n = count - skip;
    const uint8_t* source = static_cast<const uint8_t*>(buffer) + skip * dataSize_;
    // During a hold nothing reaches the stream: the write is copied into memory, count_ advances
    // as if it were stored, and the full count is answered.
    if (held_) {
        const int64_t bytes = n * dataSize_;
        // A write that would pass the limit is refused whole, and earlier held writes stay.
        if (heldBytes_ + bytes > holdLimit_) {
            log().Error(
                "DataStream::Write: %s: the hold is full (%lld bytes): 0 of %lld elements "
                "written",
                name_.c_str(), static_cast<long long>(heldBytes_), static_cast<long long>(count));
            return 0;
        }
        heldWrites_.push_back({first, std::vector<uint8_t>(source, source + bytes)});
        heldBytes_ += bytes;
        count_ = std::max(count_, first + n);
        return count;
    }
    const int64_t stored = StoreLocked(source, first, n);
    // As in DataFile::Write(), count_ grows by the whole elements stored, and a short write that
    // skipped elements claims none.
    if (stored > 0 || stored == n) count_ = std::max(count_, first + stored);
    if (stored == n) return count;
    return skip > 0 ? 0 : stored;
}

int64_t DataStream::Read(void* buffer, int64_t from, int64_t count) {
    if (from < 0 || count <= 0 || !buffer) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_ || from < FirstIndexLocked() || from >= count_) return 0;
    const int64_t n = std::min(count, count_ - from);
    uint8_t* target = static_cast<uint8_t*>(buffer);
    const int64_t bytes = n * dataSize_;
    const int64_t position = (from * dataSize_) % maxSize_;
    const int64_t head = std::min(bytes, maxSize_ - position);
    if (held_) {
        // What the stream holds, then the held writes over it in order.
        std::memset(target, 0, static_cast<size_t>(bytes));
        if (!clearedInHold_) {
            size_t got = 0;
            stream_->ReadAt(static_cast<uint64_t>(position), target, static_cast<size_t>(head),
                            &got);
            if (bytes > head)
                stream_->ReadAt(0, target + head, static_cast<size_t>(bytes - head), &got);
        }
        // Entries are applied in the order written, so a later write to the same index wins.
        // Example: from 10, n 5 and a held write at 12 of 6 elements copy indexes 12 to 14 to an
        // offset of 2 elements.
        for (const Held& h : heldWrites_) {
            const int64_t hn = static_cast<int64_t>(h.bytes.size()) / dataSize_;
            const int64_t lo = std::max(from, h.first);
            const int64_t hi = std::min(from + n, h.first + hn);
            if (lo < hi)
                std::memcpy(target + (lo - from) * dataSize_,
                            h.bytes.data() + (lo - h.first) * dataSize_,
                            static_cast<size_t>((hi - lo) * dataSize_));
        }
        // During a hold, every element in range is answered.
        return n;
    }
    size_t got = 0;
    HRESULT hr =
        stream_->ReadAt(static_cast<uint64_t>(position), target, static_cast<size_t>(head), &got);
    int64_t done = static_cast<int64_t>(got);
    // The wrapped part is read only when the head came back whole.
    if (SUCCEEDED(hr) && done == head && bytes > head) {
        hr = stream_->ReadAt(0, target + head, static_cast<size_t>(bytes - head), &got);
        done += static_cast<int64_t>(got);
    }
    if (done < bytes)
        log().Error("DataStream::Read: %s: %lld of %lld bytes read %s %s", name_.c_str(),
                    static_cast<long long>(done), static_cast<long long>(bytes),
                    hresultText(hr).c_str(), stream_->LastError().c_str());
    // A partial trailing element is not answered.
    return done / dataSize_;
}

void DataStream::Hold(int64_t limitBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Hold() keeps the first hold's limit and writes, and a closed store is never held.
    if (held_ || !stream_) return;
    held_ = true;
    // A negative limit becomes 0, so every write is refused until Resume().
    holdLimit_ = std::max<int64_t>(0, limitBytes);
    heldBytes_ = 0;
    heldWrites_.clear();
    clearedInHold_ = false;
}

bool DataStream::IsHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

bool DataStream::Resume(std::shared_ptr<::storage::Storage> parent) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing held and no new storage there is nothing to do.
    if (!held_ && !parent) return true;
    if (!stream_) {
        Fail("DataStream::Resume: " + name_ + ": the stream is closed");
        return false;
    }
    // With a storage given, the stream is swapped first; if that fails held_ is still true, so the
    // writes stay in memory.
    if (parent && !OpenLocked(std::move(parent), true)) return false;
    // With a storage but no hold, Resume() only switches streams.
    if (!held_) return true;
    // held_ is cleared before the replay, so from here the held writes are stored once and then
    // discarded, even if some are refused.
    held_ = false;
    bool ok = true;
    if (clearedInHold_) {
        // The stream is truncated first so the replay rebuilds the ring from empty; if truncation
        // is refused it is reported, but the replay still runs.
        const HRESULT hr = stream_->SetSize(0);
        if (FAILED(hr)) {
            Fail("DataStream::Resume: " + name_ +
                 ": the stream cannot be emptied: " + hresultText(hr) + " " + stream_->LastError());
            ok = false;
        }
    }
    for (const Held& h : heldWrites_) {
        const int64_t n = static_cast<int64_t>(h.bytes.size()) / dataSize_;
        // Replaying in the order written leaves overlapping writes as Read() showed them during
        // the hold.
        if (StoreLocked(h.bytes.data(), h.first, n) != n) ok = false;
    }
    heldWrites_.clear();
    heldBytes_ = 0;
    clearedInHold_ = false;
    return ok;
}

int64_t DataStream::Insert(const void*, int64_t, int64_t) {
    log().Error("DataStream::Insert: Unsupported");
    return -1;
}

int64_t DataStream::Delete(int64_t, int64_t) {
    log().Error("DataStream::Delete: Unsupported");
    return -1;
}

}  // namespace scopecore::storage
