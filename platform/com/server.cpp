/*
 * Writes and removes the registry keys that describe in-process classes and their type library,
 * under Software\Classes of HKCU or HKLM, and finds the file of a loaded module for the
 * InprocServer32 value. Writes go through Writer, which chains calls and skips every one after the
 * first failure, so each register function reports one sticky error. Registering a server walks
 * its object map and stops at the first failing class before the type library is written;
 * unregistering keeps going and reports the first error. installServer reads its command line and
 * undoes a failed registration.
 */
#include "platform/com/server.h"

#include <dlfcn.h>

#include <cstdio>

namespace com {

namespace {

// Both hives use the same relative prefix; hive() is what picks the root key.
std::string classesRoot(bool) {
    return "Software\\Classes\\";
}
HKEY hive(bool perUser) {
    return perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

HRESULT fromWin32(LONG rc) {
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

// Runs the writes in order and stops at the first failure.
class Writer {
public:
    explicit Writer(bool perUser) : root_(hive(perUser)), prefix_(classesRoot(perUser)) {}
    Writer& value(const std::string& key, const std::string& name, const std::string& text) {
        // Once rc_ holds an error, every later call is a no-op, so result reports the first
        // failing write.
        if (rc_ == ERROR_SUCCESS) rc_ = reg::setString(root_, prefix_ + key, name, text);
        return *this;
    }
    Writer& key(const std::string& key) {
        if (rc_ == ERROR_SUCCESS) rc_ = reg::createKey(root_, prefix_ + key);
        return *this;
    }
    HRESULT result() const { return fromWin32(rc_); }

private:
    HKEY root_;
    std::string prefix_;
    LONG rc_ = ERROR_SUCCESS;
};

LONG removeTree(bool perUser, const std::string& key) {
    LONG rc = reg::deleteTree(hive(perUser), classesRoot(perUser) + key);
    // A key that is already gone counts as removed, so unregistering twice still succeeds.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// E.g. major 1 and minor 0 give "1.0".
std::string versionText(WORD major, WORD minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // E.g. "/opt/x/foo.so" gives "/opt/x"; a bare file name gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string modulePathOf(const void* address) {
    Dl_info info{};
    // dladdr names the object whose mapping contains the address; realpath then canonicalizes it,
    // the same way the runtime resolves InprocServer32 paths.
    if (!address || !::dladdr(address, &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        ::free(real);
    }
    return path;
}

HRESULT registerClass(const ClassRegistration& reg, REFGUID libid, const std::string& modulePath,
                      bool perUser) {
    if (modulePath.empty()) return E_INVALIDARG;
    std::string clsid = guidToString(reg.clsid);
    std::string key = "CLSID\\" + clsid;
    std::string display = std::string(reg.name ? reg.name : "") + " Class";
    Writer w(perUser);
    w.value(key, "", display)
        .key(key + "\\Programmable")
        .value(key + "\\InprocServer32", "", modulePath)
        .value(key + "\\InprocServer32", "ThreadingModel",
               reg.threadingModel ? reg.threadingModel : "Apartment")
        .value(key + "\\Version", "", reg.version ? reg.version : "1.0");
    // A null libid skips the TypeLib value, just as registerTypeLib writes nothing for it.
    if (libid != GUID_NULL) w.value(key + "\\TypeLib", "", guidToString(libid));
    if (reg.progId && *reg.progId) {
        w.value(key + "\\ProgID", "", reg.progId)
            .value(reg.progId, "", display)
            .value(std::string(reg.progId) + "\\CLSID", "", clsid);
    }
    if (reg.versionIndependentProgId && *reg.versionIndependentProgId) {
        std::string vi = reg.versionIndependentProgId;
        w.value(key + "\\VersionIndependentProgID", "", vi)
            .value(vi, "", display)
            .value(vi + "\\CLSID", "", clsid);
        // CurVer links the version-independent ProgID to the versioned one only when both are
        // given.
        if (reg.progId && *reg.progId) w.value(vi + "\\CurVer", "", reg.progId);
    }
    HRESULT hr = w.result();
    // Any write failure is reported as SELFREG_E_CLASS in place of the Win32 code.
    return FAILED(hr) ? SELFREG_E_CLASS : hr;
}

HRESULT unregisterClass(const ClassRegistration& reg, bool perUser) {
    LONG rc = removeTree(perUser, "CLSID\\" + guidToString(reg.clsid));
    if (rc == ERROR_SUCCESS && reg.progId && *reg.progId) rc = removeTree(perUser, reg.progId);
    if (rc == ERROR_SUCCESS && reg.versionIndependentProgId && *reg.versionIndependentProgId)
        rc = removeTree(perUser, reg.versionIndependentProgId);
    return fromWin32(rc);
}

HRESULT registerTypeLib(const ServerInfo& info, const std::string& modulePath, bool perUser) {
    if (info.libid == GUID_NULL) return S_OK;
    char lcid[16];
    // The locale is written in lowercase hex with no prefix, e.g. 0x409 becomes "409".
    std::snprintf(lcid, sizeof lcid, "%x", static_cast<unsigned>(info.libLcid));
    std::string key =
        "TypeLib\\" + guidToString(info.libid) + "\\" + versionText(info.libMajor, info.libMinor);
    Writer w(perUser);
    w.value(key, "", info.libName ? info.libName : "")
        .value(key + "\\" + lcid + "\\linux64", "", modulePath)
        .value(key + "\\FLAGS", "", "0")
        .value(key + "\\HELPDIR", "", folderOf(modulePath));
    HRESULT hr = w.result();
    return FAILED(hr) ? SELFREG_E_TYPELIB : hr;
}

HRESULT unregisterTypeLib(const ServerInfo& info, bool perUser) {
    if (info.libid == GUID_NULL) return S_OK;
    std::string lib = "TypeLib\\" + guidToString(info.libid);
    LONG rc = removeTree(perUser, lib + "\\" + versionText(info.libMajor, info.libMinor));
    if (rc != ERROR_SUCCESS) return fromWin32(rc);
    // Drop the library key once no version is left.
    std::vector<std::string> versions;
    // The library key is removed only when listing succeeds and finds no version left; a failed
    // listing leaves the key and still answers success.
    if (reg::subKeys(hive(perUser), classesRoot(perUser) + lib, &versions) == ERROR_SUCCESS &&
        versions.empty())
        rc = removeTree(perUser, lib);
    return fromWin32(rc);
}

HRESULT registerServer(const ServerInfo& info, const std::string& modulePath, bool perUser) {
    for (const ObjectEntry& e : info.objects) {
        HRESULT hr = registerClass(e.reg, info.libid, modulePath, perUser);
        if (FAILED(hr)) return hr;
    }
    return registerTypeLib(info, modulePath, perUser);
}

HRESULT unregisterServer(const ServerInfo& info, bool perUser) {
    HRESULT result = S_OK;
    for (const ObjectEntry& e : info.objects) {
        HRESULT hr = unregisterClass(e.reg, perUser);
        // Keeps going after a failed class so as much as possible is removed, remembering only the
        // first error.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    HRESULT hr = unregisterTypeLib(info, perUser);
    return FAILED(result) ? result : hr;
}

HRESULT installServer(const ServerInfo& info, const std::string& modulePath, BOOL install,
                      LPCOLESTR commandLine) {
    // "user" as the whole command line, in any case, asks for a per-user install.
    bool perUser = false;
    if (commandLine) {
        static const char16_t kUser[] = u"user";
        perUser = true;
        // Compares up to five characters, terminator included, after lowercasing ASCII capitals:
        // "USER" matches, while "users" fails at the fifth character and "use" at the fourth.
        for (int i = 0; i < 5; ++i) {
            char16_t c = commandLine[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
            if (c != kUser[i]) {
                perUser = false;
                break;
            }
            if (c == 0) break;
        }
    }
    if (!install) return unregisterServer(info, perUser);
    HRESULT hr = registerServer(info, modulePath, perUser);
    // Rolls back a partial registration; its own result is ignored so the caller sees the
    // registration error.
    if (FAILED(hr)) unregisterServer(info, perUser);
    return hr;
}

}  // namespace com
