// Reads back what ScopeCore logged, through the TraceLog object its log client
// is bound to (the test environment points SCOPECORE_TRACELOG at the library).
#pragma once

#include <string>
#include <vector>

#include "scopecore/log/log_internal.h"

namespace scopecore::test {

// Removes and returns the queued lines ("Err: ...", "Wrn: ...", "Msg: ..."),
// without their line ends. Non-ASCII characters come back as '?'.
inline std::vector<std::string> drainLog() {
    std::vector<std::string> lines;
    TraceLog* log = scopecore::detail::boundTraceLog();
    if (!log) return lines;
    std::vector<char> buffer(1 << 20);
    std::string text;
    for (;;) {
        const int32_t n =
            log->table->Drain(log, buffer.data(), static_cast<int32_t>(buffer.size()));
        if (n <= 0) break;
        for (int32_t i = 0; i + 1 < n; i += 2) {
            const unsigned unit = static_cast<unsigned char>(buffer[i]) |
                                  static_cast<unsigned char>(buffer[i + 1]) << 8;
            text += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

inline bool logged(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

inline bool loggedContaining(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace scopecore::test
