// Compound files: our own reader and writer of the structured-storage file
// format (header, FAT, DIFAT, directory, mini FAT and mini stream), behind
// storage and stream objects shaped like IStorage and IStream.
//
// Recordings grow for hours and must survive a killed process, so the writer
// never overwrites what the last commit points to: new FAT and DIFAT sectors,
// the directory, the mini FAT and the mini stream of a commit go to sectors
// the previous state does not use, everything is flushed, and only then the
// header is rewritten to point at them. Sectors freed since the last commit
// are reused only after the next one. Appending to a stream touches the tail
// of its chain only (the chain is cached), so it costs O(1) amortised; a
// commit rewrites just the FAT sectors that changed.
//
// Opening checks the whole file against its real size before anything is
// trusted: sector numbers in range, no chain cycles or shared sectors, no
// directory loops, stream sizes that fit their chains. A bad file gets an
// HRESULT and a message (CompoundFile::error), never a crash or an
// allocation larger than the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/types.h"

namespace storage {

// Storage HRESULTs (the values of the system's structured storage).
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
inline constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
inline constexpr HRESULT STG_E_SEEKERROR = static_cast<HRESULT>(0x80030019u);
inline constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001Du);
inline constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001Eu);
inline constexpr HRESULT STG_E_LOCKVIOLATION = static_cast<HRESULT>(0x80030021u);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = static_cast<HRESULT>(0x80030050u);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057u);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);
inline constexpr HRESULT STG_E_INVALIDHEADER = static_cast<HRESULT>(0x800300FBu);
inline constexpr HRESULT STG_E_INVALIDNAME = static_cast<HRESULT>(0x800300FCu);
inline constexpr HRESULT STG_E_REVERTED = static_cast<HRESULT>(0x80030102u);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = static_cast<HRESULT>(0x80030109u);
inline constexpr HRESULT STG_E_DOCFILETOOLARGE = static_cast<HRESULT>(0x80030111u);

// Seek origins (STREAM_SEEK_*).
inline constexpr int kSeekSet = 0;
inline constexpr int kSeekCur = 1;
inline constexpr int kSeekEnd = 2;

// What Stat and EnumElements answer about an element (STATSTG's useful part).
struct ElementInfo {
    std::string name;  // UTF-8
    bool isStorage = false;
    uint64_t size = 0;  // streams only
};

struct CreateOptions {
    // 512 (version 3: streams up to 2 GB) or 4096 (version 4: large streams).
    uint32_t sectorSize = 4096;
    // Automatic commits while writing: after this many bytes written or this
    // many milliseconds since the last commit, whichever comes first
    // (0 = never; the owner commits).
    uint64_t commitBytes = 4u << 20;
    uint32_t commitMilliseconds = 1000;
};

class CompoundFile;
class Stream;

// A storage (IStorage): a folder of streams and storages. Names are 1 to 31
// UTF-16 units without '/', '\\', ':' or '!'; they compare case-blind.
class Storage {
public:
    // Creates the stream `name`, replacing a stream of that name.
    HRESULT CreateStream(const std::string& name, std::shared_ptr<Stream>* stream);
    HRESULT OpenStream(const std::string& name, std::shared_ptr<Stream>* stream);
    // Creates the storage `name`; an existing storage of that name is opened.
    HRESULT CreateStorage(const std::string& name, std::shared_ptr<Storage>* storage);
    HRESULT OpenStorage(const std::string& name, std::shared_ptr<Storage>* storage);
    HRESULT EnumElements(std::vector<ElementInfo>* elements);
    // Removes a stream, or a storage with everything below it.
    HRESULT DestroyElement(const std::string& name);
    HRESULT Stat(ElementInfo* info);
    // Makes everything written so far durable (the whole file commits).
    HRESULT Commit();
    // What went wrong last, in words (bad files say what is bad).
    std::string LastError() const;

private:
    friend HRESULT StgCreateCompoundFile(const std::string&, const CreateOptions&,
                                         std::shared_ptr<Storage>*, std::string*);
    friend HRESULT StgOpenCompoundFile(const std::string&, bool, std::shared_ptr<Storage>*,
                                       std::string*, const CreateOptions&);
    Storage(std::shared_ptr<CompoundFile> file, uint32_t id, uint64_t generation)
        : file_(std::move(file)), id_(id), generation_(generation) {}
    std::shared_ptr<CompoundFile> file_;
    uint32_t id_;
    uint64_t generation_;  // tells a destroyed element from a new one in its slot
};

// A stream (IStream) with its own seek pointer. ReadAt and WriteAt leave the
// pointer alone, for stores that address their elements themselves.
class Stream {
public:
    HRESULT Read(void* buffer, uint32_t bytes, uint32_t* read);
    HRESULT Write(const void* buffer, uint32_t bytes, uint32_t* written);
    HRESULT Seek(int64_t move, int origin, uint64_t* position);
    HRESULT SetSize(uint64_t size);
    HRESULT Stat(ElementInfo* info);
    HRESULT Commit();
    HRESULT ReadAt(uint64_t offset, void* buffer, size_t bytes, size_t* read);
    HRESULT WriteAt(uint64_t offset, const void* buffer, size_t bytes);
    uint64_t Size() const;
    std::string LastError() const;

private:
    friend class Storage;
    Stream(std::shared_ptr<CompoundFile> file, uint32_t id, uint64_t generation)
        : file_(std::move(file)), id_(id), generation_(generation) {}
    std::shared_ptr<CompoundFile> file_;
    uint32_t id_;
    uint64_t generation_;
    uint64_t position_ = 0;
};

// Creates (truncating) a compound file and answers its root storage. A file
// is open for writing in one place at a time: creating or opening for writing
// a file that is open for writing elsewhere (in this process or another)
// answers STG_E_LOCKVIOLATION and leaves the file alone.
HRESULT StgCreateCompoundFile(const std::string& path, const CreateOptions& options,
                              std::shared_ptr<Storage>* root, std::string* error = nullptr);
// Opens a compound file, read-only or for writing (then with automatic commits
// as `options` says; its sectorSize is ignored).
HRESULT StgOpenCompoundFile(const std::string& path, bool writable, std::shared_ptr<Storage>* root,
                            std::string* error = nullptr, const CreateOptions& options = {});

}  // namespace storage
