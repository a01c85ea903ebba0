// Basic types and result codes of the component runtime, with the same names
// and numeric values as on Windows so that component code reads the same.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling-convention decorations are empty on this platform; they exist so that
// interface declarations keep their usual shape.
#define STDMETHODCALLTYPE
// Declares a virtual method that returns HRESULT. With the empty calling convention,
// `STDMETHOD(QueryInterface)(...) = 0;` expands to `virtual HRESULT QueryInterface(...) = 0;`.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
// Same as STDMETHOD, but with the return type given explicitly, as for AddRef and Release
// returning ULONG.
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
// For method definitions outside the class body. These carry no `virtual`, because the keyword is
// only allowed on the declaration.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

using HRESULT = int32_t;
using SCODE = int32_t;
using BOOL = int32_t;
using BYTE = uint8_t;
using CHAR = char;
using SHORT = int16_t;
using USHORT = uint16_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using FLOAT = float;
using DOUBLE = double;
using LCID = uint32_t;
using DISPID = int32_t;
using MEMBERID = DISPID;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;  // VARIANT_TRUE is -1, every other non-zero also reads as true
using ULONG_PTR = uintptr_t;
using LPSTR = char*;
using LPCSTR = const char*;

// UTF-16 text, as every string crossing a component interface.
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;  // length-prefixed, see platform/com/bstr.h
// Pastes the `u` prefix onto a literal, so OLESTR("Name") becomes u"Name", a char16_t string that
// matches OLECHAR.
#define OLESTR(text) u##text

#ifndef TRUE
// Guarded so that a TRUE or FALSE already defined by another header is kept rather than redefined.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// -1 sets every bit of the 16-bit value, so a bitwise NOT of VARIANT_TRUE gives VARIANT_FALSE.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Only the sign bit decides the result, so S_FALSE (1) counts as success too. Callers that must
// tell S_FALSE apart compare with S_OK.
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
// The severity goes to bit 31 and the facility to bit 16, and nothing is masked. A code wider than
// 16 bits spills into the facility. Worked example: MAKE_HRESULT(1, 4, 0x200) gives 0x80040200.
constexpr HRESULT MAKE_HRESULT(uint32_t severity, uint32_t facility, uint32_t code) {
    return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
// The low 16 bits. For 0x80070057 this gives 0x57.
constexpr uint32_t HRESULT_CODE(HRESULT hr) {
    return static_cast<uint32_t>(hr) & 0xFFFFu;
}
// The 13 bits above the code. For 0x80070057 this gives 7.
constexpr uint32_t HRESULT_FACILITY(HRESULT hr) {
    return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu;
}
// A Win32 error code (as returned by the registry calls) as an HRESULT.
constexpr HRESULT HRESULT_FROM_WIN32(long code) {
    // Zero and negative values pass through unchanged, so ERROR_SUCCESS becomes S_OK and a value
    // that is already an HRESULT stays as it is. A positive code keeps its low 16 bits under
    // 0x8007. Worked example: ERROR_FILE_NOT_FOUND (2) gives 0x80070002.
    return code <= 0 ? static_cast<HRESULT>(code)
                     : static_cast<HRESULT>((static_cast<uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}

// Appends `u` so that a hex literal above INT32_MAX is an unsigned constant. The cast then wraps
// it to the negative HRESULT without a narrowing error.
#define SCOPE_HR(value) static_cast<HRESULT>(value##u)
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = SCOPE_HR(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = SCOPE_HR(0x80004002);
inline constexpr HRESULT E_POINTER = SCOPE_HR(0x80004003);
inline constexpr HRESULT E_ABORT = SCOPE_HR(0x80004004);
inline constexpr HRESULT E_FAIL = SCOPE_HR(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = SCOPE_HR(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = SCOPE_HR(0x80070005);
inline constexpr HRESULT E_HANDLE = SCOPE_HR(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = SCOPE_HR(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = SCOPE_HR(0x80070057);

// Class-factory and class-lookup failures share the facility shown by their upper 16 bits.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = SCOPE_HR(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = SCOPE_HR(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = SCOPE_HR(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = SCOPE_HR(0x80040151);
inline constexpr HRESULT REGDB_E_KEYMISSING = SCOPE_HR(0x80040152);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = SCOPE_HR(0x80040154);
inline constexpr HRESULT SELFREG_E_TYPELIB = SCOPE_HR(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = SCOPE_HR(0x80040201);
inline constexpr HRESULT CO_E_NOTINITIALIZED = SCOPE_HR(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = SCOPE_HR(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = SCOPE_HR(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = SCOPE_HR(0x800401F9);
inline constexpr HRESULT RPC_E_CHANGED_MODE = SCOPE_HR(0x80010106);

// The dispatch codes that variant.cpp returns from conversions are DISP_E_TYPEMISMATCH,
// DISP_E_OVERFLOW, DISP_E_BADVARTYPE and DISP_E_ARRAYISLOCKED.
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = SCOPE_HR(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = SCOPE_HR(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = SCOPE_HR(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = SCOPE_HR(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = SCOPE_HR(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = SCOPE_HR(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = SCOPE_HR(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = SCOPE_HR(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = SCOPE_HR(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = SCOPE_HR(0x8002000B);
inline constexpr HRESULT DISP_E_UNKNOWNLCID = SCOPE_HR(0x8002000C);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = SCOPE_HR(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = SCOPE_HR(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = SCOPE_HR(0x8002000F);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = SCOPE_HR(0x8002802B);
#undef SCOPE_HR

// Win32 error codes answered by the registry calls (platform/com/registry.h).
inline constexpr LONG ERROR_SUCCESS = 0;
// These are positive LONG values, not HRESULTs. Pass them through HRESULT_FROM_WIN32 before
// returning them from a method declared with STDMETHOD.
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_BADDB = 1009;
inline constexpr LONG ERROR_BADKEY = 1010;
inline constexpr LONG ERROR_CANTREAD = 1012;
inline constexpr LONG ERROR_CANTWRITE = 1013;
inline constexpr LONG ERROR_KEY_DELETED = 1018;
