/*
 * Keeps one open compound file (root_), its IMAGE and CHART streams and the channels bound to it,
 * and swaps them as a unit. CreateStorage and OpenStorage stop any save, close the current file,
 * get a root from the platform layer and pass it to Attach. Attach binds every channel and both
 * streams and commits before publishing them. SaveStorageAs starts CopyStorageThreadProc, which
 * holds the channels, copies the file, then makes the copy the recording or resumes the original.
 * mutex_ guards the file state and error_, while save progress and the running and cancel flags
 * are atomics read without it.
 */
#include "scopecore/storage/osc_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/storage/compound_file.h"
#include "scopecore/log/log.h"
#include "scopecore/storage/hresult_text.h"

namespace scopecore::storage {

namespace {

// Uses lstat, so a symlink counts as existing even when it points nowhere.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes the file at `path` unless it cannot go: a folder, a file we may
// not remove, or a recording some program is writing (removing that would
// take its file from under it). True when nothing of that name is left.
bool removeUnlessInUse(const std::string& path) {
    struct stat st {};
    // A failed lstat frees the name only when the error is ENOENT; any other error answers false.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    // Only regular files are checked for a writer lock. A folder falls through to unlink, which
    // fails on it.
    if (S_ISREG(st.st_mode) && isOpenForWriting(path)) return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    // Checked again after the unlink, so true means the name is really gone.
    return !exists(path);
}

// Copies stream `from` into a new stream `name` of `root`.
HRESULT copyStream(::storage::Stream* from, ::storage::Storage& root, const std::string& name,
                   std::string* why) {
    std::shared_ptr<::storage::Stream> to;
    HRESULT hr = root.CreateStream(name, &to);
    if (FAILED(hr)) {
        *why = "cannot create " + name + ": " + hresultText(hr) + " " + root.LastError();
        return hr;
    }
    // The stream is created even for a null source, so the snapshot always has both names, the
    // missing one empty.
    if (!from) return S_OK;
    const uint64_t size = from->Size();
    // At most 1 MiB at a time: a 2.5 MiB stream is copied as 1, 1 and 0.5 MiB, and an empty one
    // allocates nothing and skips the loop.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        size_t got = 0;
        hr = from->ReadAt(at, buffer.data(), want, &got);
        // A short read counts as failure. When ReadAt itself succeeded, STG_E_READFAULT is
        // returned so the caller still sees a failed HRESULT.
        if (FAILED(hr) || got != want) {
            *why = "cannot read " + name + ": " + hresultText(hr) + " " + from->LastError();
            return FAILED(hr) ? hr : ::storage::STG_E_READFAULT;
        }
        hr = to->WriteAt(at, buffer.data(), want);
        if (FAILED(hr)) {
            *why = "cannot write " + name + ": " + hresultText(hr) + " " + to->LastError();
            return hr;
        }
        at += want;
    }
    return S_OK;
}

}  // namespace

// Null entries are dropped here, so every later loop calls through each pointer unchecked.
OscStorage::OscStorage(std::vector<RecordedChannel*> channels) : channels_(std::move(channels)) {
    channels_.erase(std::remove(channels_.begin(), channels_.end(), nullptr), channels_.end());
}

// The save thread uses this object, so it is cancelled and joined before any member is destroyed.
OscStorage::~OscStorage() {
    FinishSave();
}

// Takes mutex_, so callers must not already hold it.
HRESULT OscStorage::Fail(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = message;
    return S_FALSE;
}

std::string OscStorage::GetError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

bool OscStorage::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return root_ != nullptr;
}

std::string OscStorage::GetStorageFileName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return storageFileName_;
}

void OscStorage::SetCopyObserver(std::function<void(uint64_t, uint64_t)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    copyObserver_ = std::move(observer);
}

// Uses the same 512-byte floor as copyFileWithProgress. The save thread reads it only when it
// starts, so a change applies to the next save.
void OscStorage::SetCopyChunkBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    copyChunkBytes_ = std::max<size_t>(bytes, 512);
}

// Setting saveCancel_ makes a running copy stop at its next chunk. The flag stays set until
// SaveStorageAs clears it.
void OscStorage::FinishSave() {
    if (!saveThread_.joinable()) return;
    saveCancel_ = true;
    saveThread_.join();
}

// The caller holds mutex_. The root is committed before it is dropped, and the channels are closed
// after it.
void OscStorage::CloseLocked() {
    // IMAGE and CHART stay held and keep the file open: what is written so
    // far must be on disk now, not when they are let go.
    if (root_) root_->Commit();
    root_.reset();
    for (RecordedChannel* c : channels_) c->Close();
}

HRESULT OscStorage::CloseStorage() {
    // The save thread installs its copy as root_ when it ends, so it is joined first; otherwise it
    // could put a storage back after this close.
    FinishSave();
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
    return S_OK;
}

HRESULT OscStorage::Attach(std::shared_ptr<::storage::Storage> root, const std::string& fileName) {
    // Everything before the lock works on locals, so nothing is published until the whole layout
    // has succeeded.
    std::string why;
    // The first channel that cannot bind stops the loop, and its message becomes the reason.
    for (RecordedChannel* c : channels_)
        if (!c->SetParentStorage(root)) {
            why = c->GetError();
            break;
        }
    std::shared_ptr<::storage::Stream> image, chart;
    HRESULT hr = S_OK;
    if (why.empty()) {
        // Each stream is opened or, when missing, created. The first failure stops the loop with
        // its HRESULT and the root's last error.
        for (auto [name, stream] :
             {std::pair{kImageStreamName, &image}, std::pair{kChartStreamName, &chart}}) {
            hr = root->OpenStream(name, stream);
            if (FAILED(hr)) hr = root->CreateStream(name, stream);
            if (FAILED(hr)) {
                why = std::string("the stream ") + name +
                      " cannot be opened or created: " + hresultText(hr) + " " + root->LastError();
                break;
            }
        }
    }
    if (why.empty()) hr = root->Commit();  // the layout is complete on disk from the start
    if (why.empty() && FAILED(hr))
        why = "cannot commit: " + hresultText(hr) + " " + root->LastError();
    std::lock_guard<std::mutex> lock(mutex_);
    // On failure every channel is closed, including those already bound, and root is not kept, so
    // the object is left with no open file.
    if (!why.empty()) {
        for (RecordedChannel* c : channels_) c->Close();
        error_ = fileName + ": " + why;
        return S_FALSE;
    }
    root_ = std::move(root);
    imageStream_ = std::move(image);
    chartStream_ = std::move(chart);
    storageFileName_ = fileName;
    error_.clear();
    return S_OK;
}

HRESULT OscStorage::CreateStorage(const std::string& fileName) {
    // Any running save is cancelled and joined before the file it copies is closed.
    FinishSave();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CloseLocked();
        // Let go of the previous file altogether: it may be the one replaced.
        imageStream_.reset();
        chartStream_.reset();
    }
    if (fileName.empty()) return Fail("no file name");
    std::string name = fileName;
    // Example: when "run.qxstg" is a folder or is being written, "run.qxstg.0", "run.qxstg.1" and
    // so on are tried. The first name that can be freed is used, and an existing file under that
    // candidate name is deleted to free it.
    if (!removeUnlessInUse(name)) {
        name.clear();
        for (int i = 0; i < 100 && name.empty(); ++i) {
            const std::string candidate = fileName + "." + std::to_string(i);
            if (removeUnlessInUse(candidate)) name = candidate;
        }
        if (name.empty()) return Fail(fileName + ": neither it nor .0 to .99 can be replaced");
    }
    std::shared_ptr<::storage::Storage> root;
    std::string why;
    const HRESULT hr = ::storage::StgCreateCompoundFile(name, {}, &root, &why);
    if (FAILED(hr)) return Fail(name + ": " + hresultText(hr) + " " + why);
    // Attach records the name actually used, so GetStorageFileName shows the fallback.
    return Attach(std::move(root), name);
}

HRESULT OscStorage::OpenStorage(const std::string& fileName) {
    FinishSave();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CloseLocked();
        // The streams are let go here too, as in CreateStorage.
        imageStream_.reset();
        chartStream_.reset();
    }
    std::shared_ptr<::storage::Storage> root;
    std::string why;
    const HRESULT hr = ::storage::StgOpenCompoundFile(fileName, true, &root, &why);
    if (FAILED(hr)) return Fail(fileName + ": " + hresultText(hr) + " " + why);
    return Attach(std::move(root), fileName);
}

HRESULT OscStorage::SaveStorageAs(const std::string& fileName) {
    // saving_ stays set from the start of a save until its thread's last step, so a second save is
    // refused meanwhile.
    if (saving_) return Fail("a save is already running");
    // A finished thread must still be joined before saveThread_ is assigned again, because
    // assigning over a joinable std::thread terminates the program.
    if (saveThread_.joinable()) saveThread_.join();  // the previous save has ended
    std::string source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!root_) {
            error_ = "no recording is open";
            return S_FALSE;
        }
        // The copy is read from the current file by its name on disk.
        source = storageFileName_;
    }
    saveCancel_ = false;
    saveProgress_ = 0;
    // Set here, not on the thread: a poll right after this call must see the
    // save running.
    saving_ = true;
    saveThread_ = std::thread(&OscStorage::CopyStorageThreadProc, this, source, fileName);
    return S_OK;
}

// Reads the atomics without mutex_; either pointer may be null.
HRESULT OscStorage::GetSaveProgress(int16_t* progress, int32_t* complete) const {
    if (progress) *progress = saveProgress_;
    if (complete) *complete = saving_ ? 0 : 1;
    return S_OK;
}

// Only sets the flag. It acts while a copy runs, and the next SaveStorageAs clears it.
HRESULT OscStorage::SaveStorageCancel() {
    saveCancel_ = true;
    return S_OK;
}

void OscStorage::CopyStorageThreadProc(std::string source, std::string target) {
    std::function<void(uint64_t, uint64_t)> observer;
    size_t chunk;
    std::shared_ptr<::storage::Storage> original;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = copyObserver_;
        chunk = copyChunkBytes_;
        original = root_;
    }
    // From here the file does not change until the channels resume.
    for (RecordedChannel* c : channels_) c->Hold();
    std::string why;
    CopyResult result = CopyResult::Failed;
    // The commit comes after the hold, so the file on disk has everything written before the hold
    // and nothing after it until the channels resume.
    HRESULT hr = original->Commit();
    if (FAILED(hr)) {
        why = "cannot commit " + source + ": " + hresultText(hr) + " " + original->LastError();
    } else {
        result = copyFileWithProgress(
            source, target,
            [&](uint64_t copied, uint64_t total) {
                // Example: 3 MiB copied of 4 MiB gives 75, and an empty file gives 100.
                saveProgress_ = static_cast<int16_t>(total ? copied * 100 / total : 100);
                if (observer) observer(copied, total);
                // A false answer makes copyFileWithProgress return Cancelled with why set to
                // "cancelled".
                return !saveCancel_;
            },
            &why, chunk);
    }

    std::shared_ptr<::storage::Storage> copy;
    if (result == CopyResult::Copied) {
        hr = ::storage::StgOpenCompoundFile(target, true, &copy, &why);
        if (FAILED(hr)) {
            why = "cannot open the copy " + target + ": " + hresultText(hr) + " " + why;
            copy.reset();
        }
        // Once one channel's check fails, the copy is dropped and the remaining channels are not
        // checked.
        for (RecordedChannel* c : channels_)
            if (copy && !c->MatchesCopy(copy, &why)) copy.reset();
    }
    std::shared_ptr<::storage::Stream> image, chart;
    if (copy) {
        // Both client streams must open in the copy, or the copy is not used.
        if (FAILED(copy->OpenStream(kImageStreamName, &image)) ||
            FAILED(copy->OpenStream(kChartStreamName, &chart))) {
            why = "the copy has no " + std::string(kImageStreamName) + " or " + kChartStreamName;
            copy.reset();
        }
    }
    if (copy) {
        // The copy becomes the recording; held samples go into it.
        for (RecordedChannel* c : channels_)
            if (!c->Resume(copy))
                log().Error("CCoOsc::CopyStorageThreadProc: %s: %s", target.c_str(),
                            c->GetError().c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        root_ = std::move(copy);
        imageStream_ = std::move(image);
        chartStream_ = std::move(chart);
        storageFileName_ = target;
        error_.clear();
    } else {
        // The recording goes on in the original, which never closed.
        for (RecordedChannel* c : channels_) c->Resume();
        log().Error("CCoOsc::CopyStorageThreadProc: %s to %s: %s", source.c_str(), target.c_str(),
                    why.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        // A cancelled save is reported here too, as the target followed by ": cancelled".
        error_ = target + ": " + why;
    }
    // Cleared last, after root_ and error_ are set, so a poll that sees complete = 1 reads the
    // final state.
    saving_ = false;
}

// Returns a shared pointer taken under the lock, so the stream stays valid after a later close or
// replace.
std::shared_ptr<::storage::Stream> OscStorage::ImageStream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return imageStream_;
}

std::shared_ptr<::storage::Stream> OscStorage::ChartStream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chartStream_;
}

HRESULT OscStorage::SaveChartAs(const std::string& fileName) {
    std::shared_ptr<::storage::Stream> image, chart;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The pointers are taken under the lock, and the copying below runs without it.
        image = imageStream_;
        chart = chartStream_;
    }
    // Either stream may be missing; copyStream then writes it empty.
    if (!image && !chart) return Fail("no chart to save: no storage was open");
    if (fileName.empty()) return Fail("no file name");
    // mkostemp reserves a unique name beside the target. Its descriptor is closed at once, because
    // the compound file is then created by that name.
    std::string temporary = fileName + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return Fail("cannot create a file beside " + fileName + ": " + std::strerror(errno));
    ::fchmod(fd, 0644);
    ::close(fd);
    std::string why;
    {
        // Scoped so the snapshot storage is released before its file is renamed.
        std::shared_ptr<::storage::Storage> snapshot;
        HRESULT hr = ::storage::StgCreateCompoundFile(temporary, {}, &snapshot, &why);
        if (SUCCEEDED(hr)) hr = copyStream(image.get(), *snapshot, kImageStreamName, &why);
        if (SUCCEEDED(hr)) hr = copyStream(chart.get(), *snapshot, kChartStreamName, &why);
        if (SUCCEEDED(hr)) {
            hr = snapshot->Commit();
            if (FAILED(hr)) why = "cannot commit: " + hresultText(hr) + " " + snapshot->LastError();
        }
        if (FAILED(hr)) {
            // Released before its file is unlinked.
            snapshot.reset();
            ::unlink(temporary.c_str());
            return Fail(fileName + ": " + why);
        }
    }
    // Renaming over a recording that a program is writing would leave it
    // writing into a file without a name.
    if (isOpenForWriting(fileName)) {
        ::unlink(temporary.c_str());
        return Fail(fileName + " is open for writing elsewhere");
    }
    if (::rename(temporary.c_str(), fileName.c_str()) != 0) {
        // errno is saved before unlink can change it.
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        return Fail("cannot replace " + fileName + ": " + reason);
    }
    return S_OK;
}

}  // namespace scopecore::storage
