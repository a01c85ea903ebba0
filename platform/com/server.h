// In-process component servers: the object map, class factories, the standard
// exports and the registration of classes and type libraries.
//
//   const com::ServerInfo& fooServer() {
//       static const com::ObjectEntry objects[] = {
//           com::ObjectEntry::of<CFoo>({CLSID_Foo, "Foo", "1.0"}),
//       };
//       static const com::ServerInfo info{objects, LIBID_FooLib, 1, 0, 0x409, "FooLib"};
//       return info;
//   }
//   SCOPE_COM_SERVER_EXPORTS(fooServer())
#pragma once

#include <span>
#include <string>

#include "platform/com/object.h"
#include "platform/com/registry.h"

namespace com {

// What the registry says about one class.
struct ClassRegistration {
    CLSID clsid{};
    const char* name = "";        // default value of the CLSID key is "<name> Class"
    const char* version = "1.0";  // the "Version" sub-key
    const char* threadingModel = "Apartment";
    const char* progId = nullptr;                    // optional "Vendor.Name.1"
    const char* versionIndependentProgId = nullptr;  // optional "Vendor.Name"
};

using CreateFn = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

// One creatable class of a server.
struct ObjectEntry {
    ClassRegistration reg;
    CreateFn create = nullptr;
    template <class T>
    static ObjectEntry of(ClassRegistration reg) {
        return ObjectEntry{reg, &createInstance<T>};
    }
};

// A server's object map and type library.
struct ServerInfo {
    std::span<const ObjectEntry> objects;
    GUID libid{};  // GUID_NULL: no type library to register
    WORD libMajor = 1;
    WORD libMinor = 0;
    LCID libLcid = 0;
    const char* libName = "";
};

// The class factory a server hands out for one class.
class ClassFactory : public ObjectRoot, public IClassFactory {
public:
    using Interfaces = InterfaceList<IClassFactory>;
    explicit ClassFactory(CreateFn create) : create_(create) {}
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return create_(outer, iid, out);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        moduleLockServer(lock != FALSE);
        return S_OK;
    }

private:
    CreateFn create_;
};

// DllGetClassObject over an object map: CLASS_E_CLASSNOTAVAILABLE for a CLSID
// not in it, E_POINTER for a null out.
inline HRESULT serverGetClassObject(const ServerInfo& info, REFCLSID clsid, REFIID iid,
                                    void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (const ObjectEntry& e : info.objects) {
        if (e.reg.clsid != clsid) continue;
        ComObject<ClassFactory>* factory = nullptr;
        HRESULT hr = ComObject<ClassFactory>::create(&factory, e.create);
        if (FAILED(hr)) return hr;
        hr = factory->QueryInterface(iid, out);
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// DllCanUnloadNow: S_OK when no object, class factory or server lock of the
// calling module is alive, else S_FALSE.
inline HRESULT serverCanUnloadNow() {
    return moduleLockCount() == 0 ? S_OK : S_FALSE;
}

// The file of the shared object (or program) that contains address; "" if unknown.
SCOPE_COM_API std::string modulePathOf(const void* address);
// The file of the calling module.
inline std::string thisModulePath() {
    return modulePathOf(&detail::g_module);
}

// Writes HKCR\CLSID\{clsid} ("<name> Class"; Programmable; InprocServer32 = modulePath
// with ThreadingModel; TypeLib = {libid} unless GUID_NULL; Version) and the ProgID keys,
// under HKCU\Software\Classes when perUser, else HKLM\Software\Classes.
SCOPE_COM_API HRESULT registerClass(const ClassRegistration& reg, REFGUID libid,
                                    const std::string& modulePath, bool perUser);
// Removes the CLSID key of the class and its ProgID keys (never the "CLSID" key itself).
SCOPE_COM_API HRESULT unregisterClass(const ClassRegistration& reg, bool perUser);
// Writes HKCR\TypeLib\{libid}\<major>.<minor> (name; <lcid hex>\linux64 = modulePath;
// FLAGS = 0; HELPDIR = the module's folder).
SCOPE_COM_API HRESULT registerTypeLib(const ServerInfo& info, const std::string& modulePath,
                                      bool perUser);
SCOPE_COM_API HRESULT unregisterTypeLib(const ServerInfo& info, bool perUser);
// DllRegisterServer / DllUnregisterServer of an object map (every class, then the type
// library; unregistering in reverse). Failures answer the failing step's HRESULT.
SCOPE_COM_API HRESULT registerServer(const ServerInfo& info, const std::string& modulePath,
                                     bool perUser);
SCOPE_COM_API HRESULT unregisterServer(const ServerInfo& info, bool perUser);
// DllInstall: commandLine "user" (case-insensitive) registers per user; install TRUE
// registers (undoing it again when that fails), FALSE unregisters.
SCOPE_COM_API HRESULT installServer(const ServerInfo& info, const std::string& modulePath,
                                    BOOL install, LPCOLESTR commandLine);

}  // namespace com

// The five standard exports of a server, from an expression yielding its ServerInfo.
#define SCOPE_COM_SERVER_EXPORTS(serverInfo)                                                      \
    extern "C" SCOPE_COM_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {  \
        return ::com::serverGetClassObject((serverInfo), clsid, iid, out);                        \
    }                                                                                             \
    extern "C" SCOPE_COM_API HRESULT DllCanUnloadNow() {                                          \
        return ::com::serverCanUnloadNow();                                                       \
    }                                                                                             \
    extern "C" SCOPE_COM_API HRESULT DllRegisterServer() {                                        \
        return ::com::registerServer((serverInfo), ::com::thisModulePath(), false);               \
    }                                                                                             \
    extern "C" SCOPE_COM_API HRESULT DllUnregisterServer() {                                      \
        return ::com::unregisterServer((serverInfo), false);                                      \
    }                                                                                             \
    extern "C" SCOPE_COM_API HRESULT DllInstall(BOOL install, LPCOLESTR commandLine) {            \
        return ::com::installServer((serverInfo), ::com::thisModulePath(), install, commandLine); \
    }
