// Stands in for libscopesim.so in the loading tests: two devices whose links
// echo what is written, and a hook to play a plug event.
#include <deque>
#include <mutex>

#include "platform/usbxpress/backend.h"

namespace {

// Bytes written are queued and read back in the same order; timeouts are ignored.
class EchoLink final : public usbx::Link {
public:
    SI_STATUS write(const uint8_t* data, uint32_t count, uint32_t* written, uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.insert(queue_.end(), data, data + count);
        *written = count;
        return SI_SUCCESS;
    }
    SI_STATUS read(uint8_t* data, uint32_t count, uint32_t* got, uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t n = 0;
        while (n < count && !queue_.empty()) {
            data[n++] = queue_.front();
            queue_.pop_front();
        }
        *got = n;
        // A short read returns at once with what was queued and a timeout status, without waiting.
        return n == count ? SI_SUCCESS : SI_READ_TIMED_OUT;
    }
    SI_STATUS checkRxQueue(uint32_t* queued, uint32_t* status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *queued = uint32_t(queue_.size());
        *status = SI_RX_NO_OVERRUN;
        return SI_SUCCESS;
    }
    SI_STATUS flush(bool, bool receive) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (receive) queue_.clear();
        return SI_SUCCESS;
    }

private:
    std::mutex mutex_;
    std::deque<uint8_t> queue_;
};

// Always two devices; each open gets a new EchoLink, so every handle has its own echo queue.
class EchoBackend final : public usbx::Backend {
public:
    SI_STATUS deviceCount(uint32_t* count) override {
        *count = 2;
        return SI_SUCCESS;
    }
    SI_STATUS productString(uint32_t n, uint32_t option, std::string* out) override {
        if (n >= 2) return SI_DEVICE_NOT_FOUND;
        *out = option == SI_RETURN_LINK_NAME ? "sim:" + std::to_string(n)
                                             : std::string(n ? "orv25_FAKE2" : "orvx2_FAKE1");
        return SI_SUCCESS;
    }
    SI_STATUS open(uint32_t n, std::unique_ptr<usbx::Link>* link) override {
        if (n >= 2) return SI_DEVICE_NOT_FOUND;
        *link = std::make_unique<EchoLink>();
        return SI_SUCCESS;
    }
    void setHotplugListener(usbx::HotplugListener listener) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = std::move(listener);
    }
    void fire(bool arrived, const char* name) {
        usbx::HotplugListener listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listener = listener_;
        }
        if (listener) listener(arrived, name);
    }

private:
    std::mutex mutex_;
    usbx::HotplugListener listener_;
};

EchoBackend& backend() {
    // Allocated once and never freed, so the same backend stays valid for the life of the process
    // and no destructor runs at exit.
    static EchoBackend* b = new EchoBackend;
    return *b;
}

}  // namespace

// The factory the bridge looks up when it loads this library; default visibility keeps the symbol
// exported. Every call returns the same backend.
extern "C" __attribute__((visibility("default"))) usbx::Backend* scope_sim_backend() {
    return &backend();
}

// Looked up with dlsym by the tests to play a plug event; any non-zero value means arrival.
extern "C" __attribute__((visibility("default"))) void fake_sim_fire(int arrived,
                                                                     const char* name) {
    backend().fire(arrived != 0, name);
}
