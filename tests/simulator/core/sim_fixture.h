// Shared set-up of the virtual-instrument tests: a freshly configured bench,
// a link opened through the backend, and the host's side of the wire
// (7-byte request headers, replies read with a time-out).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simulator/bench.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Builds the 7-byte header: the code, then value, index and payload length, each little-endian;
// header(8, 1, 64, 2) gives 8, 1, 0, 64, 0, 2, 0.
inline Bytes header(uint8_t code, uint16_t value = 0, uint16_t index = 0, uint16_t length = 0) {
    return {code,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

// Header and payload in one buffer; the length field is the payload size cast to 16 bits, so the
// header matches only for payloads of at most 65535 bytes.
inline Bytes request(uint8_t code, uint16_t value = 0, uint16_t index = 0,
                     const Bytes& payload = {}) {
    const Bytes h = header(code, value, index, static_cast<uint16_t>(payload.size()));
    Bytes b(h.size() + payload.size());
    std::copy(h.begin(), h.end(), b.begin());
    std::copy(payload.begin(), payload.end(), b.begin() + static_cast<std::ptrdiff_t>(h.size()));
    return b;
}

// The link's read status and the bytes actually received.
struct ReadResult {
    SI_STATUS status;
    Bytes bytes;
};

// Collects hot-plug notifications.
struct Events {
    // The mutex serialises the backend calling the listener with the test calling take.
    std::mutex m;
    std::vector<std::pair<bool, std::string>> seen;
    // The listener captures this Events object, so it must be removed before the fixture goes
    // away, as TearDown does.
    usbx::HotplugListener listener() {
        return [this](bool arrived, const std::string& link) {
            std::lock_guard g(m);
            seen.emplace_back(arrived, link);
        };
    }
    std::vector<std::pair<bool, std::string>> take() {
        std::lock_guard g(m);
        // Hands back everything collected and leaves seen empty in one locked step.
        return std::exchange(seen, {});
    }
};

class SimTest : public ::testing::Test {
protected:
    // Both references reach the one Bench instance, so its state carries over between tests unless
    // configure or the test resets it.
    sim::Bench& bench = sim::Bench::instance();
    usbx::Backend& backend = sim::Bench::instance().backend();
    Events events;

    // One orvx2 by default, as fast as possible.
    void SetUp() override {
        // Every test starts from this one device; tests needing others call configure again.
        configure(
            {{"speed", "max"},
             {"reenumerate_ms", 0},
             {"devices",
              {{{"serial", "orvx2_000001"}, {"guid", "01020304-0506-0708-090A-0B0C0D0E0F10"}}}}});
    }

    // The listener is cleared first so no notification reaches events once the fixture is gone.
    void TearDown() override {
        backend.setHotplugListener({});
        link.reset();
    }

    // Closes any handle, reconfigures, waits for the resulting hot-plug events and discards them
    // through take, then installs a fresh listener, so events holds only what happens afterwards.
    void configure(const nlohmann::json& config) {
        link.reset();
        bench.configure(config);
        bench.waitForEvents();
        events.take();
        backend.setHotplugListener(events.listener());
    }

    std::unique_ptr<usbx::Link> open(uint32_t number = 0) {
        std::unique_ptr<usbx::Link> l;
        // EXPECT rather than ASSERT: on failure the test goes on with a null handle.
        EXPECT_EQ(backend.open(number, &l), SI_SUCCESS);
        return l;
    }

    void openLink(uint32_t number = 0) { link = open(number); }

    // Writes through l or, when null, the fixture's link, with a 100 ms timeout; the count written
    // is checked only when the write succeeded.
    SI_STATUS write(const Bytes& bytes, usbx::Link* l = nullptr) {
        uint32_t written = 0;
        SI_STATUS s = (l ? l : link.get())
                          ->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written, 100);
        if (s == SI_SUCCESS) {
            EXPECT_EQ(written, bytes.size());
        }
        return s;
    }

    ReadResult read(uint32_t count, uint32_t timeoutMs = 50, usbx::Link* l = nullptr) {
        // The buffer starts at count bytes and is cut to the number received, so a time-out still
        // returns what arrived.
        ReadResult r{0, Bytes(count)};
        uint32_t got = 0;
        r.status = (l ? l : link.get())->read(r.bytes.data(), count, &got, timeoutMs);
        r.bytes.resize(got);
        return r;
    }

    // Sends a request and reads up to `max` bytes of its reply (time-out
    // when fewer arrive).
    ReadResult exchange(uint8_t code, uint16_t value = 0, uint16_t index = 0,
                        const Bytes& payload = {}, uint32_t max = 1024) {
        // With max above the reply size, the read waits its 50 ms default and reports a time-out;
        // callers then compare only the bytes.
        EXPECT_EQ(write(request(code, value, index, payload)), SI_SUCCESS);
        return read(max);
    }

    // Returns the receive-queue byte count, and the overrun status through status when one is
    // given.
    uint32_t queued(uint32_t* status = nullptr) {
        uint32_t q = 0, s = 0;
        EXPECT_EQ(link->checkRxQueue(&q, &s), SI_SUCCESS);
        if (status) *status = s;
        return q;
    }

    std::string serialOf(uint32_t number) {
        std::string s;
        // The status of productString is ignored.
        backend.productString(number, SI_RETURN_SERIAL_NUMBER, &s);
        return s;
    }

    // Null until openLink or open assigns it; resetting it closes the device handle.
    std::unique_ptr<usbx::Link> link;
};

}  // namespace simtest
