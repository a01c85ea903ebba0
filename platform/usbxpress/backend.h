// The internal seam between the bridge API and what stands behind it: the
// libusb backend for real instruments, or the virtual instrument, which is
// loaded from libscopesim.so when SCOPE_BRIDGE=sim.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/usbxpress/SiUSBXp.h"

namespace usbx {

// One open connection to a device. Calls on one link may come from several
// threads; implementations serialise them.
class Link {
public:
    virtual ~Link() = default;
    virtual SI_STATUS write(const uint8_t* data, uint32_t count, uint32_t* written,
                            uint32_t timeoutMs) = 0;
    // Waits up to timeoutMs for `count` bytes; SI_READ_TIMED_OUT with the
    // bytes that did arrive otherwise.
    virtual SI_STATUS read(uint8_t* data, uint32_t count, uint32_t* got, uint32_t timeoutMs) = 0;
    virtual SI_STATUS checkRxQueue(uint32_t* queued, uint32_t* status) = 0;
    virtual SI_STATUS flush(bool transmit, bool receive) = 0;
};

using HotplugListener = std::function<void(bool arrived, const std::string& linkName)>;

class Backend {
public:
    virtual ~Backend() = default;
    virtual SI_STATUS deviceCount(uint32_t* count) = 0;
    // Fills `out` with the product string for `option`; SI_DEVICE_NOT_FOUND
    // for a number past the count.
    virtual SI_STATUS productString(uint32_t deviceNum, uint32_t option, std::string* out) = 0;
    virtual SI_STATUS open(uint32_t deviceNum, std::unique_ptr<Link>* link) = 0;
    // One listener per backend; an empty function removes it.
    virtual void setHotplugListener(HotplugListener listener) = 0;
};

// Replaces the backend chosen from SCOPE_BRIDGE for the rest of the process
// (tests only). Null restores the normal choice, reading the environment
// afresh. Handles opened before stay bound to the backend that opened them.
// The hot-plug listener moves to the new backend, so the one being replaced
// must still be alive at this call.
__attribute__((visibility("default"))) void setBackendForTesting(Backend* backend);

}  // namespace usbx

// Exported by libscopesim.so: the process-wide virtual instrument backend.
// The bridge library resolves it with dlsym; it stays owned by the simulator.
extern "C" {
typedef usbx::Backend* (*ScopeSimBackendFn)();
}
#define SCOPE_SIM_BACKEND_SYMBOL "scope_sim_backend"
