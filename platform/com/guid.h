// GUID, CLSID and IID: the 128-bit identifiers of classes and interfaces, with
// their text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/com/export.h"
#include "platform/com/types.h"

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
// Byte-wise order of the fields, for use as a map key.
constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
    return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return a == b;
}

namespace com {

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits of either case).
// With allowBare the braces may be left out. False on any other text.
constexpr bool parseGuid(std::string_view text, GUID& out, bool allowBare = false) {
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return false;
        text = text.substr(1, 36);
    } else if (!(allowBare && text.size() == 36)) {
        return false;
    }
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    uint8_t bytes[16] = {};
    int nibble = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            continue;
        }
        int v = hex(text[i]);
        if (v < 0) return false;
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
        ++nibble;
    }
    out.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                (uint32_t{bytes[2]} << 8) | bytes[3];
    out.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    out.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
    return true;
}

// Compile-time GUID from a literal, with or without braces; a malformed
// literal does not compile:  inline constexpr CLSID CLSID_Foo = com::makeGuid("{...}");
template <size_t N>
consteval GUID makeGuid(const char (&text)[N]) {
    GUID g{};
    if (!parseGuid(std::string_view(text, N - 1), g, true)) throw "malformed GUID literal";
    return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
SCOPE_COM_API std::string guidToString(const GUID& guid);

}  // namespace com

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr CLSID CLSID_NULL{};

// Declares the IID of an interface inside its class body; com::uuidof<I>()
// reads it and refuses an interface that did not declare its own.
#define SCOPE_COM_INTERFACE_ID(Interface, text)          \
    static constexpr ::IID kIid = ::com::makeGuid(text); \
    using IidOwner = Interface

namespace com {
template <class I>
constexpr const IID& uuidof() {
    static_assert(std::is_same_v<typename I::IidOwner, I>,
                  "interface lacks SCOPE_COM_INTERFACE_ID of its own");
    return I::kIid;
}
}  // namespace com

// Standard conversions. The text is UTF-16 as on Windows.
// Parses a braced GUID; CO_E_CLASSSTRING for malformed text, E_POINTER for null pointers.
SCOPE_COM_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// As CLSIDFromString, but answers E_INVALIDARG for malformed text.
SCOPE_COM_API HRESULT IIDFromString(LPCOLESTR text, IID* iid);
// Writes the braced form with its terminator; answers the characters written
// (39) or 0 when the buffer is too small or null.
SCOPE_COM_API int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity);
// The braced form in memory from CoTaskMemAlloc (freed with CoTaskMemFree).
SCOPE_COM_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
// A new random (version 4) GUID from the kernel's random source.
SCOPE_COM_API HRESULT CoCreateGuid(GUID* guid);

SCOPE_COM_API void* CoTaskMemAlloc(size_t size);
SCOPE_COM_API void* CoTaskMemRealloc(void* block, size_t size);
SCOPE_COM_API void CoTaskMemFree(void* block);
