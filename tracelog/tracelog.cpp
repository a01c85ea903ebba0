// TraceLog: an in-memory queue of log lines behind a C function table,
// written out to a UTF-16LE file on request.

#include "tracelog/tracelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tracelog/tracelog_key.h"

namespace {

struct Item {
    Item* next = nullptr;
    int32_t type = 0;
    char16_t* text = nullptr;  // not terminated; null for an empty line
    size_t bytes = 0;
};

struct LogObject : TraceLog {
    LogObject* nextLive = nullptr;
    std::mutex lock;
    int32_t sessionIndex = 0;
    int32_t count = 0;
    Item* head = nullptr;
    Item* tail = nullptr;
};

LogObject* self(TraceLog* log) {
    return static_cast<LogObject*>(log);
}

// Diagnostics go to stderr as "<number> <text>"; the log never reports its
// own trouble to callers.
void debugLine(long number, const char* text) {
    std::fprintf(stderr, "%li %s\n", number, text);
}

// The live objects, so that freeing an unknown or already freed object is
// refused instead of corrupting the heap. Nothing here has a destructor:
// clients may free their object from their own exit-time code after this
// library's destructors have run.
std::mutex gLiveLock;
LogObject* gLiveHead = nullptr;
static_assert(std::is_trivially_destructible_v<std::mutex>);

constexpr std::string_view prefixFor(int32_t type) {
    switch (type) {
        case TRACELOG_MESSAGE:
            return "Msg: ";
        case TRACELOG_COMMENT:
            return "Cmt: ";
        case TRACELOG_EVENT:
            return "Evt: ";
        case TRACELOG_ERROR:
            return "Err: ";
        case TRACELOG_WARNING:
            return "Wrn: ";
        default:
            return {};
    }
}

constexpr std::string_view kEmpty = "EMPTY\r\n";
constexpr size_t kDrainReserve = 4;

void freeItem(Item* item) {
    std::free(item->text);
    delete item;
}

void freeAllLocked(LogObject* log) {
    for (Item* item = log->head; item;) {
        Item* next = item->next;
        freeItem(item);
        item = next;
    }
    log->head = log->tail = nullptr;
    log->count = 0;
}

// Builds an item holding a copy of `length` code units of `text`; the copy is
// the only one queueing makes.
Item* makeItem(int32_t type, const char16_t* text, size_t length) {
    Item* item = new (std::nothrow) Item;
    if (!item) {
        debugLine(-1, "Log::PushLogData: Error at creating a LogItem instance");
        return nullptr;
    }
    item->type = type;
    if (length > 0) {
        const size_t bytes = length * sizeof(char16_t);
        item->text = static_cast<char16_t*>(std::malloc(bytes));
        if (!item->text) {
            debugLine(static_cast<long>(bytes), "Log::PushLogData: Cannot get (n) bytes of memory");
            delete item;
            return nullptr;
        }
        std::memcpy(item->text, text, bytes);
        item->bytes = bytes;
    }
    return item;
}

void appendLocked(LogObject* log, Item* item) {
    if (log->tail)
        log->tail->next = item;
    else
        log->head = item;
    log->tail = item;
    ++log->count;
}

void prependLocked(LogObject* log, Item* item) {
    item->next = log->head;
    log->head = item;
    if (!log->tail) log->tail = item;
    ++log->count;
}

void popLocked(LogObject* log, size_t items) {
    while (items-- > 0 && log->head) {
        Item* item = log->head;
        log->head = item->next;
        if (!log->head) log->tail = nullptr;
        --log->count;
        freeItem(item);
    }
}

size_t renderedBytes(const Item& item) {
    const size_t prefix = prefixFor(item.type).size() * 2;
    return prefix + (item.text ? item.bytes : kEmpty.size() * 2);
}

uint8_t* putAscii(uint8_t* out, std::string_view text) {
    for (char c : text) {
        *out++ = static_cast<uint8_t>(c);
        *out++ = 0;
    }
    return out;
}

uint8_t* putUtf16(uint8_t* out, const char16_t* text, size_t bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, text, bytes);
        return out + bytes;
    } else {
        for (size_t i = 0; i < bytes / 2; ++i) {
            *out++ = static_cast<uint8_t>(text[i] & 0xFF);
            *out++ = static_cast<uint8_t>(text[i] >> 8);
        }
        return out;
    }
}

uint8_t* renderItem(uint8_t* out, const Item& item) {
    out = putAscii(out, prefixFor(item.type));
    if (item.text) return putUtf16(out, item.text, item.bytes);
    return putAscii(out, kEmpty);
}

// Renders items from the head into `buffer` without removing them; each
// item must fit with kDrainReserve bytes to spare. Returns the bytes written
// and, in `items`, how many items they hold.
size_t renderLocked(const LogObject* log, uint8_t* buffer, size_t size, size_t& items) {
    items = 0;
    size_t used = 0;
    for (const Item* item = log->head; item; item = item->next) {
        if (prefixFor(item->type).empty()) break;
        const size_t need = renderedBytes(*item);
        if (need + kDrainReserve > size - used) break;
        renderItem(buffer + used, *item);
        used += need;
        ++items;
    }
    return used;
}

void push(TraceLog* log, const char16_t* text, int32_t type, const char* name) {
    if (!log) return;
    if (!text) {
        const std::string line = std::string("Log::") + name + ": An NULL-pointer string";
        debugLine(0, line.c_str());
        return;
    }
    const size_t length = std::char_traits<char16_t>::length(text);
    Item* item = makeItem(type, text, length);
    if (!item) {
        const std::string line =
            std::string("Log::") + name + ": Cannot push message with the (n) length";
        debugLine(static_cast<long>(length * sizeof(char16_t)), line.c_str());
        return;
    }
    LogObject* obj = self(log);
    std::lock_guard guard(obj->lock);
    appendLocked(obj, item);
}

void tlClear(TraceLog* log) {
    if (!log) return;
    LogObject* obj = self(log);
    std::lock_guard guard(obj->lock);
    freeAllLocked(obj);
}

int32_t tlCount(TraceLog* log) {
    if (!log) return 0;
    LogObject* obj = self(log);
    std::lock_guard guard(obj->lock);
    return obj->count;
}

void tlMessage(TraceLog* log, const char16_t* text) {
    push(log, text, TRACELOG_MESSAGE, "Message");
}
void tlComment(TraceLog* log, const char16_t* text) {
    push(log, text, TRACELOG_COMMENT, "Comment");
}
void tlEvent(TraceLog* log, const char16_t* text) {
    push(log, text, TRACELOG_EVENT, "Event");
}
void tlError(TraceLog* log, const char16_t* text) {
    push(log, text, TRACELOG_ERROR, "Error");
}
void tlWarning(TraceLog* log, const char16_t* text) {
    push(log, text, TRACELOG_WARNING, "Warning");
}

int32_t tlDrain(TraceLog* log, void* buffer, int32_t size) {
    if (!log || !buffer || size <= 0) return 0;
    LogObject* obj = self(log);
    std::lock_guard guard(obj->lock);
    size_t items = 0;
    const size_t used =
        renderLocked(obj, static_cast<uint8_t*>(buffer), static_cast<size_t>(size), items);
    popLocked(obj, items);
    return static_cast<int32_t>(used);
}

// Strict conversion for file names: a lone surrogate has no UTF-8 form, and
// guessing one could write to a different file than the caller named.
bool toUtf8(const char16_t* text, std::string& out) {
    out.clear();
    for (size_t i = 0; text[i]; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            const char32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

std::u16string exportEvent(const char16_t* fileName, int32_t sessionIndex) {
    auto widen = [](std::string_view s) { return std::u16string(s.begin(), s.end()); };
    char index[16];
    std::snprintf(index, sizeof index, "%d", static_cast<int>(sessionIndex));
    return widen("---Exported to ") + fileName + widen(" file, the session index: ") +
           widen(index) + widen("---");
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes one rendered block. The key position follows the file offset, so
// the file descrambles the same way whatever sizes the blocks had.
bool writeBlock(int fd, uint8_t* data, size_t size, const tracelog::Key* key, uint64_t& offset) {
    if (key) {
        for (size_t i = 0; i < size; ++i) data[i] ^= (*key)[(offset + i) % TRACELOG_KEY_BYTES];
    }
    if (!writeAll(fd, data, size)) return false;
    offset += size;
    return true;
}

bool tlExportToFile(TraceLog* log, const char16_t* fileName, bool scramble) {
    if (!log) return false;
    std::string path;
    if (!fileName || !*fileName || !toUtf8(fileName, path)) {
        debugLine(0, "Log::ExportToFile: Cannot create a file");
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        debugLine(errno, "Log::ExportToFile: Cannot create a file");
        return false;
    }

    tracelog::Key key{};
    if (scramble) key = tracelog::loadKey();

    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[TRACELOG_BLOCK_BYTES]);
    if (!buffer) {
        debugLine(TRACELOG_BLOCK_BYTES, "Log::ExportToFile: Cannot get memory for data");
        ::close(fd);
        return false;
    }

    LogObject* obj = self(log);
    bool ok = true;
    {
        // Held for the whole export: lines queued meanwhile go to the next one,
        // and two exports never share an event or a line.
        std::lock_guard guard(obj->lock);
        const std::u16string event = exportEvent(fileName, obj->sessionIndex);
        // The event opens the file and has no line end of its own, so it runs
        // into the first exported line.
        Item* item = makeItem(TRACELOG_EVENT, event.data(), event.size());
        if (item) prependLocked(obj, item);
        ++obj->sessionIndex;

        const tracelog::Key* useKey = scramble ? &key : nullptr;
        uint64_t offset = 0;
        while (obj->head) {
            size_t items = 0;
            size_t used = renderLocked(obj, buffer.get(), TRACELOG_BLOCK_BYTES, items);
            uint8_t* data = buffer.get();
            std::vector<uint8_t> large;
            if (items == 0) {
                if (prefixFor(obj->head->type).empty()) break;
                // A single line larger than a block still belongs in the file.
                try {
                    large.resize(renderedBytes(*obj->head));
                } catch (const std::bad_alloc&) {
                    debugLine(static_cast<long>(renderedBytes(*obj->head)),
                              "Log::ExportToFile: Cannot get memory for data");
                    ok = false;
                    break;
                }
                renderItem(large.data(), *obj->head);
                data = large.data();
                used = large.size();
                items = 1;
            }
            // Lines leave the queue only once they are on disk.
            if (!writeBlock(fd, data, used, useKey, offset)) {
                debugLine(errno, "Log::ExportToFile: Cannot write to file");
                ok = false;
                break;
            }
            popLocked(obj, items);
        }
    }
    if (::close(fd) != 0 && ok) {
        debugLine(errno, "Log::ExportToFile: Cannot write to file");
        ok = false;
    }
    return ok;
}

void tlAddComment(TraceLog*) {}

bool tlExportWithDialog(TraceLog*, bool) {
    return false;
}

constexpr TraceLogTable kTable = {
    tlClear, tlCount,        tlMessage,    tlComment,          tlEvent, tlError, tlWarning,
    tlDrain, tlExportToFile, tlAddComment, tlExportWithDialog,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) TraceLogResult GetInterface(TraceLog** pLog) {
    if (!pLog) return TRACELOG_E_POINTER;
    if (*pLog) return TRACELOG_E_FAIL;
    auto* obj = new (std::nothrow) LogObject;
    if (!obj) return TRACELOG_E_OUTOFMEMORY;
    obj->table = &kTable;
    {
        std::lock_guard guard(gLiveLock);
        obj->nextLive = gLiveHead;
        gLiveHead = obj;
    }
    *pLog = obj;
    return TRACELOG_S_OK;
}

extern "C" __attribute__((visibility("default"))) TraceLogResult FreeInterface(TraceLog** pLog) {
    if (!pLog) return TRACELOG_E_POINTER;
    if (!*pLog) return TRACELOG_E_FAIL;
    LogObject* obj = nullptr;
    {
        std::lock_guard guard(gLiveLock);
        LogObject** link = &gLiveHead;
        while (*link && static_cast<TraceLog*>(*link) != *pLog) link = &(*link)->nextLive;
        if (!*link) return TRACELOG_E_FAIL;
        obj = *link;
        *link = obj->nextLive;
    }
    {
        std::lock_guard guard(obj->lock);
        freeAllLocked(obj);
    }
    delete obj;
    *pLog = nullptr;
    return TRACELOG_S_OK;
}
