// Recording and snapshot files: their layout as olefile reads it, reopening,
// saving under a new name while a writer keeps appending (cancelled,
// failed and completed), snapshots, and damaged or foreign files.
#include "scopecore/storage/osc_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/storage/compound_file.h"
#include "tests/platform/storage/olefile_oracle.h"
#include "tests/scopecore/link/log_capture.h"

namespace fs = std::filesystem;
using scopecore::storage::DataStream;
using scopecore::storage::OscStorage;
using scopecore::storage::RecordedChannel;
using scopecore::storage::RecordedEvent;
using scopecore::test::drainLog;
using scopecore::test::logged;
using scopecore::test::loggedContaining;
using storage::test::olefileTree;
using storage::test::Tree;

namespace {

// One folder per process under XDG_RUNTIME_DIR or /tmp. The folder itself is kept so that
// folderEntries can compare its contents between steps.
fs::path folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path dir =
        fs::path(runtime ? runtime : "/tmp") / ("osc-storage-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// Every scratch file lives in the shared folder, and a leftover of the same name is removed first.
fs::path scratch(const std::string& name) {
    const fs::path p = folder() / name;
    fs::remove_all(p);
    return p;
}

// Names are sorted so two listings compare equal whatever order the directory returns. This is how
// a test shows a cancelled save left no extra file.
std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Little-endian decoding, written apart from the code under test.
float floatAt(const std::string& bytes, size_t index) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + index * 4;
    // The bytes are assembled low first. The top byte is cast to uint32_t so shifting it by 24
    // does not overflow a signed int.
    const uint32_t bits = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double doubleAt(const std::string& bytes, size_t index) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + index * 8;
    uint64_t bits = 0;
    // Walks from byte 7 down to byte 0, so byte 0 ends up in the lowest bits.
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Each sample's value equals its index. Floats hold every integer up to 2^24 exactly, which covers
// all the counts used here.
void appendSamples(RecordedChannel& ch, int64_t from, int64_t count) {
    std::vector<float> v(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = static_cast<float>(from + i);
    ASSERT_EQ(ch.Data().Write(v.data(), from, count), count);
}

// Each event record is two doubles, time and value (16 bytes), appended at the stream's current
// length.
void addEvent(RecordedChannel& ch, RecordedEvent e, double time, double value) {
    DataStream& s = ch.Event(e);
    const double record[2] = {time, value};
    ASSERT_EQ(s.Write(record, s.GetLength(), 1), 1);
}

void putStream(const std::shared_ptr<storage::Stream>& s, const std::string& bytes) {
    ASSERT_TRUE(s);
    // Truncating first makes the stream hold exactly bytes afterwards, even if it was longer
    // before.
    ASSERT_EQ(s->SetSize(0), S_OK);
    ASSERT_EQ(s->WriteAt(0, bytes.data(), bytes.size()), S_OK);
}

// Every sample 0..count-1 of a DATA stream holds its own index.
void expectSamples(const std::string& data, int64_t count, const std::string& what) {
    // The size is checked first, so a short stream fails at once instead of being read past its
    // end.
    ASSERT_EQ(data.size(), static_cast<size_t>(count) * 4) << what;
    for (int64_t i = 0; i < count; ++i)
        ASSERT_EQ(floatAt(data, static_cast<size_t>(i)), static_cast<float>(i)) << what << " " << i;
}

// Polls every 5 ms, at most 24000 times (about two minutes). A complete value of 1 means no save
// is running.
bool waitForSave(const OscStorage& s) {
    for (int i = 0; i < 24000; ++i) {  // a generous bound: only a hang fails
        int16_t progress = -1;
        int32_t complete = -1;
        s.GetSaveProgress(&progress, &complete);
        if (complete == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A gate the copying thread waits at until the test opens it.
class Gate {
public:
    // The flag is set under the lock before notifying, so a waiter that checks afterwards never
    // blocks.
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate covers spurious wakeups and an open() that comes before wait().
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Two channels and their storage, as CCoOsc holds them.
struct Recorder {
    RecordedChannel ch0{"CH0"};
    RecordedChannel ch1{"CH1"};
    // The storage takes pointers to both channels. Members are built in declaration order, so ch0
    // and ch1 exist before storage is constructed.
    OscStorage storage{{&ch0, &ch1}};
};

// Appends 2000-sample parts to CH0 (and a GAIN event every tenth part) on a
// thread of its own, as the acquisition engine does.
class Writer {
public:
    // The thread starts in the constructor body, after every member (the atomics included) is
    // initialized.
    Writer(RecordedChannel& ch, int64_t from) : ch_(ch), next_(from) {
        thread_ = std::thread([this] { run(); });
    }
    // Stopping in the destructor means an ASSERT that leaves a test early does not leave a thread
    // writing into the channel.
    ~Writer() { stop(); }
    int64_t written() const { return next_; }
    int64_t events() const { return events_; }
    bool failed() const { return failed_; }
    // Waits in 200 µs steps until the writer passes samples. It also returns once the writer fails
    // or finishes, so it cannot hang at kLimit.
    void waitFor(int64_t samples) {
        while (next_ < samples && !failed_ && !done_)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A second call does nothing more, since join is skipped once the thread is no longer
    // joinable.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::vector<float> part(2000);
        while (!stop_ && next_ < kLimit) {
            const int64_t at = next_;
            for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<float>(at + i);
            // A short write only marks failure and the loop carries on. Tests check failed() after
            // stopping the writer.
            if (ch_.Data().Write(part.data(), at, 2000) != 2000) failed_ = true;
            // Every tenth part, at multiples of 20000, adds a 16-byte GAIN record whose time is
            // the part's first index.
            if ((at / 2000) % 10 == 0) {
                const double record[2] = {static_cast<double>(at), 1.0};
                DataStream& gain = ch_.Event(RecordedEvent::Gain);
                if (gain.Write(record, gain.GetLength(), 1) != 1) failed_ = true;
                ++events_;
            }
            // next_ advances only after both writes, so written() never counts a part that is
            // still being written.
            next_ = at + 2000;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        done_ = true;
    }

    // 6,000,000 stays below 2^24, so every float sample equals its index exactly.
    static constexpr int64_t kLimit = 6000000;  // floats hold every index exactly
    RecordedChannel& ch_;
    std::atomic<int64_t> next_;
    std::atomic<int64_t> events_{0};
    std::atomic<bool> stop_{false}, failed_{false}, done_{false};
    std::thread thread_;
};

}  // namespace

TEST(OscStorage, RecordingLayoutAsOlefileReadsIt) {
    REQUIRE_OLEFILE();
    const fs::path file = scratch("layout.qxstg");
    Recorder r;
    // GetError explains a failed create.
    ASSERT_EQ(r.storage.CreateStorage(file), S_OK) << r.storage.GetError();
    EXPECT_EQ(r.storage.GetStorageFileName(), file.string());
    appendSamples(r.ch0, 0, 1000);
    appendSamples(r.ch1, 0, 300);
    addEvent(r.ch0, RecordedEvent::Gain, 0.0, 0.1);
    addEvent(r.ch0, RecordedEvent::Gain, 1000 / 100000.0, 20.0);
    addEvent(r.ch1, RecordedEvent::RisingEdge, 0.5, -1.25);
    // IMAGE gets a short byte string and CHART gets 5000 bytes, and both are checked byte for byte
    // below.
    putStream(r.storage.ImageStream(), "\x89PNG picture");
    putStream(r.storage.ChartStream(), std::string(5000, 'c'));
    ASSERT_EQ(r.storage.CloseStorage(), S_OK);
    EXPECT_FALSE(r.storage.IsOpen());
    r.storage.CreateStorage(scratch("other.qxstg"));  // lets go of IMAGE and CHART too

    Tree t;
    // The file is read back with the olefile reader into a dump folder, independently of the
    // storage code.
    ASSERT_TRUE(olefileTree(file, scratch("dump"), &t));
    EXPECT_EQ(t.storages, (std::vector<std::string>{"CH0", "CH1"}));
    std::vector<std::string> streams;
    for (const auto& [path, bytes] : t.streams) streams.push_back(path);
    // Every channel storage carries six streams (DATA, ENABLED, GAIN, IE, TFE, TRE), even the
    // empty ones, plus CHART and IMAGE at the root, listed in sorted order.
    EXPECT_EQ(streams,
              (std::vector<std::string>{"CH0/DATA", "CH0/ENABLED", "CH0/GAIN", "CH0/IE", "CH0/TFE",
                                        "CH0/TRE", "CH1/DATA", "CH1/ENABLED", "CH1/GAIN", "CH1/IE",
                                        "CH1/TFE", "CH1/TRE", "CHART", "IMAGE"}));
    expectSamples(t.streams["CH0/DATA"], 1000, "CH0");
    expectSamples(t.streams["CH1/DATA"], 300, "CH1");
    const std::string& gain = t.streams["CH0/GAIN"];
    // Two GAIN records of two doubles give 2 × 16 = 32 bytes. The second record's time is 1000 /
    // 100000 = 0.01.
    ASSERT_EQ(gain.size(), 32u);
    EXPECT_EQ(doubleAt(gain, 0), 0.0);
    EXPECT_EQ(doubleAt(gain, 1), 0.1);
    EXPECT_EQ(doubleAt(gain, 2), 0.01);
    EXPECT_EQ(doubleAt(gain, 3), 20.0);
    // The single RisingEdge record goes to CH1/TRE, and its element 1 is the value −1.25.
    ASSERT_EQ(t.streams["CH1/TRE"].size(), 16u);
    EXPECT_EQ(doubleAt(t.streams["CH1/TRE"], 1), -1.25);
    EXPECT_EQ(t.streams["IMAGE"], "\x89PNG picture");
    EXPECT_EQ(t.streams["CHART"], std::string(5000, 'c'));
    EXPECT_EQ(t.streams["CH0/ENABLED"], "");
}

TEST(OscStorage, ReopenedRecordingHasItsSampleCounts) {
    const fs::path file = scratch("reopen.qxstg");
    {
        Recorder r;
        ASSERT_EQ(r.storage.CreateStorage(file), S_OK);
        appendSamples(r.ch0, 0, 1000);
        appendSamples(r.ch1, 0, 1000);
        putStream(r.storage.ChartStream(), "chart");
    }
    Recorder r;
    // A fresh Recorder opens the file, and each channel's sample count comes from its DATA stream.
    ASSERT_EQ(r.storage.OpenStorage(file), S_OK) << r.storage.GetError();
    // Time = count / SamplingFreq: 1000 samples each.
    EXPECT_EQ(r.ch0.Data().GetLength(), 1000);
    EXPECT_EQ(r.ch1.Data().GetLength(), 1000);
    // The ring is at least 1,000,000 bytes (250000 floats), although only 4000 bytes are stored.
    EXPECT_EQ(r.ch0.Data().GetCapacity(), 250000) << "at least 1000000 bytes of ring";
    auto chart = r.storage.ChartStream();
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->Size(), 5u);
    // Recording goes on after the last sample.
    appendSamples(r.ch0, 1000, 10);
    float v = 0;
    ASSERT_EQ(r.ch0.Data().Read(&v, 1009, 1), 1);
    EXPECT_EQ(v, 1009.0f);
}

TEST(OscStorage, SnapshotHoldsOnlyImageAndChart) {
    REQUIRE_OLEFILE();
    const fs::path recording = scratch("snap.qxstg");
    const fs::path snapshot = scratch("snap.qxcht");
    Recorder r;
    ASSERT_EQ(r.storage.CreateStorage(recording), S_OK);
    appendSamples(r.ch0, 0, 100);
    // CHART gets 70003 bytes, with a marker at the end to catch truncation.
    putStream(r.storage.ChartStream(), std::string(70000, 'x') + "end");
    // An empty IMAGE gives an empty IMAGE.
    ASSERT_EQ(r.storage.SaveChartAs(snapshot), S_OK) << r.storage.GetError();
    Tree t;
    ASSERT_TRUE(olefileTree(snapshot, scratch("dump"), &t));
    // A snapshot has no channel storages, only the two root streams.
    EXPECT_TRUE(t.storages.empty());
    ASSERT_EQ(t.streams.size(), 2u);
    EXPECT_EQ(t.streams["IMAGE"], "");
    EXPECT_EQ(t.streams["CHART"], std::string(70000, 'x') + "end");

    // Replacing a snapshot; the seek pointer of the client's stream stays.
    auto image = r.storage.ImageStream();
    putStream(image, "png");
    // The client's IMAGE stream is moved to offset 1. The save must still copy all of "png" and
    // leave the position where it was, as checked below.
    ASSERT_EQ(image->Seek(1, storage::kSeekSet, nullptr), S_OK);
    ASSERT_EQ(r.storage.SaveChartAs(snapshot), S_OK);
    ASSERT_TRUE(olefileTree(snapshot, scratch("dump"), &t));
    EXPECT_EQ(t.streams["IMAGE"], "png");
    uint64_t at = 0;
    // Seeking by 0 from the current position reads the position back.
    ASSERT_EQ(image->Seek(0, storage::kSeekCur, &at), S_OK);
    EXPECT_EQ(at, 1u);

    // A snapshot opens as a storage (its channels are created empty).
    Recorder viewer;
    ASSERT_EQ(viewer.storage.OpenStorage(snapshot), S_OK) << viewer.storage.GetError();
    EXPECT_EQ(viewer.ch0.Data().GetLength(), 0);
    EXPECT_EQ(viewer.storage.ChartStream()->Size(), 70003u);

    // Nothing to save, or the open recording itself as the target.
    Recorder empty;
    // A storage with nothing open has nothing to save and returns S_FALSE.
    EXPECT_EQ(empty.storage.SaveChartAs(scratch("none.qxcht")), S_FALSE);
    EXPECT_EQ(r.storage.SaveChartAs(recording), S_FALSE);
    EXPECT_NE(r.storage.GetError().find("open for writing elsewhere"), std::string::npos);
    r.storage.CloseStorage();
    EXPECT_EQ(r.storage.ImageStream()->Size(), 3u) << "IMAGE stays held after closing";
}

// A save cancelled at once: complete turns 1 when the thread ends, and the
// recording goes on in the original file (it never closes).
TEST(OscStorage, SaveCancelledAtOnceKeepsTheRecordingOpen) {
    const fs::path file = scratch("cancel-now.qxstg");
    const fs::path target = scratch("cancel-now-copy.qxstg");
    Recorder r;
    int16_t progress = -1;
    int32_t complete = -1;
    // Before any save has run, complete reads 1.
    r.storage.GetSaveProgress(&progress, &complete);
    EXPECT_EQ(complete, 1) << "no save yet";
    EXPECT_EQ(r.storage.SaveStorageAs(target), S_FALSE) << "nothing open";

    ASSERT_EQ(r.storage.CreateStorage(file), S_OK);
    appendSamples(r.ch0, 0, 50000);
    // An existing target that the cancelled save must leave unchanged.
    std::ofstream(target) << "an older recording";
    Gate gate;
    // Small chunks and an observer that blocks on the gate keep the copy thread waiting inside the
    // observer until the gate opens, so the cancel lands before the copy goes on.
    r.storage.SetCopyChunkBytes(4096);
    r.storage.SetCopyObserver([&](uint64_t, uint64_t) { gate.wait(); });
    // The folder listing is taken before the save, to compare with the listing after it.
    const auto before = folderEntries();
    drainLog();
    ASSERT_EQ(r.storage.SaveStorageAs(target), S_OK);
    r.storage.GetSaveProgress(&progress, &complete);
    EXPECT_EQ(complete, 0) << "running from the moment the call returns";
    EXPECT_EQ(r.storage.SaveStorageAs(target), S_FALSE) << "one save at a time";
    // The cancel is asked for while the copy thread waits at the gate. Opening the gate lets the
    // thread see it and end.
    ASSERT_EQ(r.storage.SaveStorageCancel(), S_OK);
    gate.open();
    ASSERT_TRUE(waitForSave(r.storage));
    r.storage.GetSaveProgress(&progress, &complete);
    EXPECT_EQ(complete, 1);
    // The cancelled copy reports through the copy thread's log line.
    EXPECT_TRUE(loggedContaining(drainLog(), "Err: CCoOsc::CopyStorageThreadProc"));
    EXPECT_TRUE(r.storage.IsOpen());
    EXPECT_EQ(r.storage.GetStorageFileName(), file.string());
    EXPECT_EQ(storage::test::readFile(target), "an older recording") << "the target stays";
    EXPECT_EQ(folderEntries(), before) << "no partial copy is left";
    appendSamples(r.ch0, 50000, 10);
    EXPECT_EQ(r.ch0.Data().GetLength(), 50010);
}

// The fault this guards against: a cancelled copy used to leave no storage
// open, so the samples of the running recording went nowhere.
TEST(OscStorage, CancelInTheMiddleOfACopyLosesNoSample) {
    REQUIRE_OLEFILE();
    const fs::path file = scratch("cancel-mid.qxstg");
    const fs::path target = scratch("cancel-mid-copy.qxstg");
    Recorder r;
    ASSERT_EQ(r.storage.CreateStorage(file), S_OK);
    // 8,000,000 floats of ring exceed the writer's 6,000,000 limit, so no index is overwritten.
    ASSERT_EQ(r.ch0.Data().SetCapacity(8000000), 0);  // no wrap in this test
    // 1,000,000 floats (4 MB), copied in 256 KiB chunks, give the observer many calls.
    appendSamples(r.ch0, 0, 1000000);                 // 4 MB to copy
    r.storage.SetCopyChunkBytes(256 * 1024);

    Writer writer(r.ch0, 1000000);
    int64_t atHold = -1;
    // The observer runs on the copy thread. At the first call at or past half, it records the
    // writer's position, waits for 100000 more samples (50 parts of 2000), and then cancels from
    // inside the copy.
    r.storage.SetCopyObserver([&](uint64_t copied, uint64_t total) {
        if (atHold >= 0 || copied < total / 2) return;
        // Halfway: the writer goes on for 50 more parts, then the user cancels.
        atHold = writer.written();
        writer.waitFor(atHold + 100000);
        r.storage.SaveStorageCancel();
    });
    ASSERT_EQ(r.storage.SaveStorageAs(target), S_OK);
    ASSERT_TRUE(waitForSave(r.storage));
    // Samples written after the save has ended must also reach the original file.
    writer.waitFor(writer.written() + 20000);  // and after the save
    writer.stop();
    ASSERT_FALSE(writer.failed());
    ASSERT_GE(atHold, 0) << "the copy was not observed halfway";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(r.storage.GetStorageFileName(), file.string());
    const int64_t total = writer.written();
    EXPECT_EQ(r.ch0.Data().GetLength(), total);
    r.storage.CloseStorage();
    // Creating another storage lets go of the original's streams before olefile reads the file.
    r.storage.CreateStorage(scratch("scratch.qxstg"));

    Tree t;
    ASSERT_TRUE(olefileTree(file, scratch("dump"), &t));
    // Every sample the writer produced, before, during and after the cancelled copy, is in the
    // original DATA.
    expectSamples(t.streams["CH0/DATA"], total, "original after a cancelled save");
    // There is one 16-byte GAIN record for each event the writer counted.
    EXPECT_EQ(t.streams["CH0/GAIN"].size(), static_cast<size_t>(writer.events()) * 16);
}

// A completed save: the copy becomes the recording and holds every sample,
// those written while it was copied included.
TEST(OscStorage, CompletedSaveContinuesInTheCopyWithEverySample) {
    REQUIRE_OLEFILE();
    const fs::path file = scratch("save.qxstg");
    const fs::path target = scratch("save-copy.qxstg");
    Recorder r;
    ASSERT_EQ(r.storage.CreateStorage(file), S_OK);
    ASSERT_EQ(r.ch0.Data().SetCapacity(8000000), 0);
    appendSamples(r.ch0, 0, 1000000);
    appendSamples(r.ch1, 0, 10);
    putStream(r.storage.ImageStream(), "picture");
    r.storage.SetCopyChunkBytes(256 * 1024);
    Writer writer(r.ch0, 1000000);
    int64_t duringCopy = -1;
    // At half the copy, the observer waits for 40000 more samples (20 parts), so those writes fall
    // while the copy is running.
    r.storage.SetCopyObserver([&](uint64_t copied, uint64_t total) {
        if (duringCopy < 0 && copied >= total / 2) {
            duringCopy = writer.written();
            writer.waitFor(duringCopy + 40000);
        }
    });
    ASSERT_EQ(r.storage.SaveStorageAs(target), S_OK);
    ASSERT_TRUE(waitForSave(r.storage));
    int16_t progress = 0;
    int32_t complete = 0;
    r.storage.GetSaveProgress(&progress, &complete);
    // A completed save reports progress 100.
    EXPECT_EQ(progress, 100);
    // After completion, the storage records into the target file.
    EXPECT_EQ(r.storage.GetStorageFileName(), target.string()) << r.storage.GetError();
    writer.waitFor(writer.written() + 20000);
    writer.stop();
    ASSERT_FALSE(writer.failed());
    const int64_t total = writer.written();
    EXPECT_EQ(r.storage.ImageStream()->Size(), 7u) << "IMAGE of the copy";
    r.storage.CloseStorage();
    r.storage.CreateStorage(scratch("scratch.qxstg"));

    Tree t;
    ASSERT_TRUE(olefileTree(target, scratch("dump"), &t));
    expectSamples(t.streams["CH0/DATA"], total, "the copy");
    expectSamples(t.streams["CH1/DATA"], 10, "the copy's CH1");
    EXPECT_EQ(t.streams["IMAGE"], "picture");
    // The original keeps what it held when the copy began, intact.
    ASSERT_TRUE(olefileTree(file, scratch("dump"), &t));
    // The original's count lies between the 1,000,000 samples written before the save and the
    // writer's position at half-copy. Nothing written later reaches it.
    const int64_t kept = static_cast<int64_t>(t.streams["CH0/DATA"].size() / 4);
    EXPECT_GE(kept, 1000000);
    EXPECT_LE(kept, duringCopy);
    expectSamples(t.streams["CH0/DATA"], kept, "the original");
}

// Targets a copy must not go to: the recording itself, and a recording that
// another storage is writing. Both fail, and both files stay as they were.
TEST(OscStorage, SaveRefusesTargetsInUse) {
    const fs::path file = scratch("self.qxstg");
    const fs::path busy = scratch("busy.qxstg");
    // other keeps busy open for writing while r tries to save onto it.
    Recorder r, other;
    ASSERT_EQ(other.storage.CreateStorage(busy), S_OK);
    appendSamples(other.ch0, 0, 77);
    ASSERT_EQ(r.storage.CreateStorage(file), S_OK);
    appendSamples(r.ch0, 0, 1234);
    for (const fs::path& target : {file, busy}) {
        SCOPED_TRACE(target.string());
        drainLog();
        // The call returns S_OK because the copy runs on a thread. The failure shows only in the
        // log, and r stays on its own file.
        ASSERT_EQ(r.storage.SaveStorageAs(target), S_OK);
        ASSERT_TRUE(waitForSave(r.storage));
        EXPECT_TRUE(loggedContaining(drainLog(), "Err: CCoOsc::CopyStorageThreadProc"));
        EXPECT_EQ(r.storage.GetStorageFileName(), file.string());
        EXPECT_TRUE(r.storage.IsOpen());
    }
    EXPECT_NE(r.storage.GetError().find("open for writing elsewhere"), std::string::npos)
        << r.storage.GetError();
    // Both recordings keep taking samples after the refused saves.
    appendSamples(r.ch0, 1234, 1);
    appendSamples(other.ch0, 77, 1);
    EXPECT_EQ(r.ch0.Data().GetLength(), 1235);
    EXPECT_EQ(other.ch0.Data().GetLength(), 78);
    // A target in a folder that does not exist.
    ASSERT_EQ(r.storage.SaveStorageAs(folder() / "no-such-folder" / "x.qxstg"), S_OK);
    ASSERT_TRUE(waitForSave(r.storage));
    EXPECT_TRUE(r.storage.IsOpen());
}

// A name that cannot be replaced (a folder, a recording another storage is
// writing) gives way to the first free of name.0 … name.99.
TEST(OscStorage, CreateStorageFallsBackToANumberedName) {
    const fs::path base = scratch("numbered.qxstg");
    // A directory at the requested name means the file cannot be made there, so ".0" is tried.
    fs::create_directory(base);
    Recorder r;
    ASSERT_EQ(r.storage.CreateStorage(base), S_OK);
    EXPECT_EQ(r.storage.GetStorageFileName(), base.string() + ".0");

    Recorder second;
    // ".0" is open in r, so the suffix is appended again and gives ".0.0".
    ASSERT_EQ(second.storage.CreateStorage(base.string() + ".0"), S_OK);
    EXPECT_EQ(second.storage.GetStorageFileName(), base.string() + ".0.0")
        << "the first recording is still being written";
    appendSamples(r.ch0, 0, 5);
    EXPECT_EQ(r.ch0.Data().GetLength(), 5);

    // A plain old file of that name is replaced.
    const fs::path old = scratch("old.qxstg");
    std::ofstream(old) << "old";
    Recorder third;
    ASSERT_EQ(third.storage.CreateStorage(old), S_OK);
    EXPECT_EQ(third.storage.GetStorageFileName(), old.string());
    // An empty name is refused with S_FALSE.
    EXPECT_EQ(third.storage.CreateStorage(""), S_FALSE);
}

TEST(OscStorage, DamagedAndForeignFilesGetAClearError) {
    const fs::path good = scratch("good.qxstg");
    {
        Recorder r;
        ASSERT_EQ(r.storage.CreateStorage(good), S_OK);
        appendSamples(r.ch0, 0, 5000);
    }
    // The good file's bytes supply the truncated case below.
    const std::string goodBytes = storage::test::readFile(good);
    auto writeBytes = [](const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<long>(bytes.size()));
    };
    // A compound file built by `build` with our own writer.
    auto buildFile = [](const fs::path& p, const std::function<void(storage::Storage&)>& build) {
        std::shared_ptr<storage::Storage> root;
        ASSERT_EQ(storage::StgCreateCompoundFile(p, {}, &root), S_OK);
        build(*root);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* error;  // part of GetError()
    };
    // Each case leaves a different file at the path, or none for "missing". The error field is
    // matched as a substring of GetError.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "cannot open"},
        {"not a compound file", [&](const fs::path& p) { writeBytes(p, "plain text\n"); },
         "0x800300FB"},
        {"truncated", [&](const fs::path& p) { writeBytes(p, goodBytes.substr(0, 3000)); },
         "0x80030"},
        {"channel is a stream",
         [&](const fs::path& p) {
             buildFile(p, [](storage::Storage& root) {
                 std::shared_ptr<storage::Stream> s;
                 ASSERT_EQ(root.CreateStream("CH0", &s), S_OK);
             });
         },
         "CH0"},
        {"DATA is a storage",
         [&](const fs::path& p) {
             buildFile(p, [](storage::Storage& root) {
                 std::shared_ptr<storage::Storage> ch, data;
                 ASSERT_EQ(root.CreateStorage("CH1", &ch), S_OK);
                 ASSERT_EQ(ch->CreateStorage("DATA", &data), S_OK);
             });
         },
         "CH1"},
        {"IMAGE is a storage",
         [&](const fs::path& p) {
             buildFile(p, [](storage::Storage& root) {
                 std::shared_ptr<storage::Storage> image;
                 ASSERT_EQ(root.CreateStorage("IMAGE", &image), S_OK);
             });
         },
         "IMAGE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = scratch("bad.qxstg");
        c.make(file);
        const std::string before = fs::exists(file) ? storage::test::readFile(file) : "";
        Recorder r;
        // Every case must fail to open, leave both channels invalid, and refuse writes and saves
        // without crashing.
        EXPECT_EQ(r.storage.OpenStorage(file), S_FALSE);
        EXPECT_NE(r.storage.GetError().find(c.error), std::string::npos) << r.storage.GetError();
        EXPECT_FALSE(r.storage.IsOpen());
        EXPECT_FALSE(r.ch0.Data().IsValid());
        EXPECT_FALSE(r.ch1.Data().IsValid());
        // "abcd" is 4 bytes, one float element.
        EXPECT_EQ(r.ch0.Data().Write("abcd", 0, 1), 0) << "nowhere to write, and no crash";
        EXPECT_EQ(r.storage.SaveStorageAs(scratch("copy.qxstg")), S_FALSE);
    }

    // Missing streams are created; a partial sample at the end is ignored.
    const fs::path sparse = scratch("sparse.qxstg");
    buildFile(sparse, [](storage::Storage& root) {
        std::shared_ptr<storage::Storage> ch;
        std::shared_ptr<storage::Stream> data;
        ASSERT_EQ(root.CreateStorage("CH0", &ch), S_OK);
        ASSERT_EQ(ch->CreateStream("DATA", &data), S_OK);
        // 4001 bytes are 1000 floats plus one stray byte.
        const std::string bytes(4001, '\0');
        ASSERT_EQ(data->WriteAt(0, bytes.data(), bytes.size()), S_OK);
    });
    Recorder r;
    drainLog();
    ASSERT_EQ(r.storage.OpenStorage(sparse), S_OK) << r.storage.GetError();
    // 4001 / 4 = 1000 samples. CH1 was missing and is created empty.
    EXPECT_EQ(r.ch0.Data().GetLength(), 1000);
    EXPECT_EQ(r.ch1.Data().GetLength(), 0);
    EXPECT_TRUE(loggedContaining(drainLog(), "the last 1 bytes are ignored"));
    r.storage.CloseStorage();
    r.storage.CreateStorage(scratch("scratch.qxstg"));
    std::shared_ptr<storage::Storage> root;
    // The file is opened directly to see what OpenStorage created.
    ASSERT_EQ(storage::StgOpenCompoundFile(sparse, false, &root), S_OK);
    std::vector<storage::ElementInfo> items;
    ASSERT_EQ(root->EnumElements(&items), S_OK);
    // CH0 came from the build, and CH1, IMAGE and CHART were added on open.
    EXPECT_EQ(items.size(), 4u) << "CH0, CH1, IMAGE and CHART";
}

// A recorder killed at a random moment leaves a recording that opens, with
// every sample up to its last commit in place and nothing after a gap.
TEST(OscStorage, KilledRecorderLeavesARecordingThatOpens) {
    // A fixed seed makes the kill delays the same on every run.
    std::mt19937 random(2026);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const fs::path file = scratch("killed.qxstg");
        int pipeFd[2];
        ASSERT_EQ(::pipe(pipeFd), 0);
        // The child records and the parent kills it, so the file is left mid-recording with no
        // close.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFd[0]);
            Recorder r;
            // Exit codes 2, 3 and 5 tell setup, write and pipe failures apart. Any such exit fails
            // the WIFSIGNALED check below.
            if (r.storage.CreateStorage(file) != S_OK) ::_exit(2);
            if (r.ch0.Data().SetCapacity(8000000) != 0) ::_exit(2);
            std::vector<float> part(2000);
            bool told = false;
            for (int64_t at = 0; at < 6000000; at += 2000) {
                for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<float>(at + i);
                if (r.ch0.Data().Write(part.data(), at, 2000) != 2000) ::_exit(3);
                if ((at / 2000) % 10 == 0) {
                    const double record[2] = {static_cast<double>(at), 1.0};
                    DataStream& gain = r.ch0.Event(RecordedEvent::Gain);
                    if (gain.Write(record, gain.GetLength(), 1) != 1) ::_exit(3);
                }
                // Past 4 MB at least one commit has been made.
                if (!told && at > 1100000) {
                    // The parent is told only once, and its kill comes only after this point.
                    told = true;
                    const char c = 1;
                    if (::write(pipeFd[1], &c, 1) != 1) ::_exit(5);
                }
                // Sleeping 1 ms every 50 parts spreads the recording over time, so the random kill
                // lands mid-run.
                if (at % 100000 == 0) ::usleep(1000);
            }
            // If all 6,000,000 samples are written, the child waits for the kill instead of
            // exiting, so the parent always sees a signal.
            for (;;) ::pause();
        }
        ::close(pipeFd[1]);
        char c = 0;
        // Blocks until the child reports passing 1,100,000 samples.
        ASSERT_EQ(::read(pipeFd[0], &c, 1), 1);
        ::close(pipeFd[0]);
        // A random delay of 0 to 1500 ms, then SIGKILL gives the child no chance to flush or
        // close.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder ended by itself: " << status;

        Recorder r;
        ASSERT_EQ(r.storage.OpenStorage(file), S_OK) << r.storage.GetError();
        const int64_t n = r.ch0.Data().GetLength();
        // At least 1,000,000 samples survive, and the count is a whole number of 2000-sample
        // parts.
        EXPECT_GE(n, 1000000);
        EXPECT_EQ(n % 2000, 0);
        std::vector<float> back(static_cast<size_t>(n));
        ASSERT_EQ(r.ch0.Data().Read(back.data(), 0, n), n);
        for (int64_t i = 0; i < n; ++i)
            ASSERT_EQ(back[static_cast<size_t>(i)], static_cast<float>(i)) << i;
        DataStream& gain = r.ch0.Event(RecordedEvent::Gain);
        for (int64_t k = 0; k < gain.GetLength(); ++k) {
            double record[2] = {};
            ASSERT_EQ(gain.Read(record, k, 1), 1);
            // The k-th GAIN record has time 20000 × k, because one is written every ten parts of
            // 2000.
            EXPECT_EQ(record[0], 20000.0 * static_cast<double>(k));
        }
    }
}
