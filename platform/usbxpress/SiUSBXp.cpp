// The bridge API over whichever backend the environment selects: handle
// registry, process-wide time-outs, hot-plug fan-out.
#include "platform/usbxpress/SiUSBXp.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/usbxpress/backend.h"
#include "platform/usbxpress/usb_backend.h"

namespace usbx {
namespace {

constexpr uint32_t kDefaultTimeoutMs = 1000;

class NoDeviceBackend final : public Backend {
public:
    SI_STATUS deviceCount(uint32_t* count) override {
        *count = 0;
        return SI_SUCCESS;
    }
    SI_STATUS productString(uint32_t, uint32_t, std::string*) override {
        return SI_DEVICE_NOT_FOUND;
    }
    SI_STATUS open(uint32_t, std::unique_ptr<Link>*) override { return SI_DEVICE_NOT_FOUND; }
    void setHotplugListener(HotplugListener) override {}
};

std::shared_ptr<Backend> unowned(Backend* backend) {
    return std::shared_ptr<Backend>(backend, [](Backend*) {});
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
           });
}

// Anchor for dladdr: any object of this library tells where it was loaded from.
const char kLibraryAnchor = 0;

std::shared_ptr<Backend> loadSimBackend() {
    std::vector<std::string> candidates;
    const char* explicitPath = std::getenv("SCOPE_SIM_LIBRARY");
    if (explicitPath && *explicitPath) {
        candidates.push_back(explicitPath);
    } else {
        // Beside this library first, so that a build tree or an install
        // prefix uses its own simulator; then the loader's search path.
        Dl_info info{};
        if (dladdr(&kLibraryAnchor, &info) && info.dli_fname) {
            std::string self = info.dli_fname;
            size_t slash = self.rfind('/');
            if (slash != std::string::npos) {
                candidates.push_back(self.substr(0, slash + 1) + "libscopesim.so");
            }
        }
        candidates.push_back("libscopesim.so");
    }
    std::string errors;
    for (const std::string& path : candidates) {
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* why = nullptr;
        if (!lib) {
            why = dlerror();
        } else if (void* sym = dlsym(lib, SCOPE_SIM_BACKEND_SYMBOL)) {
            ScopeSimBackendFn factory;
            static_assert(sizeof factory == sizeof sym);
            std::memcpy(&factory, &sym, sizeof factory);
            if (Backend* backend = factory()) {
                // The simulator owns its backend, and its code must stay
                // mapped for the rest of the process: never dlclose.
                return unowned(backend);
            }
            why = SCOPE_SIM_BACKEND_SYMBOL "() gave no backend";
        } else {
            why = dlerror();
        }
        if (!errors.empty()) errors += "; ";
        errors += why ? why : path + ": unknown error";
    }
    std::fprintf(stderr,
                 "siusbxp: SCOPE_BRIDGE=sim but the virtual instrument could not be loaded (%s); "
                 "no devices\n",
                 errors.c_str());
    return std::make_shared<NoDeviceBackend>();
}

std::shared_ptr<Backend> chooseFromEnvironment() {
    const char* setting = std::getenv("SCOPE_BRIDGE");
    std::string bridge = setting ? setting : "";
    if (bridge.empty() || equalsIgnoringCase(bridge, "usb")) {
        return makeUsbBackend(std::getenv("SCOPE_USB_IDS"));
    }
    if (equalsIgnoringCase(bridge, "sim")) return loadSimBackend();
    std::fprintf(stderr, "siusbxp: SCOPE_BRIDGE=\"%s\" is neither sim nor usb; no devices\n",
                 bridge.c_str());
    return std::make_shared<NoDeviceBackend>();
}

struct HotplugEntry {
    SI_HotplugCallback callback;
    void* context;
};

// Process-wide state. Never destroyed: threads of clients and backends may
// still call in while the process exits.
struct State {
    std::mutex backendMutex;
    std::shared_ptr<Backend> chosen;  // from the environment, made on first use
    Backend* testing = nullptr;

    std::atomic<uint64_t> timeouts{(uint64_t(kDefaultTimeoutMs) << 32) | kDefaultTimeoutMs};

    std::mutex handleMutex;
    std::unordered_map<uintptr_t, std::shared_ptr<Link>> handles;
    uintptr_t nextHandle = 0;

    // Taken while (re)installing the fan-out listener on a backend; never
    // while a callback runs.
    std::mutex installMutex;
    std::shared_ptr<Backend> listenerOn;
    // Held for a whole fan-out round, so that once SI_UnregisterHotplug has
    // it no round can still be calling the removed entry. Recursive so that
    // a callback may (un)register.
    std::recursive_mutex dispatchMutex;
    std::map<uintptr_t, HotplugEntry> hotplug;
    uintptr_t nextHotplug = 1;
    std::atomic<size_t> hotplugCount{0};
};

State& state() {
    static State* s = new State;
    return *s;
}

std::shared_ptr<Backend> currentBackend() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.backendMutex);
    if (s.testing) return unowned(s.testing);
    if (!s.chosen) s.chosen = chooseFromEnvironment();
    return s.chosen;
}

std::shared_ptr<Link> findLink(SI_HANDLE handle) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.handleMutex);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == s.handles.end() ? nullptr : it->second;
}

SI_HANDLE addHandle(std::shared_ptr<Link> link) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.handleMutex);
    if (s.nextHandle == 0) {
        // Handle values are plain numbers, never reused, so a stale handle
        // cannot reach a newer device. Each process starts elsewhere so that
        // a value leaked to another process is not valid there by chance.
        s.nextHandle = (uintptr_t(getpid() & 0x7fff) << 16) | 1;
    }
    uintptr_t id;
    do {
        id = s.nextHandle;
        s.nextHandle = s.nextHandle >= 0x7ffffffe ? 1 : s.nextHandle + 1;
    } while (s.handles.count(id));
    s.handles.emplace(id, std::move(link));
    return reinterpret_cast<SI_HANDLE>(id);
}

void readTimeouts(uint32_t* readMs, uint32_t* writeMs) {
    uint64_t both = state().timeouts.load();
    *readMs = uint32_t(both >> 32);
    *writeMs = uint32_t(both);
}

void fanOut(bool arrived, const std::string& linkName) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.dispatchMutex);
    std::vector<uintptr_t> ids;
    for (const auto& entry : s.hotplug) ids.push_back(entry.first);
    for (uintptr_t id : ids) {
        // A callback may have removed a later entry.
        auto it = s.hotplug.find(id);
        if (it == s.hotplug.end()) continue;
        HotplugEntry entry = it->second;
        try {
            entry.callback(entry.context, arrived ? 1 : 0, linkName.c_str());
        } catch (...) {
            // Must not unwind into the backend's thread.
        }
    }
}

// Caller holds installMutex.
void installListenerLocked() {
    State& s = state();
    std::shared_ptr<Backend> backend = currentBackend();
    if (s.listenerOn == backend) return;
    if (s.listenerOn) s.listenerOn->setHotplugListener({});
    backend->setHotplugListener(&fanOut);
    s.listenerOn = std::move(backend);
}

}  // namespace

void setBackendForTesting(Backend* backend) {
    State& s = state();
    std::lock_guard<std::mutex> install(s.installMutex);
    if (s.listenerOn) {
        s.listenerOn->setHotplugListener({});
        s.listenerOn.reset();
    }
    std::shared_ptr<Backend> dropped;
    {
        std::lock_guard<std::mutex> lock(s.backendMutex);
        s.testing = backend;
        // Null goes back to the environment, read afresh.
        if (!backend) dropped = std::move(s.chosen);
    }
    dropped.reset();
    if (s.hotplugCount > 0) installListenerLocked();
}

}  // namespace usbx

using namespace usbx;

SI_STATUS SI_GetNumDevices(uint32_t* numDevices) {
    if (!numDevices) return SI_INVALID_PARAMETER;
    *numDevices = 0;
    uint32_t count = 0;
    SI_STATUS status = currentBackend()->deviceCount(&count);
    if (status == SI_SUCCESS) *numDevices = count;
    return status;
}

SI_STATUS SI_GetProductString(uint32_t deviceNum, void* buffer, uint32_t option) {
    if (!buffer) return SI_INVALID_PARAMETER;
    char* out = static_cast<char*>(buffer);
    out[0] = '\0';
    if (option > SI_RETURN_PID) return SI_INVALID_PARAMETER;
    std::string text;
    SI_STATUS status = currentBackend()->productString(deviceNum, option, &text);
    if (status != SI_SUCCESS) return status;
    // The caller's buffer is SI_MAX_DEVICE_STRLEN bytes: longer text is cut.
    size_t n = std::min<size_t>(std::strlen(text.c_str()), SI_MAX_DEVICE_STRLEN - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return SI_SUCCESS;
}

SI_STATUS SI_Open(uint32_t deviceNum, SI_HANDLE* handle) {
    if (!handle) return SI_INVALID_PARAMETER;
    *handle = nullptr;
    std::unique_ptr<Link> link;
    SI_STATUS status = currentBackend()->open(deviceNum, &link);
    if (status != SI_SUCCESS) return status;
    if (!link) return SI_DEVICE_IO_FAILED;
    *handle = addHandle(std::shared_ptr<Link>(std::move(link)));
    return SI_SUCCESS;
}

SI_STATUS SI_Close(SI_HANDLE handle) {
    std::shared_ptr<Link> link;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.handleMutex);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == s.handles.end()) return SI_INVALID_HANDLE;
        link = std::move(it->second);
        s.handles.erase(it);
    }
    // Calls already under way keep their reference; the link goes with the
    // last of them, outside the registry lock.
    return SI_SUCCESS;
}

SI_STATUS SI_FlushBuffers(SI_HANDLE handle, uint8_t flushTransmit, uint8_t flushReceive) {
    auto link = findLink(handle);
    if (!link) return SI_INVALID_HANDLE;
    return link->flush(flushTransmit != 0, flushReceive != 0);
}

SI_STATUS SI_SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    state().timeouts.store((uint64_t(readTimeoutMs) << 32) | writeTimeoutMs);
    return SI_SUCCESS;
}

SI_STATUS SI_GetTimeouts(uint32_t* readTimeoutMs, uint32_t* writeTimeoutMs) {
    if (!readTimeoutMs || !writeTimeoutMs) return SI_INVALID_PARAMETER;
    readTimeouts(readTimeoutMs, writeTimeoutMs);
    return SI_SUCCESS;
}

SI_STATUS SI_Write(SI_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written) {
    auto link = findLink(handle);
    if (!link) return SI_INVALID_HANDLE;
    if (!buffer || !written) return SI_INVALID_PARAMETER;
    *written = 0;
    if (count == 0 || count > SI_MAX_WRITE_SIZE) return SI_INVALID_REQUEST_LENGTH;
    uint32_t readMs, writeMs;
    readTimeouts(&readMs, &writeMs);
    uint32_t done = 0;
    SI_STATUS status = link->write(static_cast<const uint8_t*>(buffer), count, &done, writeMs);
    *written = std::min(done, count);
    // A short write is never a success, whatever the backend says.
    if (status == SI_SUCCESS && *written < count) return SI_WRITE_ERROR;
    return status;
}

SI_STATUS SI_Read(SI_HANDLE handle, void* buffer, uint32_t count, uint32_t* read) {
    auto link = findLink(handle);
    if (!link) return SI_INVALID_HANDLE;
    if (!buffer || !read) return SI_INVALID_PARAMETER;
    *read = 0;
    if (count == 0 || count > SI_MAX_READ_SIZE) return SI_INVALID_REQUEST_LENGTH;
    uint32_t readMs, writeMs;
    readTimeouts(&readMs, &writeMs);
    uint32_t got = 0;
    SI_STATUS status = link->read(static_cast<uint8_t*>(buffer), count, &got, readMs);
    *read = std::min(got, count);
    return status;
}

SI_STATUS SI_CheckRXQueue(SI_HANDLE handle, uint32_t* bytesInQueue, uint32_t* queueStatus) {
    auto link = findLink(handle);
    if (!link) return SI_INVALID_HANDLE;
    if (!bytesInQueue || !queueStatus) return SI_INVALID_PARAMETER;
    *bytesInQueue = 0;
    *queueStatus = SI_RX_NO_OVERRUN;
    return link->checkRxQueue(bytesInQueue, queueStatus);
}

SI_STATUS SI_RegisterHotplug(SI_HotplugCallback callback, void* context, SI_HOTPLUG* out) {
    if (!callback || !out) return SI_INVALID_PARAMETER;
    State& s = state();
    uintptr_t id;
    {
        std::lock_guard<std::recursive_mutex> lock(s.dispatchMutex);
        id = s.nextHotplug++;
        s.hotplug.emplace(id, HotplugEntry{callback, context});
        ++s.hotplugCount;
    }
    {
        // The listener stays installed when the last registration goes:
        // removing it from inside a callback could wait on the very thread
        // that runs it.
        std::lock_guard<std::mutex> install(s.installMutex);
        installListenerLocked();
    }
    *out = reinterpret_cast<SI_HOTPLUG>(id);
    return SI_SUCCESS;
}

SI_STATUS SI_UnregisterHotplug(SI_HOTPLUG registration) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.dispatchMutex);
    if (!s.hotplug.erase(reinterpret_cast<uintptr_t>(registration))) return SI_INVALID_HANDLE;
    --s.hotplugCount;
    return SI_SUCCESS;
}
