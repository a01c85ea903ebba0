// "0x80030002": how the storage layer writes an HRESULT into its messages.
#pragma once

#include <cstdio>
#include <string>

#include "platform/com/types.h"

namespace scopecore::storage {

inline std::string hresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace scopecore::storage
