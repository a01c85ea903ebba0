// Apartments and creation of classes by CLSID from in-process servers.
#pragma once

#include "platform/com/unknown.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// The standard exports of an in-process server, as the runtime calls them.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllInstallFn = HRESULT (*)(BOOL install, LPCOLESTR commandLine);

// Enters the calling thread into an apartment: S_OK the first time, S_FALSE for each
// nested call of the same kind (each needs its CoUninitialize), RPC_E_CHANGED_MODE
// (not counted) for a call of the other kind.
SCOPE_COM_API HRESULT CoInitializeEx(void* reserved, DWORD coInit);
SCOPE_COM_API HRESULT CoInitialize(void* reserved);  // single-threaded apartment
// Leaves one level; extra calls are ignored.
SCOPE_COM_API void CoUninitialize();
// True when the calling thread is in an apartment (for tests and assertions).
SCOPE_COM_API bool CoIsInitialized();

// Loads the server named by HKCR\CLSID\{clsid}\InprocServer32 (kept loaded until
// CoFreeUnusedLibraries finds it unused) and answers its class object.
// CO_E_NOTINITIALIZED outside an apartment, REGDB_E_CLASSNOTREG without registration
// (or without CLSCTX_INPROC_SERVER), REGDB_E_READREGDB for an unreadable registry,
// CO_E_DLLNOTFOUND when the library does not load, CO_E_ERRORINDLL when it lacks
// DllGetClassObject, else what DllGetClassObject answers.
SCOPE_COM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* serverInfo,
                                       REFIID iid, void** out);
// CoGetClassObject, then IClassFactory::CreateInstance(outer, iid, out).
SCOPE_COM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext,
                                       REFIID iid, void** out);
// Unloads every loaded server whose DllCanUnloadNow answers S_OK.
SCOPE_COM_API void CoFreeUnusedLibraries();

namespace com {
// Number of servers currently loaded by CoGetClassObject (for tests).
SCOPE_COM_API size_t loadedServerCount();
}  // namespace com
