// RecordedChannel: one channel's part of a recording file, the storage named
// after the channel ("CH0", "CH1") with its sample ring and five event rings:
//
//   "DATA"     samples in volts, little-endian 4-byte floats; sample n at byte
//              (n * 4) mod the ring size (at least 1000000 bytes)
//   "TRE", "TFE", "IE", "GAIN", "ENABLED"
//              events: records of two little-endian 8-byte doubles, time in
//              seconds from the start of the recording, then value; record k
//              at byte 16 * k mod 1000000000
//
// The stores are made once and keep their addresses for the life of the
// channel (the acquisition engine writes into Data() directly); giving the
// channel another storage rebinds them. Missing streams and the channel's
// storage are created; an element of the wrong kind is a clear error.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "scopecore/storage/data_stream.h"

namespace storage {
class Storage;
}

namespace scopecore::storage {

inline constexpr const char* kDataStreamName = "DATA";
inline constexpr int kSampleBytes = 4;
inline constexpr int64_t kDataMinRingBytes = 1000000;
inline constexpr int kEventRecordBytes = 16;  // time, value
inline constexpr int64_t kEventRingBytes = 1000000000;

// The event rings in the order of their streams.
enum class RecordedEvent { RisingEdge, FallingEdge, Invert, Gain, Enabled };
inline constexpr int kRecordedEventCount = 5;
inline constexpr std::array<const char*, kRecordedEventCount> kEventStreamNames = {
    "TRE", "TFE", "IE", "GAIN", "ENABLED"};

class RecordedChannel {
public:
    explicit RecordedChannel(std::string name);
    RecordedChannel(const RecordedChannel&) = delete;
    RecordedChannel& operator=(const RecordedChannel&) = delete;

    const std::string& GetName() const { return name_; }

    // Opens the storage named after the channel in `parent` (creating it when
    // missing) and makes it the channel's storage. False, logged, on failure;
    // the channel is then closed.
    bool SetParentStorage(std::shared_ptr<::storage::Storage> parent);
    // Binds "DATA" and the event rings to the streams of `storage` (opened, or
    // created when missing). False, logged, on failure; the channel is then
    // closed.
    bool SetStorage(std::shared_ptr<::storage::Storage> storage);
    std::shared_ptr<::storage::Storage> GetStorage() const;
    // Lets go of the storage and every stream.
    void Close();
    std::string GetError() const;

    DataStream& Data() { return data_; }
    DataStream& Event(RecordedEvent which) { return *events_[static_cast<size_t>(which)]; }

    // While the file is copied: every ring keeps its writes in memory.
    void Hold(int64_t limitBytesPerStream = DataStream::kDefaultHoldLimit);
    // Whether `parent` (the copy) holds this channel's storage with every
    // stream at the size the held one has; `why` says what differs.
    bool MatchesCopy(const std::shared_ptr<::storage::Storage>& parent, std::string* why) const;
    // Ends the hold: with a `parent`, every ring continues in the copy;
    // without, in the streams it had. The held writes are stored.
    bool Resume(std::shared_ptr<::storage::Storage> parent = nullptr);

private:
    bool Fail(const std::string& message);

    const std::string name_;
    mutable std::mutex mutex_;  // storage_ and error_
    std::shared_ptr<::storage::Storage> storage_;
    std::string error_;
    DataStream data_;
    std::array<std::unique_ptr<DataStream>, kRecordedEventCount> events_;
};

}  // namespace scopecore::storage
