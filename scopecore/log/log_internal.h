// Internals of the log client that tests look at; not part of ScopeCore's API.
#pragma once

#include <string>
#include <string_view>

#include "tracelog/tracelog.h"

namespace scopecore::detail {

// The TraceLog object the client writes to, or null when TraceLog is not
// loaded. Lines can be read back through its table (Drain).
TraceLog* boundTraceLog();

// Appends UTF-8 `text` to `out` as UTF-16; malformed bytes become U+FFFD.
void appendUtf16(std::u16string& out, std::string_view text);

}  // namespace scopecore::detail
