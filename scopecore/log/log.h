// ScopeCore's log client: formats diagnostic lines and hands them to TraceLog,
// which is loaded at run time. Works (stderr only, when enabled) without it.
#pragma once

#include <cstdarg>

namespace scopecore {

class Log {
public:
    // The process-wide client, bound to TraceLog when ScopeCore loads.
    static Log& instance();

    // printf-style UTF-8 formats; each call is one line.
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Adds "  -  <function> in <file>:<line>" before the line end.
    void ErrorAt(const char* function, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    bool IsAvailable() const;
    // Export through TraceLog's dialog; false without TraceLog.
    bool ExportLog();

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

private:
    Log();
    ~Log();
    struct Impl;
    Impl* impl_;
};

inline Log& log() {
    return Log::instance();
}

}  // namespace scopecore
