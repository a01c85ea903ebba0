// The receive thread of a streaming engine: pulls raw parts from the
// instrument's data pipe into a byte ring, from which the worker takes
// whole parts to decode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "scopecore/engine/async_object.h"

namespace scopecore::link {
class Driver;
}

namespace scopecore::engine {

// The data pipe as the receive thread reads it.
class PipeReader {
public:
    virtual ~PipeReader() = default;
    // Up to `length` bytes within `timeoutMs`: the count read (0 when
    // nothing came), or -1 on an error.
    virtual int ReadPipe(uint8_t* buffer, uint32_t length, uint32_t timeoutMs) = 0;
};

// The instrument's pipe through the device link, time-outs not logged.
// The driver must outlive the receive threads that read from it; a thread
// left behind after its grace period is inside ReadPipe, and the driver's
// Uninit waits for that read to end before the driver can go.
class DriverPipeReader final : public PipeReader {
public:
    explicit DriverPipeReader(link::Driver* driver) : driver_(driver) {}
    int ReadPipe(uint8_t* buffer, uint32_t length, uint32_t timeoutMs) override;

private:
    link::Driver* driver_;
};

// A ring of bytes of fixed capacity. When it is full the newest bytes
// overwrite the oldest; Append tells how many were overwritten. Not locked.
class ByteRing {
public:
    explicit ByteRing(std::size_t capacity) : buffer_(capacity) {}

    // Returns the number of buffered bytes that were dropped to make room
    // (and, when n exceeds the capacity, the new bytes that never fit).
    std::size_t Append(const uint8_t* data, std::size_t n);
    // With `exact`, nothing unless n bytes are buffered; else min(n, fill),
    // oldest first.
    std::size_t Take(uint8_t* out, std::size_t n, bool exact);
    void Clear() { writePos_ = fill_ = 0; }

    std::size_t capacity() const { return buffer_.size(); }
    std::size_t fill() const { return fill_; }
    std::size_t writePosition() const { return writePos_; }

private:
    std::vector<uint8_t> buffer_;
    std::size_t writePos_ = 0;
    std::size_t fill_ = 0;
};

class OscReceiveThread : public CAAsyncObject {
public:
    static constexpr std::size_t kRingSize = 262144;
    static constexpr uint32_t kReadTimeoutMs = 100;
    static constexpr uint32_t kRetryDelayMs = 10;
    // How long a read waits for room in a full ring.
    static constexpr uint32_t kFullRingWaitMs = 50;

    // Created paused, with period 0 and the highest priority the system
    // grants; an engine makes a new one whenever the part size changes.
    OscReceiveThread(std::shared_ptr<PipeReader> reader, uint32_t dataPartSize);

    uint32_t dataPartSize() const;

    // The ring, under its own lock; none of these waits for anything else.
    void Append(const uint8_t* data, std::size_t n);
    std::size_t Take(uint8_t* out, std::size_t n, bool exact);
    void Clear();
    std::size_t Buffered() const;

    // Stream data were lost since the last ClearLost(): a read failed or
    // brought nothing in time, or the ring overflowed because the worker
    // fell behind. The worker restarts the stream and clears it.
    bool IsLost() const;
    void ClearLost();
    // Bytes dropped by ring overflows since creation.
    uint64_t DroppedBytes() const;
    // The stream's bytes come in groups of this many (the channel sequence).
    // The first read after a loss is dropped, and with a group size larger
    // than 1 so many bytes more that what follows starts a group again.
    // Clear() forgets a pending skip: the stream is started afresh.
    void SetGroupSize(uint32_t bytes);

private:
    class Receiver;
    static std::shared_ptr<Receiver> makeReceiver(std::shared_ptr<PipeReader> reader,
                                                  uint32_t dataPartSize);
    Receiver& receiver();
    const Receiver& receiver() const;
};

}  // namespace scopecore::engine
