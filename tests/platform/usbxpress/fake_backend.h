// An in-memory backend for the bridge API tests: devices that never block,
// and probes that outlive the links so that tests can see what reached them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usbxpress/backend.h"

namespace usbx::test {

// What the library did to one opened link.
struct LinkProbe {
    // Guards rx, tx and the plain settings; the atomic counters and timeouts are updated before it
    // is taken.
    std::mutex mutex;
    std::deque<uint8_t> rx;            // bytes waiting to be read
    // When set, every read fills the buffer with 0xA5 and reports the full count.
    bool endlessRx = false;            // every read is answered in full
    std::vector<uint8_t> tx;           // everything written
    uint32_t writeLimit = UINT32_MAX;  // the link takes at most this per call
    // Returned by write when it took fewer bytes than asked; tests may set it to SI_SUCCESS.
    SI_STATUS shortWriteStatus = SI_WRITE_TIMED_OUT;
    // The read returns at once with this count and SI_SUCCESS, without writing to the buffer.
    uint32_t reportedGot = 0;  // when non-zero, read() claims this many bytes
    std::atomic<uint32_t> lastReadTimeout{UINT32_MAX};
    std::atomic<uint32_t> lastWriteTimeout{UINT32_MAX};
    std::atomic<int> reads{0}, writes{0}, flushes{0};
    bool lastFlushTx = false, lastFlushRx = false;
    // Raised and lowered by Busy around every call; the link's destructor reads it.
    std::atomic<int> inFlight{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedWhileBusy{false};
};

// Holds its probe by shared_ptr, as does the backend's list, so the probe stays readable after the
// library destroys the link.
class FakeLink final : public Link {
public:
    explicit FakeLink(std::shared_ptr<LinkProbe> probe) : probe_(std::move(probe)) {}
    ~FakeLink() override {
        // A non-zero count here means the library destroyed the link while another thread was
        // still inside one of its calls.
        if (probe_->inFlight != 0) probe_->destroyedWhileBusy = true;
        probe_->destroyed = true;
    }

    SI_STATUS write(const uint8_t* data, uint32_t count, uint32_t* written,
                    uint32_t timeoutMs) override {
        // Taken first, so the whole call, including the wait for the mutex, counts as in flight.
        Busy busy(*probe_);
        ++probe_->writes;
        probe_->lastWriteTimeout = timeoutMs;
        std::lock_guard<std::mutex> lock(probe_->mutex);
        uint32_t n = std::min(count, probe_->writeLimit);
        probe_->tx.insert(probe_->tx.end(), data, data + n);
        *written = n;
        // A short write returns whatever the test set, even success.
        return n == count ? SI_SUCCESS : probe_->shortWriteStatus;
    }

    SI_STATUS read(uint8_t* data, uint32_t count, uint32_t* got, uint32_t timeoutMs) override {
        Busy busy(*probe_);
        ++probe_->reads;
        probe_->lastReadTimeout = timeoutMs;
        std::lock_guard<std::mutex> lock(probe_->mutex);
        // Checked before endlessRx and the queue, so it overrides both.
        if (probe_->reportedGot) {
            *got = probe_->reportedGot;
            return SI_SUCCESS;
        }
        if (probe_->endlessRx) {
            std::fill_n(data, count, uint8_t(0xA5));
            *got = count;
            return SI_SUCCESS;
        }
        // min<size_t> is needed because rx.size() is a size_t; the result never exceeds count, so
        // the cast is exact.
        uint32_t n = uint32_t(std::min<size_t>(count, probe_->rx.size()));
        std::copy_n(probe_->rx.begin(), n, data);
        probe_->rx.erase(probe_->rx.begin(), probe_->rx.begin() + n);
        *got = n;
        // Stands for a wait that ran out: no sleeping in tests.
        return n == count ? SI_SUCCESS : SI_READ_TIMED_OUT;
    }

    SI_STATUS checkRxQueue(uint32_t* queued, uint32_t* status) override {
        Busy busy(*probe_);
        std::lock_guard<std::mutex> lock(probe_->mutex);
        *queued = uint32_t(probe_->rx.size());
        *status = probe_->rx.size() > 65536 ? SI_RX_OVERRUN : SI_RX_NO_OVERRUN;
        return SI_SUCCESS;
    }

    SI_STATUS flush(bool transmit, bool receive) override {
        Busy busy(*probe_);
        ++probe_->flushes;
        std::lock_guard<std::mutex> lock(probe_->mutex);
        probe_->lastFlushTx = transmit;
        probe_->lastFlushRx = receive;
        // Only the receive flag clears anything; tx keeps its record of what was written either
        // way.
        if (receive) probe_->rx.clear();
        return SI_SUCCESS;
    }

private:
    // RAII counter: inFlight rises on entry and falls on every return path.
    struct Busy {
        explicit Busy(LinkProbe& p) : probe(p) { ++probe.inFlight; }
        ~Busy() { --probe.inFlight; }
        LinkProbe& probe;
    };
    std::shared_ptr<LinkProbe> probe_;
};

struct FakeDevice {
    std::string serial;
    std::string linkName;
    SI_STATUS openStatus = SI_SUCCESS;
};

class FakeBackend final : public Backend {
public:
    explicit FakeBackend(std::vector<FakeDevice> devices) : devices_(std::move(devices)) {}

    SI_STATUS deviceCount(uint32_t* count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *count = uint32_t(devices_.size());
        return SI_SUCCESS;
    }

    SI_STATUS productString(uint32_t deviceNum, uint32_t option, std::string* out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The index is checked before the option, so a missing device gives SI_DEVICE_NOT_FOUND
        // even with a bad option.
        if (deviceNum >= devices_.size()) return SI_DEVICE_NOT_FOUND;
        const FakeDevice& d = devices_[deviceNum];
        switch (option) {
            case SI_RETURN_SERIAL_NUMBER:
                *out = d.serial;
                break;
            case SI_RETURN_LINK_NAME:
                *out = d.linkName;
                break;
            case SI_RETURN_DESCRIPTION:
                *out = "fake bridge";
                break;
            case SI_RETURN_VID:
                *out = "10c4";
                break;
            case SI_RETURN_PID:
                *out = "ea61";
                break;
            default:
                // An unknown option leaves *out unchanged.
                return SI_INVALID_PARAMETER;
        }
        return SI_SUCCESS;
    }

    SI_STATUS open(uint32_t deviceNum, std::unique_ptr<Link>* link) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (deviceNum >= devices_.size()) return SI_DEVICE_NOT_FOUND;
        // A failing device returns its status without creating a probe, so only successful opens
        // add to probes_.
        if (devices_[deviceNum].openStatus != SI_SUCCESS) return devices_[deviceNum].openStatus;
        auto probe = std::make_shared<LinkProbe>();
        probes_.push_back(probe);
        *link = std::make_unique<FakeLink>(probe);
        return SI_SUCCESS;
    }

    void setHotplugListener(HotplugListener listener) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty listener clears it, after which hasListener() is false.
        listener_ = std::move(listener);
    }

    // Plays the device side of a plug or unplug.
    void fire(bool arrived, const std::string& name) {
        HotplugListener listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The listener is copied under the lock and called outside it, so a callback may
            // re-enter the backend, for instance through unregistering, without deadlocking on
            // mutex_.
            listener = listener_;
        }
        if (listener) listener(arrived, name);
    }

    bool hasListener() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bool(listener_);
    }

    std::shared_ptr<LinkProbe> probe(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Probes are numbered in the order of successful opens; out of range gives nullptr.
        return i < probes_.size() ? probes_[i] : nullptr;
    }
    std::shared_ptr<LinkProbe> lastProbe() {
        std::lock_guard<std::mutex> lock(mutex_);
        return probes_.empty() ? nullptr : probes_.back();
    }

    void setSerial(uint32_t deviceNum, std::string serial) {
        std::lock_guard<std::mutex> lock(mutex_);
        // at() throws on a bad index instead of growing the list.
        devices_.at(deviceNum).serial = std::move(serial);
    }

private:
    std::mutex mutex_;
    std::vector<FakeDevice> devices_;
    std::vector<std::shared_ptr<LinkProbe>> probes_;
    HotplugListener listener_;
};

}  // namespace usbx::test
