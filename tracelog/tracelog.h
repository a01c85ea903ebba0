// TraceLog's binary interface. TraceLog keeps log lines in memory until they
// are exported; clients load libtracelog.so at run time, look up the two
// exports below and then work only through the object's function table.
//
// Text crosses this boundary as zero-terminated UTF-16 (char16_t). Exported
// files are UTF-16LE without a byte-order mark.
//
// Scrambled exports combine every byte with a 27-byte key: byte at file offset
// i is XOR-ed with key[i % 27]. The key is a setting: the file named by the
// environment variable SCOPE_TRACELOG_KEY_FILE, else
// $XDG_CONFIG_HOME/scopesuite/tracelog.key (~/.config/... when XDG_CONFIG_HOME
// is unset), else the built-in default. The file holds the key as 54 hex
// digits; whitespace between digits is ignored.
#pragma once

#include <stdint.h>
#ifdef __cplusplus
#include <cstddef>
#else
#include <stdbool.h>
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t TraceLogResult;

#define TRACELOG_S_OK ((TraceLogResult)0)
#define TRACELOG_E_POINTER ((TraceLogResult)0x80004003)
#define TRACELOG_E_FAIL ((TraceLogResult)0x80004005)
#define TRACELOG_E_OUTOFMEMORY ((TraceLogResult)0x8007000E)

// Item types; the numbers are what the log stores.
enum TraceLogItemType {
    TRACELOG_MESSAGE = 1,
    TRACELOG_COMMENT = 2,
    TRACELOG_EVENT = 3,
    TRACELOG_ERROR = 4,
    TRACELOG_WARNING = 5
};

// Export blocks are at most this many bytes; a multiple of the key length.
#define TRACELOG_BLOCK_BYTES 2700000
#define TRACELOG_KEY_BYTES 27

typedef struct TraceLog TraceLog;

// Every function takes the object it was reached through. The order of the
// entries is part of the binary interface.
typedef struct TraceLogTable {
    void (*Clear)(TraceLog* log);
    int32_t (*Count)(TraceLog* log);
    void (*Message)(TraceLog* log, const char16_t* text);
    void (*Comment)(TraceLog* log, const char16_t* text);
    void (*Event)(TraceLog* log, const char16_t* text);
    void (*Error)(TraceLog* log, const char16_t* text);
    void (*Warning)(TraceLog* log, const char16_t* text);
    // Renders queued items (prefix + text) into `buffer` as UTF-16LE and
    // removes them; stops before an item that does not fit with 4 bytes to
    // spare. Returns the number of bytes written.
    int32_t (*Drain)(TraceLog* log, void* buffer, int32_t size);
    bool (*ExportToFile)(TraceLog* log, const char16_t* fileName, bool scramble);
    // Not available on this platform yet: queues nothing.
    void (*AddComment)(TraceLog* log);
    // Not available on this platform yet: answers false.
    bool (*ExportWithDialog)(TraceLog* log, bool scramble);
} TraceLogTable;

// The table pointer is the object's first field, so a TraceLog* is used like
// an interface pointer: log->table->Message(log, text).
struct TraceLog {
    const TraceLogTable* table;
};

// *pLog must be null on entry; receives a new log object.
typedef TraceLogResult (*TraceLogGetInterfaceFn)(TraceLog** pLog);
// Frees the object and the lines still queued in it; *pLog becomes null.
typedef TraceLogResult (*TraceLogFreeInterfaceFn)(TraceLog** pLog);

// The library's two exports, for callers that link to it directly.
TraceLogResult GetInterface(TraceLog** pLog);
TraceLogResult FreeInterface(TraceLog** pLog);

#define TRACELOG_LIBRARY_NAME "libtracelog.so"
#define TRACELOG_GET_INTERFACE "GetInterface"
#define TRACELOG_FREE_INTERFACE "FreeInterface"

#ifdef __cplusplus
}
#endif
