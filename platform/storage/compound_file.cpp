/*
 * Keeps a compound file on a POSIX descriptor with one writer and any number of readers.
 * CompoundFile holds the directory, the FAT and every small stream's bytes in memory, while
 * regular streams are read and written straight to their sectors. A commit writes a new mini
 * stream, directory, FAT and DIFAT into sectors the committed state does not use, syncs, then
 * rewrites the header. Storage and Stream handles carry an entry id and a generation, and they
 * lock the file's mutex around each call. The two entry points create or open the file and return
 * a root Storage with id 0 and generation 0.
 */
#include "platform/storage/compound_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "platform/com/bstr.h"

namespace storage {

namespace {

// Special FAT values. Regular sector numbers stay at or below kMaxRegSect, which also caps
// allocate() and the directory's entry count.
constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFatSect = 0xFFFFFFFDu;
constexpr uint32_t kDifSect = 0xFFFFFFFCu;
constexpr uint32_t kMaxRegSect = 0xFFFFFFFAu;
// Marks an absent tree link, parent or entry id.
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
constexpr uint32_t kUnplaced = 0xFFFFFFFFu;  // a FAT or DIFAT sector without a location yet

constexpr uint64_t kCutoff = 4096;  // streams below it live in the mini stream
// Small streams are packed in units of this many bytes when the mini stream is rebuilt.
constexpr uint32_t kMiniSector = 64;
// The header lists the first 109 FAT sector locations. Any further ones go into DIFAT sectors.
constexpr uint32_t kHeaderDifat = 109;
// Each directory entry takes 128 bytes, so a 512-byte sector holds 4 entries and a 4096-byte
// sector holds 32.
constexpr uint32_t kEntryBytes = 128;

// Values of the type byte at offset 0x42 of a directory entry.
constexpr uint8_t kTypeUnused = 0;
constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;

// Every header must start with these eight bytes, and load() rejects a file that does not.
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Little-endian readers. For example, the bytes 0x3E 0x00 read as 0x003E.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) {
    return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
// Little-endian writers, the mirror of the readers above.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// ASCII is folded directly, so it does not depend on the locale. Other units go through towupper,
// whose result follows the current C locale.
char16_t upper(char16_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
    return static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
}

// The directory's order: shorter names first, then unit by unit, case-blind.
int compareNames(const std::u16string& a, const std::u16string& b) {
    // Length decides first. For example, "Z" sorts before "aa" because 1 < 2, and only names of
    // equal length are compared unit by unit.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        const char16_t x = upper(a[i]);
        const char16_t y = upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool validName(const std::u16string& n) {
    // The limit of 31 units leaves room for the terminator in the 64-byte name field: 31 * 2 + 2 =
    // 64.
    if (n.empty() || n.size() > 31) return false;
    for (char16_t c : n)
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!' || c == 0) return false;
    return true;
}

// An in-memory directory entry. `children` keeps insertion order, and the on-disk tree is rebuilt
// from it each time metadata is written.
struct Entry {
    uint8_t type = kTypeUnused;
    std::u16string name;
    uint32_t parent = kNoStream;
    std::vector<uint32_t> children;
    uint8_t clsid[16] = {};
    uint32_t stateBits = 0;
    uint64_t created = 0;
    uint64_t modified = 0;
    uint64_t size = 0;
    std::vector<uint32_t> chain;  // regular streams: their sectors in order
    std::string bytes;            // small streams: their contents
    // Tree links, used while loading and saving only.
    uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    // The tree colour byte. buildTree sets it again on every metadata write.
    uint8_t color = 1;
    // The first sector of the stream, or of the mini chain for small streams. writeMetadata
    // recomputes it before writing.
    uint32_t start = kEndOfChain;
    // Set from the file-wide counter in addEntry. A handle whose generation differs from the
    // slot's fails alive().
    uint64_t generation = 0;
};

}  // namespace

// Holds all state of one open file. Its members take no lock themselves; the Storage and Stream
// wrappers below lock mutex() before calling in.
class CompoundFile {
public:
    // A writable file that was created or opened successfully commits once more here. Closing the
    // descriptor then drops the flock.
    ~CompoundFile() {
        if (fd_ >= 0) {
            if (writable_ && ready_) commitLocked();
            ::close(fd_);
        }
    }

    // Checks the sector size, opens the file without truncating it, takes the lock, truncates,
    // then commits an empty file holding only the root entry.
    HRESULT create(const std::string& path, const CreateOptions& o) {
        if (o.sectorSize != 512 && o.sectorSize != 4096)
            return fail(STG_E_INVALIDPARAMETER, "sector size must be 512 or 4096");
        options_ = o;
        // Truncated only once the lock is ours: the file may be another
        // writer's open recording.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return fail(STG_E_ACCESSDENIED, "cannot create " + path + ": " + strerror(errno));
        // If this fails, the descriptor stays open until the destructor closes it. ready_ stays
        // false, so no commit runs.
        HRESULT hr = lockForWriting(path);
        if (FAILED(hr)) return hr;
        if (::ftruncate(fd_, 0) != 0)
            return fail(STG_E_ACCESSDENIED, "cannot truncate " + path + ": " + strerror(errno));
        writable_ = true;
        ss_ = o.sectorSize;
        // Slot 0 always holds the root. addEntry never hands it out.
        entries_.resize(1);
        entries_[0].type = kTypeRoot;
        entries_[0].name = u"Root Entry";
        // metaDirty_ makes the first commit write the mini stream, directory, FAT and header, so
        // the new file is valid on disk at once.
        metaDirty_ = true;
        // Starts the clock for time-based commits.
        lastCommit_ = std::chrono::steady_clock::now();
        hr = commitLocked();
        // ready_ controls whether the destructor commits.
        ready_ = SUCCEEDED(hr);
        return hr;
    }

    // Read-only opens take no lock. load() builds every in-memory table from the file.
    HRESULT open(const std::string& path, bool writable, const CreateOptions& o) {
        options_ = o;
        writable_ = writable;
        fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd_ < 0)
            return fail(errno == ENOENT ? STG_E_FILENOTFOUND : STG_E_ACCESSDENIED,
                        "cannot open " + path + ": " + strerror(errno));
        if (writable) {
            const HRESULT locked = lockForWriting(path);
            if (FAILED(locked)) return locked;
        }
        lastCommit_ = std::chrono::steady_clock::now();
        const HRESULT hr = load();
        ready_ = SUCCEEDED(hr);
        return hr;
    }

    const std::string& error() const { return error_; }
    // The mutex is mutable so that const callers such as LastError can lock it.
    std::mutex& mutex() const { return mutex_; }

    // --- directory -----------------------------------------------------------

    HRESULT find(uint32_t storage, const std::string& name, uint32_t* id) {
        // The name is converted and checked before the lookup, so a bad name fails with
        // STG_E_INVALIDNAME rather than not-found. The search is linear, and a match needs equal
        // length plus equal case-blind units, so "data" finds "DATA".
        const std::u16string n = com::toUtf16(name);
        if (!validName(n)) return fail(STG_E_INVALIDNAME, "bad element name \"" + name + "\"");
        for (uint32_t c : entries_[storage].children)
            if (compareNames(entries_[c].name, n) == 0) {
                *id = c;
                return S_OK;
            }
        *id = kNoStream;
        // Returned without touching error_. CreateStream and CreateStorage treat it as the cue to
        // add an entry.
        return STG_E_FILENOTFOUND;
    }

    // Does not look for an existing element of the same name; CreateStream and CreateStorage call
    // find first.
    HRESULT addEntry(uint32_t storage, const std::string& name, uint8_t type, uint32_t* id) {
        if (!writable_) return STG_E_ACCESSDENIED;
        const std::u16string n = com::toUtf16(name);
        if (!validName(n)) return fail(STG_E_INVALIDNAME, "bad element name \"" + name + "\"");
        uint32_t slot = kNoStream;
        // Reuses the lowest unused slot from 1 up, so slots emptied by release are filled before
        // the directory grows.
        for (uint32_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].type == kTypeUnused) {
                slot = i;
                break;
            }
        if (slot == kNoStream) {
            // The entry count is held below kMaxRegSect.
            if (entries_.size() >= kMaxRegSect) return STG_E_MEDIUMFULL;
            slot = static_cast<uint32_t>(entries_.size());
            entries_.emplace_back();
        }
        Entry& e = entries_[slot];
        // The whole entry is reset, then given a generation from the file-wide counter. That
        // number is never repeated, so a handle left over from the slot's previous occupant fails
        // alive().
        e = Entry{};
        e.generation = ++generations_;
        e.type = type;
        e.name = n;
        e.parent = storage;
        // Appended in insertion order. The children are sorted only when the tree is rebuilt at
        // commit.
        entries_[storage].children.push_back(slot);
        metaDirty_ = true;
        *id = slot;
        return S_OK;
    }

    HRESULT destroy(uint32_t storage, const std::string& name) {
        if (!writable_) return STG_E_ACCESSDENIED;
        uint32_t id;
        const HRESULT hr = find(storage, name, &id);
        if (FAILED(hr)) return hr;
        auto& siblings = entries_[storage].children;
        // `id` comes from find on the same storage, so it is always present in this list.
        siblings.erase(std::find(siblings.begin(), siblings.end(), id));
        release(id);
        metaDirty_ = true;
        return S_OK;
    }

    // Releases children first, recursively, then frees the entry's sectors into pendingFree_. The
    // entry becomes unused, so alive() fails for every handle to it because the type no longer
    // matches.
    void release(uint32_t id) {
        Entry& e = entries_[id];
        for (uint32_t c : e.children) release(c);
        freeChain(&e.chain, 0);
        e = Entry{};
    }

    void enumerate(uint32_t storage, std::vector<ElementInfo>* out) {
        out->clear();
        // Lists children in insertion order, not in the directory's name order.
        for (uint32_t c : entries_[storage].children) out->push_back(info(c));
    }

    ElementInfo info(uint32_t id) {
        const Entry& e = entries_[id];
        ElementInfo i;
        i.name = com::toUtf8(e.name);
        // The root counts as a storage here, and storages report size 0.
        i.isStorage = e.type != kTypeStream;
        i.size = e.type == kTypeStream ? e.size : 0;
        return i;
    }

    // The root handle asks for kTypeStorage and passes because a root entry is accepted as a
    // storage. The root's generation stays 0, matching the handle the entry points build.
    bool alive(uint32_t id, uint8_t type, uint64_t generation) const {
        return id < entries_.size() && entries_[id].generation == generation &&
               (entries_[id].type == type ||
                (type == kTypeStorage && entries_[id].type == kTypeRoot));
    }

    Entry& entry(uint32_t id) { return entries_[id]; }
    bool writable() const { return writable_; }

    // --- stream data ---------------------------------------------------------

    HRESULT readAt(uint32_t id, uint64_t offset, void* buffer, size_t bytes, size_t* read) {
        Entry& e = entries_[id];
        *read = 0;
        // Clipped at the end of the stream. For example, with size 100, offset 90 and 50 bytes
        // asked, 10 bytes are read; an offset at or past the end reads 0 bytes and still succeeds.
        if (offset >= e.size) return S_OK;
        bytes = static_cast<size_t>(std::min<uint64_t>(bytes, e.size - offset));
        // Small streams are copied from memory with no file access.
        if (e.size < kCutoff) {
            std::memcpy(buffer, e.bytes.data() + offset, bytes);
            *read = bytes;
            return S_OK;
        }
        HRESULT hr = io(e, offset, static_cast<uint8_t*>(buffer), bytes, false);
        if (SUCCEEDED(hr)) *read = bytes;
        return hr;
    }

    HRESULT writeAt(uint32_t id, uint64_t offset, const void* buffer, size_t bytes) {
        if (!writable_) return STG_E_ACCESSDENIED;
        if (bytes == 0) return S_OK;
        Entry& e = entries_[id];
        // The `end < offset` test catches a uint64 wrap-around.
        const uint64_t end = offset + bytes;
        if (end < offset || end > maxStreamSize())
            return fail(STG_E_DOCFILETOOLARGE, "stream would exceed the format's size limit");
        if (end > e.size) {
            // `offset` is passed as zeroFrom, so the gap between the old end and the write reads
            // as zero while the written range itself is not cleared first.
            const HRESULT hr = resize(e, end, offset);
            if (FAILED(hr)) return hr;
        }
        // e.size already has the new size here, so the branch follows the stream's new form. For
        // example, 200 bytes written at offset 4000 give end 4200, resize moves the stream into
        // sectors, and io writes them.
        if (e.size < kCutoff) {
            std::memcpy(e.bytes.data() + offset, buffer, bytes);
            // Small-stream edits live only in memory. metaDirty_ makes the next commit rebuild the
            // mini stream that holds them.
            metaDirty_ = true;
        } else {
            const HRESULT hr = io(
                e, offset, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), bytes, true);
            if (FAILED(hr)) return hr;
        }
        // Counts bytes toward the commitBytes threshold.
        written_ += bytes;
        // A commit triggered here returns its result as the write's result.
        return maybeCommit();
    }

    HRESULT setSize(uint32_t id, uint64_t size) {
        if (!writable_) return STG_E_ACCESSDENIED;
        if (size > maxStreamSize())
            return fail(STG_E_DOCFILETOOLARGE, "stream would exceed the format's size limit");
        Entry& e = entries_[id];
        if (size == e.size) return S_OK;
        // zeroFrom equals the new size, so when the stream grows every byte from the old end to
        // the new end reads as zero.
        return resize(e, size, size);
    }

    // Writes metadata first, which places the mini stream, mini FAT and directory in fresh chains,
    // then the FAT, DIFAT and header. Once a commit has failed, leaving broken_ set with a message
    // in error_, each later commit returns STG_E_WRITEFAULT without writing.
    HRESULT commitLocked() {
        if (!writable_ || fd_ < 0) return S_OK;
        if (!error_.empty() && broken_) return STG_E_WRITEFAULT;
        HRESULT hr = S_OK;
        if (metaDirty_) hr = writeMetadata();
        // Runs when the directory changed or any FAT entry changed. Overwriting bytes inside an
        // existing regular stream changes neither, so such a commit writes nothing.
        if (SUCCEEDED(hr) && (metaDirty_ || anyFatDirty())) hr = writeAllocation();
        if (SUCCEEDED(hr)) {
            metaDirty_ = false;
            // Sectors freed since the last commit become allocatable only after the new header is
            // on disk, because the old header's chains may still name them.
            freeList_.insert(freeList_.end(), pendingFree_.begin(), pendingFree_.end());
            pendingFree_.clear();
        } else {
            broken_ = true;
        }
        // Both counters restart even after a failure, so maybeCommit does not commit again on
        // every following write.
        written_ = 0;
        lastCommit_ = std::chrono::steady_clock::now();
        return hr;
    }

private:
    // One writer per file (exclusive mode): two writers would each commit
    // their own allocation over the other's. Readers take no lock.
    HRESULT lockForWriting(const std::string& path) {
        // LOCK_NB makes a busy lock fail at once instead of waiting.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return S_OK;
        if (errno == EWOULDBLOCK)
            return fail(STG_E_LOCKVIOLATION, path + " is open for writing elsewhere");
        return fail(STG_E_ACCESSDENIED, "cannot lock " + path + ": " + strerror(errno));
    }

    // Records the message returned by LastError, which every handle of the file shares, and passes
    // the HRESULT through.
    HRESULT fail(HRESULT hr, const std::string& message) {
        error_ = message;
        return hr;
    }
    HRESULT corrupt(const std::string& message) { return fail(STG_E_DOCFILECORRUPT, message); }

    // FAT entries per sector: 128 for 512-byte sectors and 1024 for 4096-byte sectors.
    uint32_t perSector() const { return ss_ / 4; }
    // 2 GiB for 512-byte sectors and 2^44 bytes for 4096-byte sectors.
    uint64_t maxStreamSize() const { return ss_ == 512 ? 0x80000000ull : (1ull << 44); }
    off_t offsetOf(uint32_t sector) const {
        // The header fills the first sector-sized block, so sector n starts at (n + 1) * ss_. For
        // example, with 512-byte sectors, sector 3 starts at byte 2048.
        return static_cast<off_t>((static_cast<uint64_t>(sector) + 1) * ss_);
    }

    HRESULT maybeCommit() {
        // A zero option disables that trigger. The byte count is checked before the elapsed time.
        if (options_.commitBytes && written_ >= options_.commitBytes) return commitLocked();
        if (options_.commitMilliseconds &&
            std::chrono::steady_clock::now() - lastCommit_ >=
                std::chrono::milliseconds(options_.commitMilliseconds))
            return commitLocked();
        return S_OK;
    }

    // --- allocation ----------------------------------------------------------

    void setFat(uint32_t sector, uint32_t value) {
        fat_[sector] = value;
        // Marks the FAT sector that holds this entry. For example, sector 300 with 128 entries per
        // FAT sector dirties FAT sector 2.
        fatDirty_[sector / perSector()] = true;
    }

    // A sector free in both the committed and the current state. `reused` is
    // set when it may hold old bytes.
    HRESULT allocate(uint32_t* sector, bool* reused = nullptr) {
        // The free list is popped from the back; load() orders it so the lowest sector comes out
        // first.
        if (!freeList_.empty()) {
            *sector = freeList_.back();
            freeList_.pop_back();
            if (reused) *reused = true;
        } else {
            if (highWater_ >= kMaxRegSect)
                return fail(STG_E_MEDIUMFULL, "the file has reached the format's sector limit");
            *sector = static_cast<uint32_t>(highWater_++);
            if (reused) *reused = false;
            while (fat_.size() <= *sector) {
                fat_.resize(fat_.size() + perSector(), kFreeSect);
                fatLoc_.push_back(kUnplaced);
                fatDirty_.push_back(true);
                fatPlaced_.push_back(false);
            }
        }
        // Each new sector starts as the end of a chain. growChain links it to its predecessor.
        setFat(*sector, kEndOfChain);
        return S_OK;
    }

    // Frees the sectors of `chain` from index `keep` on; they become usable
    // after the next commit, since the committed state may still name them.
    void freeChain(std::vector<uint32_t>* chain, size_t keep) {
        // With keep 0 the whole chain is freed. For example, a 5-sector chain with keep 2 frees
        // sectors 2 to 4, and chain[1] becomes the end of the chain.
        for (size_t i = keep; i < chain->size(); ++i) {
            setFat((*chain)[i], kFreeSect);
            pendingFree_.push_back((*chain)[i]);
        }
        // min() keeps a `keep` larger than the chain from growing it.
        chain->resize(std::min(keep, chain->size()));
        if (!chain->empty()) setFat(chain->back(), kEndOfChain);
    }

    HRESULT growChain(std::vector<uint32_t>* chain, size_t count, bool zeroReused) {
        // The buffer is 4096 bytes, the largest sector size, so a single write clears any sector.
        static const std::vector<uint8_t> zeros(4096, 0);
        while (chain->size() < count) {
            uint32_t s;
            bool reused;
            const HRESULT hr = allocate(&s, &reused);
            if (FAILED(hr)) return hr;
            // Links the old last sector to the new one before appending it.
            if (!chain->empty()) setFat(chain->back(), s);
            chain->push_back(s);
            // Only reused sectors are cleared, so old bytes of a freed stream never show through.
            // Fresh sectors past the end read as zero anyway.
            if (reused && zeroReused &&
                ::pwrite(fd_, zeros.data(), ss_, offsetOf(s)) != static_cast<ssize_t>(ss_))
                return fail(STG_E_WRITEFAULT, std::string("write failed: ") + strerror(errno));
        }
        return S_OK;
    }

    // Moves a stream between the mini stream and regular sectors as its size
    // crosses the cutoff; bytes from `zeroFrom` to the new size read as zero.
    HRESULT resize(Entry& e, uint64_t size, uint64_t zeroFrom) {
        metaDirty_ = true;
        if (e.size < kCutoff && size < kCutoff) {
            e.bytes.resize(size, '\0');
            e.size = size;
            return S_OK;
        }
        if (e.size < kCutoff) {
            std::string old = std::move(e.bytes);
            e.bytes.clear();
            e.size = 0;
            // For example, a 100-byte stream grown to 5000 bytes with 512-byte sectors gets
            // ceil(5000 / 512) = 10 sectors.
            HRESULT hr = growChain(&e.chain, (size + ss_ - 1) / ss_, true);
            if (FAILED(hr)) return hr;
            e.size = size;
            if (!old.empty()) {
                hr = io(e, 0, reinterpret_cast<uint8_t*>(old.data()), old.size(), true);
                if (FAILED(hr)) return hr;
            }
            // The rest reads as zero already: fresh sectors lie past the end
            // of the file and reused ones were cleared.
            return S_OK;
        }
        if (size < kCutoff) {
            std::string bytes(size, '\0');
            // The kept bytes are read before the chain is freed. The freed sectors go to
            // pendingFree_, so nothing can overwrite them before the commit.
            HRESULT hr = io(e, 0, reinterpret_cast<uint8_t*>(bytes.data()), size, false);
            if (FAILED(hr)) return hr;
            freeChain(&e.chain, 0);
            e.bytes = std::move(bytes);
            e.size = size;
            return S_OK;
        }
        const uint64_t old = e.size;
        if (size < old) {
            // Keeps ceil(size / ss_) sectors. For example, shrinking to 5000 bytes with 512-byte
            // sectors keeps 10.
            freeChain(&e.chain, (size + ss_ - 1) / ss_);
            e.size = size;
            return S_OK;
        }
        // The tail of the old last sector may hold bytes of an earlier, longer
        // stream: it is cleared along with reused sectors.
        const HRESULT hr = growChain(&e.chain, (size + ss_ - 1) / ss_, true);
        if (FAILED(hr)) return hr;
        e.size = size;
        // Clears from the old end up to the old last sector's boundary, or up to zeroFrom if that
        // is lower. For example, with old 5000 and ss 512 the boundary is 5120: setSize(8000)
        // clears 5000..5120, while a write at offset 5050 clears only 5000..5050.
        const uint64_t tailEnd = std::min<uint64_t>(zeroFrom, (old + ss_ - 1) / ss_ * ss_);
        return zeroRange(e, old, tailEnd);
    }

    HRESULT zeroRange(Entry& e, uint64_t from, uint64_t to) {
        // Clears in 64 KiB pieces through io.
        std::vector<uint8_t> zeros(64 * 1024, 0);
        while (from < to) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - from));
            const HRESULT hr = io(e, from, zeros.data(), n, true);
            if (FAILED(hr)) return hr;
            from += n;
        }
        return S_OK;
    }

    // Reads or writes a range of a regular stream, one system call per run of
    // consecutive sectors.
    HRESULT io(const Entry& e, uint64_t offset, uint8_t* data, size_t bytes, bool write) {
        // Worked example with ss 512, chain {7, 8, 9, 20}, offset 100 and 1500 bytes. The first
        // run starts at 412 bytes, grows to 1436 over sectors 8 and 9 and stops at 20, so one call
        // moves 1436 bytes from offsetOf(7) + 100. The next loop moves the last 64 bytes from
        // sector 20.
        while (bytes > 0) {
            size_t index = static_cast<size_t>(offset / ss_);
            const uint32_t within = static_cast<uint32_t>(offset % ss_);
            if (index >= e.chain.size()) return corrupt("stream chain shorter than its size");
            uint64_t run = ss_ - within;
            while (run < bytes && index + 1 < e.chain.size() &&
                   e.chain[index + 1] == e.chain[index] + 1) {
                ++index;
                run += ss_;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(run, bytes));
            // The position comes from the run's first sector, not from the advanced `index`.
            const off_t at = offsetOf(e.chain[static_cast<size_t>(offset / ss_)]) + within;
            size_t done = 0;
            while (done < n) {
                const ssize_t r = write ? ::pwrite(fd_, data + done, n - done, at + done)
                                        : ::pread(fd_, data + done, n - done, at + done);
                // A call interrupted by a signal is retried.
                if (r < 0 && errno == EINTR) continue;
                if (r < 0)
                    return fail(
                        write ? STG_E_WRITEFAULT : STG_E_READFAULT,
                        std::string(write ? "write" : "read") + " failed: " + strerror(errno));
                // A read of 0 means the sector lies past the end of the file, which happens before
                // writeAllocation extends it, so the rest reads as zeros.
                if (r == 0) {
                    if (write) return fail(STG_E_WRITEFAULT, "write failed");
                    std::memset(data + done, 0, n - done);  // sector not yet on disk
                    break;
                }
                done += static_cast<size_t>(r);
            }
            data += n;
            offset += n;
            bytes -= n;
        }
        return S_OK;
    }

    // --- commit --------------------------------------------------------------

    bool anyFatDirty() const {
        return std::find(fatDirty_.begin(), fatDirty_.end(), true) != fatDirty_.end();
    }

    // Frees the old chain and allocates a new one. Freed sectors wait in pendingFree_ and allocate
    // only takes from freeList_ or the high-water mark, so the new copy never overwrites the
    // committed one. Empty data gives an empty chain.
    HRESULT writeChainData(std::vector<uint32_t>* chain, const std::vector<uint8_t>& data) {
        freeChain(chain, 0);
        const HRESULT hr = growChain(chain, (data.size() + ss_ - 1) / ss_, false);
        if (FAILED(hr)) return hr;
        std::vector<uint8_t> sector(ss_);
        for (size_t i = 0; i < chain->size(); ++i) {
            // The last sector is padded with zeros past the data.
            std::fill(sector.begin(), sector.end(), 0);
            const size_t from = i * ss_;
            std::memcpy(sector.data(), data.data() + from,
                        std::min<size_t>(ss_, data.size() - from));
            if (::pwrite(fd_, sector.data(), ss_, offsetOf((*chain)[i])) !=
                static_cast<ssize_t>(ss_))
                return fail(STG_E_WRITEFAULT, std::string("write failed: ") + strerror(errno));
        }
        return S_OK;
    }

    // Builds the balanced red-black tree of a storage's children: the middle
    // element at the top, nodes on the last, partial level red.
    uint32_t buildTree(const std::vector<uint32_t>& sorted, size_t lo, size_t hi, int depth,
                       int blackDepth) {
        if (lo >= hi) return kNoStream;
        const size_t mid = lo + (hi - lo) / 2;
        Entry& e = entries_[sorted[mid]];
        e.color = depth < blackDepth ? 1 : 0;
        e.left = buildTree(sorted, lo, mid, depth + 1, blackDepth);
        e.right = buildTree(sorted, mid + 1, hi, depth + 1, blackDepth);
        return sorted[mid];
    }

    HRESULT writeMetadata() {
        // Mini stream and mini FAT, rebuilt from the small streams.
        std::vector<uint8_t> mini;
        std::vector<uint32_t> miniFat;
        for (Entry& e : entries_) {
            if (e.type != kTypeStream || e.size >= kCutoff) continue;
            // Empty streams take no mini sectors.
            if (e.size == 0) {
                e.start = kEndOfChain;
                continue;
            }
            const uint32_t first = static_cast<uint32_t>(miniFat.size());
            const uint32_t count = static_cast<uint32_t>((e.size + kMiniSector - 1) / kMiniSector);
            for (uint32_t k = 0; k < count; ++k)
                miniFat.push_back(k + 1 < count ? first + k + 1 : kEndOfChain);
            e.start = first;
            mini.insert(mini.end(), e.bytes.begin(), e.bytes.end());
            mini.resize(static_cast<size_t>(first + count) * kMiniSector, 0);
        }
        HRESULT hr = writeChainData(&miniStreamChain_, mini);
        if (FAILED(hr)) return hr;
        std::vector<uint8_t> miniFatBytes(miniFat.size() * 4);
        for (size_t i = 0; i < miniFat.size(); ++i) put32(&miniFatBytes[i * 4], miniFat[i]);
        hr = writeChainData(&miniFatChain_, miniFatBytes);
        if (FAILED(hr)) return hr;

        Entry& root = entries_[0];
        // The root's start and size describe the mini stream.
        root.start = miniStreamChain_.empty() ? kEndOfChain : miniStreamChain_[0];
        root.size = mini.size();

        for (Entry& e : entries_) {
            // A regular stream's size is at least 4096 bytes, so its chain has a first sector.
            // Storages have no data and get start 0.
            if (e.type == kTypeStream && e.size >= kCutoff) e.start = e.chain[0];
            if (e.type == kTypeStorage) e.start = 0;
            // Links are cleared before the trees are rebuilt, so streams keep no child.
            e.left = e.right = e.child = kNoStream;
        }
        for (Entry& e : entries_) {
            if (e.type != kTypeStorage && e.type != kTypeRoot) continue;
            std::vector<uint32_t> sorted = e.children;
            std::sort(sorted.begin(), sorted.end(), [this](uint32_t a, uint32_t b) {
                return compareNames(entries_[a].name, entries_[b].name) < 0;
            });
            int blackDepth = 0;
            while ((size_t{2} << blackDepth) - 1 <= sorted.size()) ++blackDepth;
            e.child = buildTree(sorted, 0, sorted.size(), 0, blackDepth);
        }
        const size_t perDirSector = ss_ / kEntryBytes;
        // The directory is rounded up to whole sectors. For example, 6 entries with 512-byte
        // sectors take 8 slots, and the padding slots stay unused.
        const size_t slots = (entries_.size() + perDirSector - 1) / perDirSector * perDirSector;
        std::vector<uint8_t> dir(slots * kEntryBytes, 0);
        for (size_t i = 0; i < slots; ++i) {
            uint8_t* p = &dir[i * kEntryBytes];
            // Unused slots still get no-stream links.
            put32(p + 0x44, kNoStream);
            put32(p + 0x48, kNoStream);
            put32(p + 0x4C, kNoStream);
            if (i >= entries_.size() || entries_[i].type == kTypeUnused) continue;
            const Entry& e = entries_[i];
            for (size_t k = 0; k < e.name.size(); ++k) put16(p + 2 * k, e.name[k]);
            // The length is in bytes and includes the terminator, so "Root Entry" (10 units) gives
            // 22.
            put16(p + 0x40, static_cast<uint16_t>((e.name.size() + 1) * 2));
            p[0x42] = e.type;
            p[0x43] = e.color;
            put32(p + 0x44, e.left);
            put32(p + 0x48, e.right);
            put32(p + 0x4C, e.child);
            std::memcpy(p + 0x50, e.clsid, 16);
            put32(p + 0x60, e.stateBits);
            // Only storages store timestamps. Root and stream entries keep zeros there.
            if (e.type == kTypeStorage) {
                put64(p + 0x64, e.created);
                put64(p + 0x6C, e.modified);
            }
            // Storages store start 0 and size 0.
            put32(p + 0x74, e.type == kTypeStorage ? 0 : e.start);
            put64(p + 0x78, e.type == kTypeStorage ? 0 : e.size);
        }
        return writeChainData(&dirChain_, dir);
    }

    // Gives every changed FAT sector (and the DIFAT sectors that list them) a
    // new location, writes them, then the header: until the header lands, the
    // old header still names the untouched previous FAT.
    HRESULT writeAllocation() {
        // The last slot of each DIFAT sector holds the next DIFAT sector, so a 512-byte sector
        // lists 127 FAT locations.
        const uint32_t perDifat = perSector() - 1;
        std::vector<bool> difatDirty(difatLoc_.size(), false);
        std::vector<bool> difatPlaced(difatLoc_.size(), false);
        // Each dirty FAT sector is moved to a new location once per commit.
        std::fill(fatPlaced_.begin(), fatPlaced_.end(), false);
        bool changed = true;
        // Placing a sector allocates one, which changes a FAT entry and may dirty or add another
        // FAT or DIFAT sector, so the loop repeats until a pass changes nothing.
        while (changed) {
            changed = false;
            for (size_t i = 0; i < fatLoc_.size(); ++i) {
                if (!fatDirty_[i] || fatPlaced_[i]) continue;
                uint32_t s;
                HRESULT hr = allocate(&s);
                if (FAILED(hr)) return hr;
                setFat(s, kFatSect);
                const uint32_t old = fatLoc_[i];
                fatLoc_[i] = s;
                fatPlaced_[i] = true;
                // The old location goes to pendingFree_. It stays intact for the old header until
                // this commit ends.
                if (old != kUnplaced) {
                    setFat(old, kFreeSect);
                    pendingFree_.push_back(old);
                }
                // FAT sector i from 109 on is listed in DIFAT sector (i - 109) / perDifat. For
                // example, i = 300 with 512-byte sectors falls in DIFAT sector 1.
                if (i >= kHeaderDifat) {
                    const size_t j = (i - kHeaderDifat) / perDifat;
                    if (j < difatDirty.size()) difatDirty[j] = true;
                }
                changed = true;
            }
            // For example, 300 FAT sectors with 512-byte sectors need (300 - 109 + 126) / 127 = 2
            // DIFAT sectors.
            const size_t needed = fatLoc_.size() <= kHeaderDifat
                                      ? 0
                                      : (fatLoc_.size() - kHeaderDifat + perDifat - 1) / perDifat;
            while (difatLoc_.size() < needed) {
                difatLoc_.push_back(kUnplaced);
                difatDirty.push_back(true);
                difatPlaced.push_back(false);
                // A new DIFAT sector changes the next pointer of the one before it.
                if (difatLoc_.size() >= 2) difatDirty[difatLoc_.size() - 2] = true;
                changed = true;
            }
            // Walks from last to first: moving sector j dirties j - 1, which is then placed in the
            // same pass.
            for (size_t j = difatLoc_.size(); j-- > 0;) {
                if (!difatDirty[j] || difatPlaced[j]) continue;
                uint32_t s;
                HRESULT hr = allocate(&s);
                if (FAILED(hr)) return hr;
                setFat(s, kDifSect);
                const uint32_t old = difatLoc_[j];
                difatLoc_[j] = s;
                difatPlaced[j] = true;
                if (old != kUnplaced) {
                    setFat(old, kFreeSect);
                    pendingFree_.push_back(old);
                }
                if (j > 0) difatDirty[j - 1] = true;  // its next pointer moved
                changed = true;
            }
        }

        // The file must cover every sector named, even unwritten ones.
        const off_t needed = offsetOf(static_cast<uint32_t>(highWater_));
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_size < needed && ::ftruncate(fd_, needed) != 0)
            return fail(STG_E_MEDIUMFULL, std::string("cannot grow the file: ") + strerror(errno));

        std::vector<uint8_t> sector(ss_);
        // Only FAT sectors moved in this commit are written, each at its new location.
        for (size_t i = 0; i < fatLoc_.size(); ++i) {
            if (!fatPlaced_[i]) continue;
            for (uint32_t k = 0; k < perSector(); ++k)
                put32(&sector[k * 4], fat_[i * perSector() + k]);
            if (::pwrite(fd_, sector.data(), ss_, offsetOf(fatLoc_[i])) !=
                static_cast<ssize_t>(ss_))
                return fail(STG_E_WRITEFAULT, std::string("write failed: ") + strerror(errno));
            fatDirty_[i] = false;
        }
        for (size_t j = 0; j < difatLoc_.size(); ++j) {
            if (!difatPlaced[j]) continue;
            for (uint32_t k = 0; k < perDifat; ++k) {
                const size_t i = kHeaderDifat + j * perDifat + k;
                // Slots past the last FAT sector are filled as free.
                put32(&sector[k * 4], i < fatLoc_.size() ? fatLoc_[i] : kFreeSect);
            }
            // Each DIFAT sector ends with the next one's location, or end-of-chain.
            put32(&sector[perDifat * 4], j + 1 < difatLoc_.size() ? difatLoc_[j + 1] : kEndOfChain);
            if (::pwrite(fd_, sector.data(), ss_, offsetOf(difatLoc_[j])) !=
                static_cast<ssize_t>(ss_))
                return fail(STG_E_WRITEFAULT, std::string("write failed: ") + strerror(errno));
        }
        // The sync puts the new FAT, DIFAT and metadata chains on disk before the header that
        // names them is written.
        if (::fdatasync(fd_) != 0)
            return fail(STG_E_WRITEFAULT, std::string("flush failed: ") + strerror(errno));

        std::vector<uint8_t> header(ss_, 0);
        uint8_t* h = header.data();
        std::memcpy(h, kSignature, 8);
        put16(h + 0x18, 0x003E);
        // Version 3 goes with 512-byte sectors (shift 9) and version 4 with 4096-byte sectors
        // (shift 12). The mini sector shift of 6 gives 64 bytes.
        put16(h + 0x1A, ss_ == 512 ? 3 : 4);
        put16(h + 0x1C, 0xFFFE);
        put16(h + 0x1E, ss_ == 512 ? 9 : 12);
        put16(h + 0x20, 6);
        // The directory sector count is written only for 4096-byte sectors, and 0 otherwise.
        put32(h + 0x28, ss_ == 512 ? 0 : static_cast<uint32_t>(dirChain_.size()));
        put32(h + 0x2C, static_cast<uint32_t>(fatLoc_.size()));
        put32(h + 0x30, dirChain_.empty() ? kEndOfChain : dirChain_[0]);
        put32(h + 0x38, static_cast<uint32_t>(kCutoff));
        put32(h + 0x3C, miniFatChain_.empty() ? kEndOfChain : miniFatChain_[0]);
        put32(h + 0x40, static_cast<uint32_t>(miniFatChain_.size()));
        put32(h + 0x44, difatLoc_.empty() ? kEndOfChain : difatLoc_[0]);
        put32(h + 0x48, static_cast<uint32_t>(difatLoc_.size()));
        // The first 109 FAT locations; slots past the FAT count are marked free.
        for (uint32_t k = 0; k < kHeaderDifat; ++k)
            put32(h + 0x4C + 4 * k, k < fatLoc_.size() ? fatLoc_[k] : kFreeSect);
        // Until this write and the sync after it finish, the old header and the tables it names
        // stay valid on disk.
        if (::pwrite(fd_, header.data(), ss_, 0) != static_cast<ssize_t>(ss_))
            return fail(STG_E_WRITEFAULT, std::string("write failed: ") + strerror(errno));
        if (::fdatasync(fd_) != 0)
            return fail(STG_E_WRITEFAULT, std::string("flush failed: ") + strerror(errno));
        return S_OK;
    }

    // --- load ----------------------------------------------------------------

    HRESULT readSector(uint32_t sector, uint8_t* out) {
        // Bounded by the sector count taken at load, and a short read is reported as truncation.
        if (sector >= fileSectors_) return corrupt("sector number out of range");
        size_t done = 0;
        while (done < ss_) {
            const ssize_t r = ::pread(fd_, out + done, ss_ - done, offsetOf(sector) + done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return fail(STG_E_READFAULT, "file is truncated");
            done += static_cast<size_t>(r);
        }
        return S_OK;
    }

    // Follows a chain through `table`, claiming every link in `owner`: a
    // link out of range, claimed twice (a cycle or two chains sharing a
    // sector) or too long for `maxLength` makes the file corrupt.
    HRESULT walk(const std::vector<uint32_t>& table, std::vector<bool>& owner, uint32_t start,
                 uint64_t maxLength, const char* what, std::vector<uint32_t>* out) {
        out->clear();
        uint32_t s = start;
        while (s != kEndOfChain) {
            if (s >= table.size() || s >= owner.size())
                return corrupt(std::string(what) + ": sector number out of range");
            if (owner[s]) return corrupt(std::string(what) + ": sector chain loops or is shared");
            if (out->size() >= maxLength) return corrupt(std::string(what) + ": chain too long");
            owner[s] = true;
            out->push_back(s);
            s = table[s];
        }
        return S_OK;
    }

    // Checks the header, collects FAT locations from the header and the DIFAT, reads the FAT, the
    // directory and its trees, then the mini FAT, the mini stream and each stream's chain,
    // claiming each sector in `owner` once. Finally it sets up the state a writer needs.
    HRESULT load() {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(STG_E_READFAULT, "cannot stat the file");
        const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
        uint8_t h[512];
        if (fileSize < 512 || ::pread(fd_, h, 512, 0) != 512)
            return fail(STG_E_INVALIDHEADER, "file too short for a compound-file header");
        if (std::memcmp(h, kSignature, 8) != 0)
            return fail(STG_E_INVALIDHEADER, "not a compound file (bad signature)");
        if (get16(h + 0x1C) != 0xFFFE) return fail(STG_E_INVALIDHEADER, "bad byte-order mark");
        const uint16_t major = get16(h + 0x1A);
        const uint16_t shift = get16(h + 0x1E);
        if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)))
            return fail(STG_E_INVALIDHEADER, "unsupported version or sector size");
        if (get16(h + 0x20) != 6 || get32(h + 0x38) != kCutoff)
            return fail(STG_E_INVALIDHEADER, "unsupported mini sector size or cutoff");
        // For example, shift 9 gives ss_ = 512.
        ss_ = 1u << shift;
        if (fileSize < ss_) return corrupt("file is truncated inside its header sector");
        // Counts whole sectors after the header, so a partial trailing sector is ignored. For
        // example, a 2100-byte file with 512-byte sectors has (2100 - 512) / 512 = 3.
        fileSectors_ = (fileSize - ss_) / ss_;
        if (fileSectors_ > kMaxRegSect) fileSectors_ = kMaxRegSect;

        const uint32_t nFat = get32(h + 0x2C);
        const uint32_t nDifat = get32(h + 0x48);
        // Both counts are checked against the file size before any table is read.
        if (nFat > fileSectors_) return corrupt("FAT sector count larger than the file");
        if (nDifat > fileSectors_) return corrupt("DIFAT sector count larger than the file");
        std::vector<bool> owner(fileSectors_, false);
        for (uint32_t k = 0; k < std::min(nFat, kHeaderDifat); ++k)
            fatLoc_.push_back(get32(h + 0x4C + 4 * k));
        std::vector<uint8_t> sector(ss_);
        uint32_t d = get32(h + 0x44);
        const uint32_t perDifat = perSector() - 1;
        // The DIFAT is followed until nFat locations are known. The count, not an end marker,
        // stops it.
        while (fatLoc_.size() < nFat) {
            if (difatLoc_.size() >= nDifat) return corrupt("DIFAT shorter than the FAT");
            if (d >= fileSectors_) return corrupt("DIFAT: sector number out of range");
            if (owner[d]) return corrupt("DIFAT: sector chain loops");
            owner[d] = true;
            difatLoc_.push_back(d);
            HRESULT hr = readSector(d, sector.data());
            if (FAILED(hr)) return hr;
            // The last DIFAT sector may be read only in part.
            for (uint32_t k = 0; k < perDifat && fatLoc_.size() < nFat; ++k)
                fatLoc_.push_back(get32(&sector[k * 4]));
            d = get32(&sector[perDifat * 4]);
        }
        fat_.reserve(static_cast<size_t>(nFat) * perSector());
        // Each FAT sector is claimed in `owner`, so no data chain can also claim it.
        for (uint32_t loc : fatLoc_) {
            if (loc >= fileSectors_) return corrupt("FAT: sector number out of range");
            if (owner[loc]) return corrupt("FAT: a FAT sector is listed twice");
            owner[loc] = true;
            HRESULT hr = readSector(loc, sector.data());
            if (FAILED(hr)) return hr;
            for (uint32_t k = 0; k < perSector(); ++k) fat_.push_back(get32(&sector[k * 4]));
        }

        // Directory.
        HRESULT hr = walk(fat_, owner, get32(h + 0x30), fileSectors_, "directory", &dirChain_);
        if (FAILED(hr)) return hr;
        if (dirChain_.empty()) return corrupt("directory is empty");
        const size_t perDirSector = ss_ / kEntryBytes;
        // Holds padding slots too; they stay unused.
        std::vector<Entry> raw(dirChain_.size() * perDirSector);
        for (size_t c = 0; c < dirChain_.size(); ++c) {
            hr = readSector(dirChain_[c], sector.data());
            if (FAILED(hr)) return hr;
            for (size_t k = 0; k < perDirSector; ++k) {
                const uint8_t* p = &sector[k * kEntryBytes];
                Entry& e = raw[c * perDirSector + k];
                e.type = p[0x42];
                const uint16_t nameBytes = get16(p + 0x40);
                if (e.type != kTypeUnused) {
                    if (nameBytes < 2 || nameBytes > 64 || nameBytes % 2)
                        return corrupt("directory entry with a bad name length");
                    // The name length includes the terminator, so the loop stops 2 bytes short.
                    // For example, 22 bytes give 10 units.
                    for (uint16_t n = 0; n + 2 < nameBytes; n += 2)
                        e.name.push_back(static_cast<char16_t>(get16(p + n)));
                }
                e.color = p[0x43];
                e.left = get32(p + 0x44);
                e.right = get32(p + 0x48);
                e.child = get32(p + 0x4C);
                std::memcpy(e.clsid, p + 0x50, 16);
                e.stateBits = get32(p + 0x60);
                e.created = get64(p + 0x64);
                e.modified = get64(p + 0x6C);
                e.start = get32(p + 0x74);
                e.size = get64(p + 0x78);
                if (ss_ == 512) e.size &= 0xFFFFFFFFu;  // version 3 leaves the high half undefined
            }
        }
        if (raw[0].type != kTypeRoot) return corrupt("first directory entry is not the root");

        // Walk the trees: every entry once, reached from the root only.
        std::vector<bool> seen(raw.size(), false);
        seen[0] = true;
        std::vector<std::pair<uint32_t, uint32_t>> todo;  // (node, storage)
        if (raw[0].child != kNoStream) todo.emplace_back(raw[0].child, 0);
        while (!todo.empty()) {
            const auto [node, storage] = todo.back();
            todo.pop_back();
            if (node >= raw.size()) return corrupt("directory: entry number out of range");
            if (seen[node]) return corrupt("directory: the tree loops or shares an entry");
            seen[node] = true;
            Entry& e = raw[node];
            // Only storages and streams may hang in a tree.
            if (e.type != kTypeStorage && e.type != kTypeStream)
                return corrupt("directory: tree names an unused or root entry");
            e.parent = storage;
            raw[storage].children.push_back(node);
            if (e.left != kNoStream) todo.emplace_back(e.left, storage);
            if (e.right != kNoStream) todo.emplace_back(e.right, storage);
            if (e.type == kTypeStorage && e.child != kNoStream) todo.emplace_back(e.child, node);
        }

        // Mini FAT and mini stream.
        std::vector<uint32_t> miniFat;
        // The mini FAT chain is claimed in the same `owner` as every other sector.
        hr = walk(fat_, owner, get32(h + 0x3C), fileSectors_, "mini FAT", &miniFatChain_);
        if (FAILED(hr)) return hr;
        for (uint32_t s : miniFatChain_) {
            hr = readSector(s, sector.data());
            if (FAILED(hr)) return hr;
            for (uint32_t k = 0; k < perSector(); ++k) miniFat.push_back(get32(&sector[k * 4]));
        }
        Entry& root = raw[0];
        hr = walk(fat_, owner, root.start, fileSectors_, "mini stream", &miniStreamChain_);
        if (FAILED(hr)) return hr;
        // The root's size gives the mini stream's length and must fit in its chain.
        if (root.size > static_cast<uint64_t>(miniStreamChain_.size()) * ss_)
            return corrupt("mini stream size larger than its chain");
        std::vector<uint8_t> mini(static_cast<size_t>(root.size));
        // Reads only the sectors that hold the first root.size bytes.
        for (size_t c = 0; c * ss_ < mini.size(); ++c) {
            hr = readSector(miniStreamChain_[c], sector.data());
            if (FAILED(hr)) return hr;
            std::memcpy(&mini[c * ss_], sector.data(),
                        std::min<size_t>(ss_, mini.size() - c * ss_));
        }
        // Sized to the smaller of the mini FAT length and the whole mini sectors present, so walk
        // rejects a mini chain that points past either.
        std::vector<bool> miniOwner(std::min<size_t>(miniFat.size(), mini.size() / kMiniSector),
                                    false);

        for (size_t i = 1; i < raw.size(); ++i) {
            Entry& e = raw[i];
            // Entries no tree reaches are reset to unused, and their sectors end up free below.
            if (!seen[i]) {
                e = Entry{};
                continue;
            }
            if (e.type != kTypeStream) continue;
            std::vector<uint32_t> chain;
            if (e.size < kCutoff) {
                // For example, a 100-byte stream may use at most 2 mini sectors.
                hr = walk(miniFat, miniOwner, e.size == 0 ? kEndOfChain : e.start,
                          (e.size + kMiniSector - 1) / kMiniSector, "mini stream chain", &chain);
                if (FAILED(hr)) return hr;
                if (static_cast<uint64_t>(chain.size()) * kMiniSector < e.size)
                    return corrupt("stream size larger than its mini chain");
                e.bytes.resize(static_cast<size_t>(e.size));
                for (size_t c = 0; c < chain.size(); ++c) {
                    const size_t n =
                        std::min<size_t>(kMiniSector, e.bytes.size() - c * kMiniSector);
                    // chain[c] is below miniOwner's size, which is at most mini.size() / 64, so
                    // the copy stays inside `mini`.
                    std::memcpy(&e.bytes[c * kMiniSector], &mini[chain[c] * size_t{kMiniSector}],
                                n);
                }
            } else {
                // Checked before the walk so that the link limit below stays within the file.
                if (e.size > static_cast<uint64_t>(fileSectors_) * ss_)
                    return corrupt("stream size larger than the file");
                hr = walk(fat_, owner, e.start, (e.size + ss_ - 1) / ss_, "stream chain", &e.chain);
                if (FAILED(hr)) return hr;
                if (static_cast<uint64_t>(e.chain.size()) * ss_ < e.size)
                    return corrupt("stream size larger than its chain");
            }
        }
        entries_ = std::move(raw);
        for (Entry& e : entries_)
            if (e.type == kTypeStorage || e.type == kTypeRoot) e.size = 0;

        // The writer's view: what the committed state does not use is free.
        fatDirty_.assign(fatLoc_.size(), false);
        fatPlaced_.assign(fatLoc_.size(), false);
        highWater_ = fileSectors_;
        // Extends the FAT to cover every sector in the file. For example, 2 FAT sectors (256
        // entries) in a 300-sector file with 512-byte sectors get one more, which is unplaced and
        // dirty.
        while (fat_.size() < highWater_) {
            fat_.resize(fat_.size() + perSector(), kFreeSect);
            fatLoc_.push_back(kUnplaced);
            fatDirty_.push_back(true);
            fatPlaced_.push_back(false);
        }
        // Only writers need a free list. Any sector no chain claimed is free; its FAT entry is
        // changed only when it is not already free, so a consistent file loads without dirty FAT
        // sectors.
        if (writable_) {
            for (uint32_t s = 0; s < highWater_; ++s) {
                if (owner[s]) continue;
                if (fat_[s] != kFreeSect) setFat(s, kFreeSect);  // lost sectors come back
                freeList_.push_back(s);
            }
            // The list was filled in ascending order and allocate pops from the back, so reversing
            // it hands out the lowest sector first.
            std::reverse(freeList_.begin(), freeList_.end());  // lowest first
        }
        return S_OK;
    }

    mutable std::mutex mutex_;
    int fd_ = -1;
    bool writable_ = false;
    // Set by a failed commit. See commitLocked.
    bool broken_ = false;
    // True once create or open has succeeded.
    bool ready_ = false;
    CreateOptions options_;
    uint32_t ss_ = 512;
    // The number of sectors present when the file was loaded. It bounds readSector.
    uint64_t fileSectors_ = 0;
    // The next sector number never handed out.
    uint64_t highWater_ = 0;
    // The whole FAT, perSector() entries per FAT sector. fatLoc_ gives each FAT sector's position,
    // or kUnplaced.
    std::vector<uint32_t> fat_;
    std::vector<uint32_t> fatLoc_;
    // fatDirty_ means changed since the last commit; fatPlaced_ means moved during the current
    // commit.
    std::vector<bool> fatDirty_;
    std::vector<bool> fatPlaced_;
    std::vector<uint32_t> difatLoc_;
    // freeList_ holds sectors free in both the committed and the current state. pendingFree_ holds
    // sectors freed now that the committed state may still name.
    std::vector<uint32_t> freeList_;
    std::vector<uint32_t> pendingFree_;
    std::vector<Entry> entries_;
    // Chains of the three metadata streams. They are rewritten at new locations on each metadata
    // commit.
    std::vector<uint32_t> dirChain_, miniFatChain_, miniStreamChain_;
    bool metaDirty_ = false;
    // File-wide counter for addEntry, so generations never repeat.
    uint64_t generations_ = 0;
    // Bytes written since the last commit.
    uint64_t written_ = 0;
    std::chrono::steady_clock::time_point lastCommit_;
    std::string error_;
};

std::string Storage::LastError() const {
    // Returns the latest failure message of the whole file, which all handles share.
    std::lock_guard<std::mutex> lock(file_->mutex());
    return file_->error();
}

std::string Stream::LastError() const {
    std::lock_guard<std::mutex> lock(file_->mutex());
    return file_->error();
}

// --- Storage -------------------------------------------------------------

#define SCOPE_LOCK_STORAGE()                          \
    std::lock_guard<std::mutex> lock(file_->mutex()); \
    if (!file_->alive(id_, kTypeStorage, generation_)) return STG_E_REVERTED

// An existing stream of that name is cut to size 0 and keeps its generation, so handles already
// open on it stay valid. A storage of that name gives STG_E_FILEALREADYEXISTS.
HRESULT Storage::CreateStream(const std::string& name, std::shared_ptr<Stream>* stream) {
    if (!stream) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STORAGE();
    uint32_t id;
    HRESULT hr = file_->find(id_, name, &id);
    if (SUCCEEDED(hr)) {
        if (file_->entry(id).type != kTypeStream) return STG_E_FILEALREADYEXISTS;
        hr = file_->setSize(id, 0);
        if (FAILED(hr)) return hr;
    } else if (hr == STG_E_FILENOTFOUND) {
        hr = file_->addEntry(id_, name, kTypeStream, &id);
        if (FAILED(hr)) return hr;
    } else {
        return hr;
    }
    stream->reset(new Stream(file_, id, file_->entry(id).generation));
    return S_OK;
}

HRESULT Storage::OpenStream(const std::string& name, std::shared_ptr<Stream>* stream) {
    if (!stream) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STORAGE();
    uint32_t id;
    const HRESULT hr = file_->find(id_, name, &id);
    if (FAILED(hr)) return hr;
    // A storage of that name reads as not found for a stream open.
    if (file_->entry(id).type != kTypeStream) return STG_E_FILENOTFOUND;
    stream->reset(new Stream(file_, id, file_->entry(id).generation));
    return S_OK;
}

// An existing storage of that name is opened as it is, not emptied.
HRESULT Storage::CreateStorage(const std::string& name, std::shared_ptr<Storage>* storage) {
    if (!storage) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STORAGE();
    uint32_t id;
    HRESULT hr = file_->find(id_, name, &id);
    if (SUCCEEDED(hr)) {
        if (file_->entry(id).type != kTypeStorage) return STG_E_FILEALREADYEXISTS;
    } else if (hr == STG_E_FILENOTFOUND) {
        hr = file_->addEntry(id_, name, kTypeStorage, &id);
        if (FAILED(hr)) return hr;
    } else {
        return hr;
    }
    storage->reset(new Storage(file_, id, file_->entry(id).generation));
    return S_OK;
}

HRESULT Storage::OpenStorage(const std::string& name, std::shared_ptr<Storage>* storage) {
    if (!storage) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STORAGE();
    uint32_t id;
    const HRESULT hr = file_->find(id_, name, &id);
    if (FAILED(hr)) return hr;
    if (file_->entry(id).type != kTypeStorage) return STG_E_FILENOTFOUND;
    storage->reset(new Storage(file_, id, file_->entry(id).generation));
    return S_OK;
}

HRESULT Storage::EnumElements(std::vector<ElementInfo>* elements) {
    if (!elements) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STORAGE();
    file_->enumerate(id_, elements);
    return S_OK;
}

// Destroying a storage frees its whole subtree, and handles to any element in it then return
// STG_E_REVERTED.
HRESULT Storage::DestroyElement(const std::string& name) {
    SCOPE_LOCK_STORAGE();
    return file_->destroy(id_, name);
}

HRESULT Storage::Stat(ElementInfo* info) {
    if (!info) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STORAGE();
    *info = file_->info(id_);
    return S_OK;
}

HRESULT Storage::Commit() {
    SCOPE_LOCK_STORAGE();
    return file_->commitLocked();
}

// --- Stream --------------------------------------------------------------

#define SCOPE_LOCK_STREAM()                           \
    std::lock_guard<std::mutex> lock(file_->mutex()); \
    if (!file_->alive(id_, kTypeStream, generation_)) return STG_E_REVERTED

HRESULT Stream::ReadAt(uint64_t offset, void* buffer, size_t bytes, size_t* read) {
    size_t dummy;
    // `read` may be null, and it reads 0 on every early return.
    if (!read) read = &dummy;
    *read = 0;
    // A null buffer is allowed only when no bytes are asked for.
    if (!buffer && bytes) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STREAM();
    return file_->readAt(id_, offset, buffer, bytes, read);
}

HRESULT Stream::WriteAt(uint64_t offset, const void* buffer, size_t bytes) {
    if (!buffer && bytes) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STREAM();
    return file_->writeAt(id_, offset, buffer, bytes);
}

HRESULT Stream::Read(void* buffer, uint32_t bytes, uint32_t* read) {
    size_t n = 0;
    const HRESULT hr = ReadAt(position_, buffer, bytes, &n);
    // The position advances by what was actually read, so a short read at the end moves it only
    // that far.
    position_ += n;
    if (read) *read = static_cast<uint32_t>(n);
    return hr;
}

HRESULT Stream::Write(const void* buffer, uint32_t bytes, uint32_t* written) {
    if (written) *written = 0;
    const HRESULT hr = WriteAt(position_, buffer, bytes);
    if (SUCCEEDED(hr)) {
        // The position advances only when the write succeeded.
        position_ += bytes;
        if (written) *written = bytes;
    }
    return hr;
}

HRESULT Stream::Seek(int64_t move, int origin, uint64_t* position) {
    int64_t base;
    // For example, with size 100, Seek(-150, kSeekEnd) fails because 100 - 150 < 0. A position
    // past the end is allowed, and a later write fills the gap with zeros.
    if (origin == kSeekSet) {
        base = 0;
    } else if (origin == kSeekCur) {
        base = static_cast<int64_t>(position_);
    } else if (origin == kSeekEnd) {
        // Size() takes the lock itself and gives 0 for a stale handle.
        base = static_cast<int64_t>(Size());
    } else {
        return STG_E_INVALIDFUNCTION;
    }
    if ((move < 0 && base + move < 0)) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(base + move);
    if (position) *position = position_;
    return S_OK;
}

HRESULT Stream::SetSize(uint64_t size) {
    SCOPE_LOCK_STREAM();
    return file_->setSize(id_, size);
}

HRESULT Stream::Stat(ElementInfo* info) {
    if (!info) return STG_E_INVALIDPOINTER;
    SCOPE_LOCK_STREAM();
    *info = file_->info(id_);
    return S_OK;
}

HRESULT Stream::Commit() {
    SCOPE_LOCK_STREAM();
    return file_->commitLocked();
}

uint64_t Stream::Size() const {
    std::lock_guard<std::mutex> lock(file_->mutex());
    // A stale handle reads as size 0 instead of failing.
    return file_->alive(id_, kTypeStream, generation_) ? file_->entry(id_).size : 0;
}

// --- entry points --------------------------------------------------------

HRESULT StgCreateCompoundFile(const std::string& path, const CreateOptions& options,
                              std::shared_ptr<Storage>* root, std::string* error) {
    // A failed create copies its message out, because no handle is returned to ask LastError.
    if (!root) return STG_E_INVALIDPOINTER;
    auto file = std::make_shared<CompoundFile>();
    const HRESULT hr = file->create(path, options);
    if (FAILED(hr)) {
        if (error) *error = file->error();
        return hr;
    }
    // Id 0 is the root, and its generation is always 0.
    root->reset(new Storage(file, 0, 0));
    return S_OK;
}

HRESULT StgOpenCompoundFile(const std::string& path, bool writable, std::shared_ptr<Storage>* root,
                            std::string* error, const CreateOptions& options) {
    if (!root) return STG_E_INVALIDPOINTER;
    auto file = std::make_shared<CompoundFile>();
    HRESULT hr;
    // load() sizes buffers from values in the file, so a failed allocation is turned into
    // E_OUTOFMEMORY with a message.
    try {
        hr = file->open(path, writable, options);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
        if (error) *error = "out of memory while reading the file";
        return hr;
    }
    if (FAILED(hr)) {
        if (error) *error = file->error();
        return hr;
    }
    // The root handle matches the root entry's unchanging id 0 and generation 0.
    root->reset(new Storage(file, 0, 0));
    return S_OK;
}

}  // namespace storage
