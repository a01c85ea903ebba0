// OscStorage: the recording file of the streaming oscilloscope and its
// exports, without component types (CCoOsc puts its interface over it).
//
// A recording (".qxstg") is a compound file whose root holds the streams
// "IMAGE" and "CHART" (written and read by the client program only) and one
// storage per channel ("CH0", "CH1", see RecordedChannel). A snapshot
// (".qxcht") holds only "IMAGE" and "CHART".
//
// The channels belong to the caller and must outlive this object; the
// storage gives them their parent storage whenever a file is created, opened
// or replaced by its saved copy.
//
// Saving a recording under a new name (SaveStorageAs) copies the file on a
// thread of its own while the recording goes on: the channels hold their
// writes in memory, the file is committed and copied, and the channels then
// continue in the copy (which becomes the recording) or, when the copy fails
// or is cancelled, in the original file, which stays open throughout. No
// sample is lost either way. The client writes "IMAGE" and "CHART" before it
// starts a save, not while one runs: the copy is taken from the file as it
// is on disk.
//
// Results follow the component methods: S_OK, or S_FALSE when the operation
// could not be done (GetError() says why).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/types.h"
#include "scopecore/storage/file_copy.h"
#include "scopecore/storage/recorded_channel.h"

namespace storage {
class Storage;
class Stream;
}  // namespace storage

namespace scopecore::storage {

inline constexpr const char* kImageStreamName = "IMAGE";
inline constexpr const char* kChartStreamName = "CHART";
inline constexpr const char* kRecordingExtension = ".qxstg";
inline constexpr const char* kSnapshotExtension = ".qxcht";

class OscStorage {
public:
    explicit OscStorage(std::vector<RecordedChannel*> channels);
    // Cancels a running save and waits for it.
    ~OscStorage();
    OscStorage(const OscStorage&) = delete;
    OscStorage& operator=(const OscStorage&) = delete;

    // Closes the current storage and creates a new recording. When the name
    // cannot be freed (a folder of that name, a file another program records
    // into) the first free of `fileName` + ".0" … ".99" is used instead.
    // The caller stops and restarts acquisition around it.
    HRESULT CreateStorage(const std::string& fileName);
    // Closes the current storage and opens a recording or snapshot for
    // writing; missing channel storages and streams are created.
    HRESULT OpenStorage(const std::string& fileName);
    // Lets go of the file and the channels' streams. "IMAGE" and "CHART" stay
    // held until the next storage is created or opened.
    HRESULT CloseStorage();
    // Starts copying the recording to `fileName` and returns at once.
    // S_FALSE when no recording is open or a save is already running.
    HRESULT SaveStorageAs(const std::string& fileName);
    // The last percentage copied, and 1 once no save is running (0 while one
    // runs, from the moment SaveStorageAs returns).
    HRESULT GetSaveProgress(int16_t* progress, int32_t* complete) const;
    // The running copy stops at its next chunk.
    HRESULT SaveStorageCancel();
    // Writes a snapshot holding copies of "IMAGE" and "CHART". The file is
    // built beside `fileName` and replaces it only when complete.
    HRESULT SaveChartAs(const std::string& fileName);
    std::shared_ptr<::storage::Stream> ImageStream() const;
    std::shared_ptr<::storage::Stream> ChartStream() const;

    bool IsOpen() const;
    std::string GetStorageFileName() const;
    std::string GetError() const;

    // Test seam: called on the copying thread after each chunk, before the
    // cancel flag is read; and the chunk size of the copy.
    void SetCopyObserver(std::function<void(uint64_t copied, uint64_t total)> observer);
    void SetCopyChunkBytes(size_t bytes);

private:
    HRESULT Attach(std::shared_ptr<::storage::Storage> root, const std::string& fileName);
    void CloseLocked();
    HRESULT Fail(const std::string& message);
    void CopyStorageThreadProc(std::string source, std::string target);
    // Cancels a running save and waits until its thread is gone.
    void FinishSave();

    std::vector<RecordedChannel*> channels_;
    mutable std::mutex mutex_;
    std::shared_ptr<::storage::Storage> root_;
    std::shared_ptr<::storage::Stream> imageStream_;
    std::shared_ptr<::storage::Stream> chartStream_;
    std::string storageFileName_;
    std::string error_;

    std::thread saveThread_;
    std::atomic<int16_t> saveProgress_{0};
    std::atomic<bool> saving_{false};
    std::atomic<bool> saveCancel_{false};
    std::function<void(uint64_t, uint64_t)> copyObserver_;
    size_t copyChunkBytes_ = kCopyChunkBytes;
};

}  // namespace scopecore::storage
