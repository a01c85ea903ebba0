// IUnknown and IClassFactory. Interfaces are abstract classes with their
// methods in slot order and no virtual destructor, so that the vtable has the
// component layout; objects go away through Release only.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/types.h"

struct IUnknown {
    SCOPE_COM_INTERFACE_ID(IUnknown, "{00000000-0000-0000-C000-000000000046}");
    // Answers the requested interface AddRef'ed in *object, or E_NOINTERFACE
    // with *object null; E_POINTER when object is null.
    STDMETHOD(QueryInterface)(REFIID iid, void** object) = 0;
    STDMETHOD_(ULONG, AddRef)() = 0;
    STDMETHOD_(ULONG, Release)() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : public IUnknown {
    SCOPE_COM_INTERFACE_ID(IClassFactory, "{00000001-0000-0000-C000-000000000046}");
    // A new object; `outer` non-null asks for aggregation, which allows only
    // IID_IUnknown (CLASS_E_NOAGGREGATION otherwise).
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) = 0;
    // Keeps the server loaded while lock is TRUE (counted).
    STDMETHOD(LockServer)(BOOL lock) = 0;
};

inline constexpr IID IID_IUnknown = IUnknown::kIid;
inline constexpr IID IID_IClassFactory = IClassFactory::kIid;
