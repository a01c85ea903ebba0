/*
 * Implements the text conversions of GUIDs, random GUID generation and task-memory allocation.
 * Parsing narrows UTF-16 text to ASCII and hands it to com::parseGuid with braces required;
 * formatting widens the upper-case text of com::guidToString.
 */
#include "platform/com/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/com/bstr.h"

namespace com {

std::string guidToString(const GUID& g) {
    // Each field fills its width exactly, so the text is always 38 characters and fits here with
    // its terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace com

namespace {

// The braced form is plain ASCII; anything outside it cannot parse.
bool narrow(LPCOLESTR text, std::string& out) {
    for (; *text; ++text) {
        // Copying stops once more than 38 characters are taken, since parseGuid rejects any other
        // length.
        if (*text > 0x7F || out.size() > 38) return false;
        out.push_back(static_cast<char>(*text));
    }
    return true;
}

}  // namespace

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!text || !clsid) return E_POINTER;
    std::string s;
    GUID g{};
    if (!narrow(text, s) || !com::parseGuid(s, g)) return CO_E_CLASSSTRING;
    *clsid = g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
    HRESULT hr = CLSIDFromString(text, iid);
    // Only malformed text is remapped; E_POINTER passes through unchanged.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
    std::string s = com::guidToString(guid);
    if (!buffer || capacity < static_cast<int>(s.size()) + 1) return 0;
    for (size_t i = 0; i < s.size(); ++i) buffer[i] = static_cast<OLECHAR>(s[i]);
    buffer[s.size()] = 0;
    return static_cast<int>(s.size()) + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text) return E_POINTER;
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (!*text) return E_OUTOFMEMORY;
    // The result is not checked: 39 is exactly the 38 characters plus terminator, so the call
    // cannot fall short.
    StringFromGUID2(clsid, *text, 39);
    return S_OK;
}

HRESULT CoCreateGuid(GUID* guid) {
    if (!guid) return E_POINTER;
    uint8_t b[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes or be interrupted, so reads repeat until all 16 bytes are
    // filled.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return E_FAIL;
        }
        got += static_cast<size_t>(n);
    }
    // These bits land in Data3 and Data4[0]: b[6] = 0xE7 becomes 0x47, so the third text group
    // starts with 4.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    guid->Data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    guid->Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    guid->Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = b[8 + i];
    return S_OK;
}

void* CoTaskMemAlloc(size_t size) {
    // A zero size is raised to one byte, so a zero request is never passed to malloc.
    return std::malloc(size ? size : 1);
}
void* CoTaskMemRealloc(void* block, size_t size) {
    return std::realloc(block, size ? size : 1);
}
void CoTaskMemFree(void* block) {
    std::free(block);
}
