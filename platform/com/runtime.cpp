/*
 * Creates objects for a CLSID by reading its InprocServer32 path from the registry, loading that
 * library with dlopen and calling its DllGetClassObject. Each thread keeps its own apartment depth
 * and model, and class lookup fails outside an apartment. Loaded libraries live in one
 * process-wide map keyed by resolved path and guarded by a mutex, so later lookups reuse the
 * handle. Only CoFreeUnusedLibraries closes them, and only when their DllCanUnloadNow answers
 * S_OK.
 */
#include "platform/com/runtime.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/com/registry.h"

namespace {

// Per-thread nesting count, plus the model bit from the first successful CoInitializeEx; depth 0
// means the thread is outside any apartment.
struct Apartment {
    int depth = 0;
    DWORD model = 0;
};
thread_local Apartment t_apartment;

struct Server {
    void* handle = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
};

// Loaded servers by resolved file path. The lock is held while a server is
// loaded or unloaded but not while it creates objects.
std::mutex g_serversMutex;
std::map<std::string, Server> g_servers;

// Canonical path from realpath, so two registry spellings of the same file share one map entry;
// when realpath fails, the path is returned unchanged and left to dlopen.
std::string resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string s(real);
    ::free(real);
    return s;
}

HRESULT serverFor(REFCLSID clsid, DllGetClassObjectFn* fn) {
    std::string key = "CLSID\\" + com::guidToString(clsid) + "\\InprocServer32";
    std::string path;
    LONG rc = com::reg::getString(HKEY_CLASSES_ROOT, key, "", &path);
    // A missing key, a deleted key and an empty default value all count as an unregistered class.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED ||
        (rc == ERROR_SUCCESS && path.empty()))
        return REGDB_E_CLASSNOTREG;
    if (rc != ERROR_SUCCESS)
        return rc == ERROR_INVALID_PARAMETER ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB;
    std::string file = resolved(path);
    std::lock_guard lock(g_serversMutex);
    auto it = g_servers.find(file);
    if (it == g_servers.end()) {
        // The lock spans lookup, dlopen and insertion, so two threads asking for the same server
        // cannot load it twice.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return CO_E_DLLNOTFOUND;
        Server s;
        s.handle = handle;
        s.getClassObject =
            reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
        s.canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
        if (!s.getClassObject) {
            ::dlclose(handle);
            return CO_E_ERRORINDLL;
        }
        it = g_servers.emplace(file, s).first;
    }
    *fn = it->second.getClassObject;
    return S_OK;
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD coInit) {
    // Only the apartment-threaded bit decides the model; e.g. a thread entered with
    // COINIT_MULTITHREADED (0) that then asks for COINIT_APARTMENTTHREADED (2) gets
    // RPC_E_CHANGED_MODE, and its depth stays unchanged.
    DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (t_apartment.depth > 0) {
        if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
        ++t_apartment.depth;
        return S_FALSE;
    }
    t_apartment.model = model;
    t_apartment.depth = 1;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    if (t_apartment.depth > 0) --t_apartment.depth;
}

bool CoIsInitialized() {
    return t_apartment.depth > 0;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void*, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
    if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    DllGetClassObjectFn fn = nullptr;
    HRESULT hr = serverFor(clsid, &fn);
    if (FAILED(hr)) return hr;
    hr = fn(clsid, iid, out);
    if (FAILED(hr)) *out = nullptr;
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID iid,
                         void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Aggregation is allowed only when the caller asks for IUnknown as the inner object's
    // interface.
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(outer, iid, out);
    factory->Release();
    if (FAILED(hr)) *out = nullptr;
    return hr;
}

void CoFreeUnusedLibraries() {
    std::lock_guard lock(g_serversMutex);
    for (auto it = g_servers.begin(); it != g_servers.end();) {
        Server& s = it->second;
        // A server without DllCanUnloadNow is never unloaded; erase returns the next iterator, so
        // the loop advances by hand only in the other branch.
        if (s.canUnloadNow && s.canUnloadNow() == S_OK) {
            ::dlclose(s.handle);
            it = g_servers.erase(it);
        } else {
            ++it;
        }
    }
}

namespace com {
size_t loadedServerCount() {
    std::lock_guard lock(g_serversMutex);
    return g_servers.size();
}
}  // namespace com
