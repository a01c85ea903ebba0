/*
 * Creates ScopeCore objects through CoCreateInstance. When the runtime reports the class
 * unregistered or its library missing, it locates libscopecore.so, runs its DllInstall for the
 * current user and creates the object once more. Failures to load or register are thrown as
 * ClientError, while the final HRESULT of creation is returned to the caller.
 */
#include "scopecore/client/scopecore_client.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/com/runtime.h"

namespace scopecore::client {

namespace {

using DllInstallFn = HRESULT (*)(BOOL, const OLECHAR*);

// readlink does not terminate its result, so one byte is held back for the terminator. A failed
// link or a path without a slash gives ".".
std::string executableDir() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace

std::string hresultText(HRESULT hr) {
    char buf[16];
    // The value is cast to unsigned first, so a negative HRESULT such as -1 prints as "0xFFFFFFFF"
    // and not with a sign.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

std::string scopecoreLibraryPath() {
    // A set but empty variable is ignored, not taken as a path.
    if (const char* chosen = std::getenv("SCOPECORE_LIBRARY"); chosen && *chosen) return chosen;
    const std::string dir = executableDir();
    for (const std::string& candidate :
         {dir + "/../lib/libscopecore.so", dir + "/libscopecore.so"}) {
        char real[PATH_MAX];
        // The first candidate that exists is returned in its resolved, canonical form.
        if (::realpath(candidate.c_str(), real)) return real;
    }
    // With no candidate found, the unresolved lib path is returned, so the load error in
    // registerForUser names the place that was expected.
    return dir + "/../lib/libscopecore.so";
}

void registerForUser(const std::string& path) {
    // RTLD_NOW makes unresolved symbols fail here, at load time, rather than during DllInstall.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) throw ClientError("ScopeCore is not registered and " + path + " cannot be loaded");
    auto install = reinterpret_cast<DllInstallFn>(::dlsym(module, "DllInstall"));
    if (!install) {
        ::dlclose(module);
        throw ClientError(path + " has no DllInstall");
    }
    // The module is closed whether or not registration succeeded. Only the HRESULT is kept past
    // that point.
    const HRESULT hr = install(TRUE, u"user");
    ::dlclose(module);
    if (FAILED(hr))
        throw ClientError("registering " + path + " for the current user failed (" +
                          hresultText(hr) + ")");
}

HRESULT createObject(const CLSID& clsid, const IID& iid, void** out, std::string* registeredNote) {
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out);
    // The retry happens once, and only for these two results. Any other failure is returned
    // unchanged. registerForUser throws on failure, so the note is set only after a successful
    // registration.
    if (hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND) {
        const std::string path = scopecoreLibraryPath();
        registerForUser(path);
        if (registeredNote)
            *registeredNote = "the class was not registered; registered ScopeCore (" + path +
                              ") for the current user";
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out);
    }
    return hr;
}

}  // namespace scopecore::client
