/*
 * Binds one DATA ring and five event rings, all made once in the constructor, to the channel's own
 * storage inside a recording. SetParentStorage opens or creates the storage named after the
 * channel, and SetStorage opens every ring in it. Any failure goes through Fail, which records,
 * logs and closes the channel. During a save, Hold, MatchesCopy and Resume run in that order:
 * every ring buffers its writes, the copy's streams are compared by size with the held ones, and
 * Resume continues in the copy or in the original streams. mutex_ guards only storage_ and error_.
 */
#include "scopecore/storage/recorded_channel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "platform/storage/compound_file.h"
#include "scopecore/log/log.h"
#include "scopecore/storage/hresult_text.h"

namespace scopecore::storage {

namespace {

// The elements of `storage` with their sizes.
bool streamSizes(::storage::Storage& storage, std::vector<::storage::ElementInfo>* items) {
    // Lists the elements with their sizes through EnumElements; false when the listing fails.
    return SUCCEEDED(storage.EnumElements(items));
}

// Names compare case-insensitively, so "data" finds "DATA". Returns null when no element matches.
const ::storage::ElementInfo* findElement(const std::vector<::storage::ElementInfo>& items,
                                          const std::string& name) {
    for (const auto& e : items)
        if (e.name.size() == name.size() &&
            std::equal(e.name.begin(), e.name.end(), name.begin(),
                       [](char a, char b) { return std::toupper(a) == std::toupper(b); }))
            return &e;
    return nullptr;
}

}  // namespace

// The sample ring takes 4-byte records, and each event ring takes 16-byte records, built in the
// order of kEventStreamNames.
RecordedChannel::RecordedChannel(std::string name)
    : name_(std::move(name)), data_(kDataStreamName, kSampleBytes, kDataMinRingBytes) {
    for (int i = 0; i < kRecordedEventCount; ++i)
        events_[static_cast<size_t>(i)] = std::make_unique<DataStream>(
            kEventStreamNames[static_cast<size_t>(i)], kEventRecordBytes, kEventRingBytes);
}

// error_ is set under the lock, but Close runs after the lock is released, because Close takes
// mutex_ itself.
bool RecordedChannel::Fail(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = message;
    }
    log().Error("%s", message.c_str());
    Close();
    return false;
}

bool RecordedChannel::SetParentStorage(std::shared_ptr<::storage::Storage> parent) {
    if (!parent) return Fail("RecordedChannel::SetParentStorage: " + name_ + ": no storage");
    std::shared_ptr<::storage::Storage> own;
    // Opens first and creates only when opening fails, so an existing channel storage keeps its
    // data.
    HRESULT hr = parent->OpenStorage(name_, &own);
    if (FAILED(hr)) hr = parent->CreateStorage(name_, &own);
    if (FAILED(hr))
        return Fail("RecordedChannel::SetParentStorage: " + name_ +
                    ": the channel's storage cannot be opened or created (" + hresultText(hr) +
                    " " + parent->LastError() + ")");
    return SetStorage(std::move(own));
}

bool RecordedChannel::SetStorage(std::shared_ptr<::storage::Storage> storage) {
    if (!storage) return Fail("RecordedChannel::SetStorage: " + name_ + ": no storage");
    bool ok = data_.Open(storage);
    // ok stays on the right so every ring's Open runs even after an earlier one failed.
    for (auto& e : events_) ok = e->Open(storage) && ok;
    if (!ok)
        return Fail("RecordedChannel::SetStorage: " + name_ +
                    ": the channel's streams cannot be opened");
    // storage_ changes only after every ring has opened.
    std::lock_guard<std::mutex> lock(mutex_);
    storage_ = std::move(storage);
    error_.clear();
    return true;
}

std::shared_ptr<::storage::Storage> RecordedChannel::GetStorage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_;
}

std::string RecordedChannel::GetError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// The rings are closed before the storage they live in is dropped.
void RecordedChannel::Close() {
    data_.Close();
    for (auto& e : events_) e->Close();
    std::lock_guard<std::mutex> lock(mutex_);
    storage_.reset();
}

void RecordedChannel::Hold(int64_t limitBytesPerStream) {
    data_.Hold(limitBytesPerStream);
    for (auto& e : events_) e->Hold(limitBytesPerStream);
}

bool RecordedChannel::MatchesCopy(const std::shared_ptr<::storage::Storage>& parent,
                                  std::string* why) const {
    const std::shared_ptr<::storage::Storage> held = GetStorage();
    // A closed channel held nothing, so any copy matches it.
    if (!held) return true;  // nothing of ours to continue
    std::shared_ptr<::storage::Storage> copy;
    std::vector<::storage::ElementInfo> mine, theirs;
    if (!parent || FAILED(parent->OpenStorage(name_, &copy)) || !streamSizes(*copy, &theirs)) {
        *why = "the copy has no storage " + name_;
        return false;
    }
    if (!streamSizes(*held, &mine)) {
        *why = "the storage " + name_ + " cannot be listed";
        return false;
    }
    std::vector<std::string> names = {kDataStreamName};
    for (const char* n : kEventStreamNames) names.push_back(n);
    for (const std::string& n : names) {
        const auto* a = findElement(mine, n);
        const auto* b = findElement(theirs, n);
        // Streams missing from the held storage are not compared. Each one present must be a
        // stream of the same size in the copy: a held DATA of 4000000 bytes against 3999996 in the
        // copy fails.
        if (!a) continue;
        if (!b || b->isStorage || b->size != a->size) {
            *why = "the copy's " + name_ + "/" + n + " differs from the recording's";
            return false;
        }
    }
    return true;
}

bool RecordedChannel::Resume(std::shared_ptr<::storage::Storage> parent) {
    // A closed channel held nothing, so there is nothing to resume.
    if (!GetStorage()) return true;  // closed: nothing was held
    if (!parent) {
        bool ok = data_.Resume();
        // Every ring resumes even after one fails.
        for (auto& e : events_) ok = e->Resume() && ok;
        return ok;
    }
    std::shared_ptr<::storage::Storage> copy;
    const HRESULT hr = parent->OpenStorage(name_, &copy);
    if (FAILED(hr)) {
        log().Error("RecordedChannel::Resume: %s: the copy has no storage %s (%s)", name_.c_str(),
                    name_.c_str(), hresultText(hr).c_str());
        // Resumes in the original streams so the held writes are stored there; storage_ stays the
        // original.
        Resume(nullptr);
        return false;
    }
    // storage_ becomes the copy even when some ring fails to resume in it, and the result reports
    // that failure.
    bool ok = data_.Resume(copy);
    for (auto& e : events_) ok = e->Resume(copy) && ok;
    std::lock_guard<std::mutex> lock(mutex_);
    storage_ = std::move(copy);
    return ok;
}

}  // namespace scopecore::storage
