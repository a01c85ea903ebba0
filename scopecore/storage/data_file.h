// DataFile: a ring of fixed-size elements in a private temporary file, used by
// the acquisition engines for channel samples and trigger marks.
//
// Element index i lives at byte (i * dataSize) mod maxSize, so a long
// recording overwrites its oldest elements while indexes keep growing. Only
// the newest GetCapacity() elements are held: GetFirstIndex() says where they
// start and Read() refuses anything older.
//
// Each DataFile has a file of its own, created exclusively with mode 0600 in
// the user's private folder (see privateFolder()) and removed from the folder
// at once, so that it disappears when it is closed or when the process dies,
// and no other engine or user can open, replace or redirect it. The name
// given to the constructor (or a generated one) only labels the file in log
// lines.
//
// Reads and writes are serialised by the object's own lock; every operation
// may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "scopecore/storage/adata.h"

namespace scopecore::storage {

class DataFile final : public AData {
public:
    // Element size in bytes, ring size in bytes (at least one element), and
    // the label. An empty label is replaced by a new GUID text ending in
    // ".~tmp". When the file cannot be made, one error line is logged and
    // every later operation fails (IsValid() is false).
    DataFile(int dataSize, int64_t maxSize, std::string name = {});
    ~DataFile() override;
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    bool IsValid() const { return fd_ >= 0; }
    const std::string& GetName() const { return name_; }
    // Ring size in bytes and in whole elements.
    int64_t GetMaxSize() const { return maxSize_; }
    int64_t GetCapacity() const;

    int GetType() const override { return kRingDataType; }
    int GetDataSize() const override { return dataSize_; }
    // Truncates the file; the count starts again from 0.
    int64_t Clear() override;
    int64_t GetLength() const override;

    // Negative `from` or `count`, a zero `count` or a null buffer answer 0.
    // Elements from GetFirstIndex() up to GetLength() are read; anything
    // outside that range is not answered (a read that starts below it answers
    // 0, one that runs past the end is cut).
    int64_t Read(void* buffer, int64_t from, int64_t count) override;
    // Writes `count` elements at `from`, wrapping at the end of the ring. The
    // answer is the number of elements stored from `from` on; when the file
    // refuses part of them the answer is short, the log line says how many
    // were stored, and the count only grows to what was stored. Writers
    // append without gaps: indexes skipped by a write past the end are not
    // cleared and read back whatever their place in the ring holds.
    int64_t Write(const void* buffer, int64_t from, int64_t count) override;
    // Unsupported for a ring: logged, -1.
    int64_t Insert(const void* buffer, int64_t at, int64_t count) override;
    int64_t Delete(int64_t at, int64_t count) override;

    // max(0, length - capacity).
    int64_t GetFirstIndex() const override;

private:
    // Writes or reads `bytes` at byte `position` of the file, retrying short
    // transfers; answers the bytes moved and leaves errno set on failure.
    int64_t WriteAt(const uint8_t* source, int64_t bytes, int64_t position);
    int64_t ReadAt(uint8_t* target, int64_t bytes, int64_t position);
    int64_t FirstIndexLocked() const;

    const int dataSize_;
    const int64_t maxSize_;
    std::string name_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    int64_t count_ = 0;  // highest index stored + 1
};

// The user's private folder for scratch and lock files: $XDG_RUNTIME_DIR when
// it is a directory of ours that no one else may write to, else the folder
// "scopecore-<uid>" (mode 0700, owner checked) under the temporary folder.
// Empty, with `error` set, when neither is safe.
std::string privateFolder(std::string* error);
// The temporary folder: $TEMP, else $TMPDIR, else /tmp (absolute paths only).
std::string temporaryFolder();

}  // namespace scopecore::storage
