// An in-memory stand-in for instruments behind the bridge, for driver tests:
// it parses the command stream like the firmware does, answers the fixed
// queries, records every bridge call, and never blocks (a read that cannot be
// filled answers "timed out" at once).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usbxpress/backend.h"

namespace scopecore::test {

// One simulated instrument, shared by the backend and every link opened on it. The top fields
// shape its answers and failures; the fields under `mutex` record what the driver did.
struct FakeDevice {
    std::string serial = "orvx2_0001";
    std::string linkName = "/fake/bus1/dev1";
    std::array<uint8_t, 16> guid{0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x0B, 0xA0,
                                 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // When set, the second GUID copy in the 0x25 answer has its last byte inverted, so the two
    // copies disagree.
    bool guidHalvesDiffer = false;
    // When false, request 0x25 queues nothing, so the driver's next read returns early as timed
    // out.
    bool answersGuid = true;
    std::array<uint8_t, 5> firmwareInfo{2, 7, 3, 11, 24};
    std::array<uint8_t, 2> libraryVersion{1, 4};
    uint32_t calibrationBytes = 512;  // how much of the block the device sends
    // First byte of the two-byte answer to request 0x28; the second byte is always 0.
    uint8_t wlbStatus = 0;
    // Failure switches: open(), flush() and the serial-number product string return
    // SI_DEVICE_IO_FAILED while these are set.
    bool openFails = false;
    bool flushFails = false;
    bool serialFails = false;
    // Custom answers: called for every complete command that is not one of
    // the fixed queries; whatever it returns is queued for reading.
    std::function<std::vector<uint8_t>(uint8_t request, const std::vector<uint8_t>& payload)> reply;
    // Called at the start of every read, outside the device's mutex: a test
    // can hold an exchange in flight here.
    std::function<void()> beforeRead;

    // What the driver did, across every handle of the device.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> writes;                 // one entry per SI_Write call
    std::vector<uint32_t> readSizes;                          // the count of every SI_Read call
    std::vector<std::pair<uint32_t, uint32_t>> readTimeouts;  // (read ms, write ms) per read
    std::vector<uint8_t> guardPayload;                        // the payload of request 0x28
    int opens = 0, closes = 0, flushes = 0, wlbRequests = 0;
    // Bytes waiting to be read. They are shared by all handles of the device and drained from the
    // front by read().
    std::deque<uint8_t> rx;
    uint32_t extraQueued = 0;  // pretend this many more bytes are queued
    // Reported by checkRxQueue until a flush that clears the receive side.
    bool overrun = false;

    // A fixed pattern, i*7+1 cut to a byte, so tests can compare what was read. For example, index
    // 0 gives 1, 1 gives 8, and 40 gives 281, which wraps to 25.
    std::vector<uint8_t> calibration() const {
        std::vector<uint8_t> block(512);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
        return block;
    }
    std::vector<size_t> writeSizes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<size_t> sizes;
        for (auto& w : writes) sizes.push_back(w.size());
        return sizes;
    }
    // Clears only the write and read records. Counters, rx, guardPayload and the overrun state
    // stay as they were.
    void clearRecord() {
        std::lock_guard<std::mutex> lock(mutex);
        writes.clear();
        readSizes.clear();
        readTimeouts.clear();
    }
    // Appends bytes as if the instrument had sent them unasked; they are read after anything
    // already queued.
    void queue(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        rx.insert(rx.end(), bytes.begin(), bytes.end());
    }
};

// One handle on a FakeDevice. Its own stream_ collects written bytes until a whole command is
// present, so a partial command on one handle never mixes with another handle's bytes.
class FakeInstrumentLink final : public usbx::Link {
public:
    explicit FakeInstrumentLink(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
    ~FakeInstrumentLink() override {
        std::lock_guard<std::mutex> lock(d_->mutex);
        ++d_->closes;
    }

    // Every write is accepted in full. Each complete command it finishes is answered at once into
    // the device's rx.
    SI_STATUS write(const uint8_t* data, uint32_t count, uint32_t* written, uint32_t) override {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->writes.emplace_back(data, data + count);
        stream_.insert(stream_.end(), data, data + count);
        parse();
        *written = count;
        return SI_SUCCESS;
    }

    SI_STATUS read(uint8_t* data, uint32_t count, uint32_t* got, uint32_t timeoutMs) override {
        // Runs before the mutex is taken, so a test can block here while other handles and the
        // recording helpers keep working.
        if (d_->beforeRead) d_->beforeRead();
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->readSizes.push_back(count);
        uint32_t readMs = 0, writeMs = 0;
        SI_GetTimeouts(&readMs, &writeMs);
        // Stores the timeout passed to this read together with the global write timeout; the
        // global read timeout is fetched but not kept.
        d_->readTimeouts.emplace_back(timeoutMs, writeMs);
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, d_->rx.size()));
        std::copy_n(d_->rx.begin(), n, data);
        d_->rx.erase(d_->rx.begin(), d_->rx.begin() + n);
        *got = n;
        // It never waits. Asking for 8 bytes with 5 queued copies the 5, sets *got to 5 and
        // returns SI_READ_TIMED_OUT.
        return n == count ? SI_SUCCESS : SI_READ_TIMED_OUT;
    }

    SI_STATUS checkRxQueue(uint32_t* queued, uint32_t* status) override {
        std::lock_guard<std::mutex> lock(d_->mutex);
        *queued = static_cast<uint32_t>(d_->rx.size()) + d_->extraQueued;
        *status = d_->overrun ? SI_RX_OVERRUN : SI_RX_NO_OVERRUN;
        // The queued count includes extraQueued, but the ready bit depends only on real bytes in
        // rx.
        if (!d_->rx.empty()) *status |= SI_RX_READY;
        return SI_SUCCESS;
    }

    SI_STATUS flush(bool, bool receive) override {
        std::lock_guard<std::mutex> lock(d_->mutex);
        // The call is counted even when it fails. A failing flush leaves rx untouched, and the
        // transmit flag is ignored.
        ++d_->flushes;
        if (d_->flushFails) return SI_DEVICE_IO_FAILED;
        if (receive) {
            d_->rx.clear();
            d_->overrun = false;
            d_->extraQueued = 0;
        }
        return SI_SUCCESS;
    }

private:
    // Caller holds the device mutex.
    void parse() {
        // A command is a 7-byte header followed by a payload. Byte 0 is the request and bytes 5 to
        // 6 give the payload length, low byte first. With 0x10 and 0x02 there, the length is 528
        // and nothing is parsed until 535 bytes are buffered. The loop answers every complete
        // command from one write and keeps any trailing partial command.
        while (stream_.size() >= 7) {
            const uint16_t length = static_cast<uint16_t>(stream_[5] | stream_[6] << 8);
            if (stream_.size() < 7u + length) return;
            const uint8_t request = stream_[0];
            std::vector<uint8_t> payload(stream_.begin() + 7, stream_.begin() + 7 + length);
            stream_.erase(stream_.begin(), stream_.begin() + 7 + length);
            answer(request, payload);
        }
    }

    // Runs with the device mutex held, so the `reply` callback must not call queue, writeSizes or
    // clearRecord, which would lock the same std::mutex again.
    void answer(uint8_t request, const std::vector<uint8_t>& payload) {
        FakeDevice& d = *d_;
        auto put = [&](const uint8_t* p, size_t n) { d.rx.insert(d.rx.end(), p, p + n); };
        switch (request) {
            case 0x0A:
                put(d.firmwareInfo.data(), 5);
                return;
            case 0x0B: {
                const auto block = d.calibration();
                // A calibrationBytes value below 512 sends a shortened block, so the driver's read
                // comes up short.
                put(block.data(), std::min<size_t>(d.calibrationBytes, block.size()));
                return;
            }
            case 0x25: {
                if (!d.answersGuid) return;
                put(d.guid.data(), 16);
                auto second = d.guid;
                if (d.guidHalvesDiffer) second[15] ^= 0xFF;
                put(second.data(), 16);
                return;
            }
            case 0x26:
                put(d.libraryVersion.data(), 2);
                return;
            case 0x28: {
                ++d.wlbRequests;
                d.guardPayload = payload;
                const uint8_t reply[2] = {d.wlbStatus, 0};
                put(reply, 2);
                return;
            }
            default:
                // Without a `reply` callback, unknown requests get no answer at all.
                if (d.reply) {
                    const auto bytes = d.reply(request, payload);
                    put(bytes.data(), bytes.size());
                }
        }
    }

    // The device is shared with the backend, so its records and counters outlive this handle.
    std::shared_ptr<FakeDevice> d_;
    std::vector<uint8_t> stream_;
};

// Lists devices by their index in `devices`, in the order add() was called.
class FakeInstrumentBackend final : public usbx::Backend {
public:
    std::vector<std::shared_ptr<FakeDevice>> devices;

    std::shared_ptr<FakeDevice> add(const std::string& serial, const std::string& linkName) {
        auto d = std::make_shared<FakeDevice>();
        d->serial = serial;
        d->linkName = linkName;
        devices.push_back(d);
        return d;
    }

    SI_STATUS deviceCount(uint32_t* count) override {
        *count = static_cast<uint32_t>(devices.size());
        return SI_SUCCESS;
    }
    // Any option other than serial number or link name succeeds with an empty string.
    SI_STATUS productString(uint32_t n, uint32_t option, std::string* out) override {
        if (n >= devices.size()) return SI_DEVICE_NOT_FOUND;
        if (option == SI_RETURN_SERIAL_NUMBER) {
            if (devices[n]->serialFails) return SI_DEVICE_IO_FAILED;
            *out = devices[n]->serial;
        } else if (option == SI_RETURN_LINK_NAME) {
            *out = devices[n]->linkName;
        } else {
            *out = "";
        }
        return SI_SUCCESS;
    }
    SI_STATUS open(uint32_t n, std::unique_ptr<usbx::Link>* link) override {
        if (n >= devices.size()) return SI_DEVICE_NOT_FOUND;
        std::lock_guard<std::mutex> lock(devices[n]->mutex);
        // openFails is checked before counting, so a refused open does not raise `opens`. Each
        // successful open creates a new link with an empty command buffer.
        if (devices[n]->openFails) return SI_DEVICE_IO_FAILED;
        ++devices[n]->opens;
        *link = std::make_unique<FakeInstrumentLink>(devices[n]);
        return SI_SUCCESS;
    }
    // The listener is dropped, so this backend never reports hot-plug events.
    void setHotplugListener(usbx::HotplugListener) override {}
};

}  // namespace scopecore::test
