// IDispatch: late-bound calls by DISPID with VARIANT arguments.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

// Arguments of Invoke. rgvarg holds them in reverse order (the last argument
// first); the first cNamedArgs entries are the named ones, whose DISPIDs are in
// rgdispidNamedArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// Type information is not provided by this runtime; GetTypeInfo answers
// E_NOTIMPL, so the interface only needs its identity.
struct ITypeInfo : public IUnknown {
    SCOPE_COM_INTERFACE_ID(ITypeInfo, "{00020401-0000-0000-C000-000000000046}");
};

struct IDispatch : public IUnknown {
    SCOPE_COM_INTERFACE_ID(IDispatch, "{00020400-0000-0000-C000-000000000046}");
    STDMETHOD(GetTypeInfoCount)(UINT* count) = 0;
    STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) = 0;
    // Maps names[0] (a member, case-insensitive) and names[1..] (its parameters)
    // to DISPIDs; DISP_E_UNKNOWNNAME with DISPID_UNKNOWN for names not found.
    STDMETHOD(GetIDsOfNames)(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
    STDMETHOD(Invoke)
    (DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
     EXCEPINFO* excepInfo, UINT* argErr) = 0;
};
using LPDISPATCH = IDispatch*;

inline constexpr IID IID_IDispatch = IDispatch::kIid;
inline constexpr IID IID_ITypeInfo = ITypeInfo::kIid;
