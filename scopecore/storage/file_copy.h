// Copying a file with progress and cancel, the way a recording is saved under
// a new name: the copy is written to a new file beside the target, flushed to
// disk, and only then renamed over the target (and the folder flushed), so a
// cancelled, failed or interrupted copy never leaves a half-written target and
// never destroys the file that was there before.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace scopecore::storage {

enum class CopyResult { Copied, Cancelled, Failed };

// Called after each chunk with the bytes copied so far and the total; a false
// answer cancels the copy.
using CopyProgress = std::function<bool(uint64_t copied, uint64_t total)>;

inline constexpr size_t kCopyChunkBytes = 1 << 20;

// Copies `source` to `target` in chunks of `chunkBytes`. Refuses a target that
// is the source itself, and a target some program has open for writing (a
// compound file's writer lock). `error` says why a copy failed.
CopyResult copyFileWithProgress(const std::string& source, const std::string& target,
                                const CopyProgress& progress, std::string* error,
                                size_t chunkBytes = kCopyChunkBytes);

// Whether some program holds the writer lock of the compound file at `path`
// (renaming or copying over it would take the file from under that writer).
bool isOpenForWriting(const std::string& path);

}  // namespace scopecore::storage
