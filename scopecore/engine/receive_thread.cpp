#include "scopecore/engine/receive_thread.h"

#include <algorithm>
#include <cstring>

#include "scopecore/link/driver.h"
#include "scopecore/log/log.h"

namespace scopecore::engine {

int DriverPipeReader::ReadPipe(uint8_t* buffer, uint32_t length, uint32_t timeoutMs) {
    if (!driver_) return -1;
    // While the instrument is unplugged the thread retries every few
    // milliseconds; the driver would log each refusal, and the log is kept
    // in memory.
    if (!driver_->IsDeviceConnected()) return -1;
    return driver_->ReadPipe(buffer, length, timeoutMs, true);
}

// ---------------------------------------------------------------------------

std::size_t ByteRing::Append(const uint8_t* data, std::size_t n) {
    const std::size_t size = buffer_.size();
    if (size == 0) return n;
    if (n == 0) return 0;
    if (n >= size) {
        const std::size_t dropped = fill_ + (n - size);
        std::memcpy(buffer_.data(), data + (n - size), size);
        writePos_ = 0;
        fill_ = size;
        return dropped;
    }
    const std::size_t dropped = fill_ + n > size ? fill_ + n - size : 0;
    const std::size_t first = std::min(n, size - writePos_);
    std::memcpy(buffer_.data() + writePos_, data, first);
    std::memcpy(buffer_.data(), data + first, n - first);
    writePos_ = (writePos_ + n) % size;
    fill_ = std::min(size, fill_ + n);
    return dropped;
}

std::size_t ByteRing::Take(uint8_t* out, std::size_t n, bool exact) {
    const std::size_t size = buffer_.size();
    if (exact && fill_ < n) return 0;
    const std::size_t k = std::min(n, fill_);
    if (k == 0) return 0;
    const std::size_t start = (writePos_ + size - fill_) % size;
    const std::size_t first = std::min(k, size - start);
    std::memcpy(out, buffer_.data() + start, first);
    std::memcpy(out + first, buffer_.data(), k - first);
    fill_ -= k;
    return k;
}

// ---------------------------------------------------------------------------

// Everything the receive thread touches, shared with it, so that a thread
// left behind in a read still has it when the read returns.
class OscReceiveThread::Receiver final : public AsyncStep {
public:
    Receiver(std::shared_ptr<PipeReader> reader, uint32_t partSize)
        : reader(std::move(reader)), part(partSize), ring(kRingSize) {}

    void Execute(AsyncControl& control) override;
    void append(const uint8_t* data, std::size_t n) {
        std::size_t dropped;
        {
            std::lock_guard<std::mutex> lock(ringMutex);
            const std::size_t skipped = std::min(skip, n);
            skip -= skipped;
            dropped = ring.Append(data + skipped, n - skipped);
        }
        if (dropped > 0) {
            droppedBytes += dropped;
            lost = true;
        }
    }

    const std::shared_ptr<PipeReader> reader;
    std::vector<uint8_t> part;
    mutable std::mutex ringMutex;
    ByteRing ring;         // guarded by ringMutex
    std::size_t skip = 0;  // guarded by ringMutex: bytes still to drop
    std::atomic<uint32_t> groupSize{1};
    std::atomic<bool> lost{false};
    std::atomic<uint64_t> droppedBytes{0};
    // Receive thread only: the reads are failing, so the first part that
    // arrives again is cut off and is dropped.
    bool failing = false;
};

void OscReceiveThread::Receiver::Execute(AsyncControl& control) {
    if (part.empty() || !reader) {
        control.SleepFor(kRetryDelayMs);
        return;
    }
    // A ring without room for another read: the worker gets a moment to
    // take from it before the oldest bytes go. The instrument keeps what it
    // sends meanwhile in its own queue, so a short wait loses nothing, while
    // a worker that really falls behind still loses the oldest bytes (and
    // restarts the stream) rather than holding the instrument up for good.
    for (uint32_t waited = 0; waited < kFullRingWaitMs && !control.PauseRequested(); ++waited) {
        {
            std::lock_guard<std::mutex> lock(ringMutex);
            if (ring.capacity() - ring.fill() >= part.size()) break;
        }
        if (!control.SleepFor(1)) return;
    }
    const int n = reader->ReadPipe(part.data(), static_cast<uint32_t>(part.size()), kReadTimeoutMs);
    if (n <= 0) {
        // Once per outage: a device unplugged for a minute would otherwise
        // leave thousands of identical lines.
        if (!failing) {
            if (n == 0)
                log().Warning("OscReceiveThread::InternalExecute: No data received");
            else
                log().Error("OscReceiveThread::InternalExecute: An error in ReadPipe()");
        }
        failing = true;
        lost = true;
        control.SleepFor(kRetryDelayMs);
        return;
    }
    const std::size_t got = std::min<std::size_t>(static_cast<std::size_t>(n), part.size());
    if (failing) {
        log().Message(
            "OscReceiveThread::InternalExecute: Data received successfully, streamDataPartLength "
            "%i",
            static_cast<int>(got));
        failing = false;
        const uint32_t group = std::max<uint32_t>(1, groupSize.load());
        std::lock_guard<std::mutex> lock(ringMutex);
        // A skip still pending from an earlier drop counts: what is dropped
        // in all is whole groups.
        skip = (skip % group + group - got % group) % group;
        return;
    }
    append(part.data(), got);
}

// ---------------------------------------------------------------------------

std::shared_ptr<OscReceiveThread::Receiver> OscReceiveThread::makeReceiver(
    std::shared_ptr<PipeReader> reader, uint32_t dataPartSize) {
    return std::make_shared<Receiver>(std::move(reader), dataPartSize);
}

OscReceiveThread::OscReceiveThread(std::shared_ptr<PipeReader> reader, uint32_t dataPartSize)
    : CAAsyncObject(makeReceiver(std::move(reader), dataPartSize), true) {
    SetPeriod(0);
    if (!IsRunning()) {
        log().Error("OscReceiveThread::OscReceiveThread: An error in GetThreadID()");
        return;
    }
    SetPriority(ThreadPriority::Highest);
    log().Message("OscReceiveThread::OscReceiveThread: Created, id %i", ThreadId());
}

OscReceiveThread::Receiver& OscReceiveThread::receiver() {
    return static_cast<Receiver&>(step());
}

const OscReceiveThread::Receiver& OscReceiveThread::receiver() const {
    return static_cast<const Receiver&>(*sharedStep());
}

uint32_t OscReceiveThread::dataPartSize() const {
    return static_cast<uint32_t>(receiver().part.size());
}

void OscReceiveThread::Append(const uint8_t* data, std::size_t n) {
    receiver().append(data, n);
}

std::size_t OscReceiveThread::Take(uint8_t* out, std::size_t n, bool exact) {
    Receiver& r = receiver();
    std::lock_guard<std::mutex> lock(r.ringMutex);
    return r.ring.Take(out, n, exact);
}

void OscReceiveThread::Clear() {
    Receiver& r = receiver();
    std::lock_guard<std::mutex> lock(r.ringMutex);
    r.ring.Clear();
    r.skip = 0;
}

void OscReceiveThread::SetGroupSize(uint32_t bytes) {
    receiver().groupSize = bytes;
}

std::size_t OscReceiveThread::Buffered() const {
    const Receiver& r = receiver();
    std::lock_guard<std::mutex> lock(r.ringMutex);
    return r.ring.fill();
}

bool OscReceiveThread::IsLost() const {
    return receiver().lost.load();
}

void OscReceiveThread::ClearLost() {
    receiver().lost = false;
}

uint64_t OscReceiveThread::DroppedBytes() const {
    return receiver().droppedBytes.load();
}

}  // namespace scopecore::engine
