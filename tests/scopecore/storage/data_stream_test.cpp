// DataStream: ring arithmetic against a model, the stream's bytes read back
// through the compound file (not through DataStream), reopening, holds that
// keep writes in memory while the file is copied, and damaged streams.
#include "scopecore/storage/data_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/storage/compound_file.h"
#include "tests/scopecore/link/log_capture.h"

namespace fs = std::filesystem;
using scopecore::storage::DataStream;
using scopecore::test::drainLog;
using scopecore::test::logged;
using scopecore::test::loggedContaining;

namespace {

// Builds a per-process path under XDG_RUNTIME_DIR, or /tmp when that is unset. The pid suffix
// keeps parallel test processes from sharing a file, and any leftover of the same name is removed
// so each test starts from nothing.
fs::path scratch(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path dir = fs::path(runtime ? runtime : "/tmp") / "data-stream-test";
    fs::create_directories(dir);
    const fs::path p = dir / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    return p;
}

// Creates a fresh compound file at path. A failure is reported through EXPECT with the error text,
// and root is then returned as the call left it.
std::shared_ptr<storage::Storage> createFile(const fs::path& path) {
    std::shared_ptr<storage::Storage> root;
    std::string error;
    EXPECT_EQ(storage::StgCreateCompoundFile(path, {}, &root, &error), S_OK) << error;
    return root;
}

// The raw bytes of stream `name`, read through the compound file.
std::string streamBytes(storage::Storage& root, const std::string& name) {
    std::shared_ptr<storage::Stream> s;
    // A missing stream yields the marker "<missing>" rather than an empty string, so a test can
    // tell an absent stream from an empty one.
    if (root.OpenStream(name, &s) != S_OK) return "<missing>";
    std::string bytes(s->Size(), '\0');
    size_t got = 0;
    s->ReadAt(0, bytes.data(), bytes.size(), &got);
    // Trims to the bytes actually read, so a short read shows up as a smaller size instead of
    // trailing zero bytes.
    bytes.resize(got);
    return bytes;
}

// Reads the index-th 4-byte element in host byte order through memcpy, which avoids an unaligned
// or type-punned load. The caller must make sure bytes holds at least (index + 1) * 4 bytes.
int32_t elementAt(const std::string& bytes, size_t index) {
    int32_t v;
    std::memcpy(&v, bytes.data() + index * 4, 4);
    return v;
}

// Returns count consecutive values starting at from, so every element written equals its own index
// and any misplaced slot is visible.
std::vector<int32_t> iota(int64_t from, int64_t count) {
    std::vector<int32_t> v(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = static_cast<int32_t>(from + i);
    return v;
}

}  // namespace

TEST(DataStream, EmptyStreamWithAMillionByteRingWrapsAfter250000Elements) {
    const fs::path file = scratch("wrap.qxstg");
    auto root = createFile(file);
    // A 1,000,000-byte ring of 4-byte elements gives 1,000,000 / 4 = 250,000 elements of capacity.
    DataStream data(root, "DATA", 4, 1000000);
    ASSERT_TRUE(data.IsValid());
    EXPECT_EQ(data.GetCapacity(), 250000);
    EXPECT_EQ(data.GetLength(), 0);
    EXPECT_EQ(data.GetType(), 0);
    EXPECT_EQ(data.GetDataSize(), 4);

    // Parts of 2000 up to 249000, then one part across the seam.
    for (int64_t at = 0; at < 249000; at += 2000)
        ASSERT_EQ(data.Write(iota(at, 2000).data(), at, 2000), 2000);
    // The loop ends with the part at 247000..248999, so this write covers 249000..250009. Its
    // first 1000 elements fill the ring and the last 10 wrap to slots 0..9.
    ASSERT_EQ(data.Write(iota(249000, 1010).data(), 249000, 1010), 1010);
    EXPECT_EQ(data.GetLength(), 250010);
    // With 250010 written and 250000 held, the oldest readable index is 250010 − 250000 = 10.
    EXPECT_EQ(data.GetFirstIndex(), 10);

    // The bytes are read through the compound file rather than through DataStream, so the check
    // covers the stored layout and not just DataStream's own view of it.
    const std::string bytes = streamBytes(*root, "DATA");
    ASSERT_EQ(bytes.size(), 1000000u);
    // Slot s holds index s + 250000 for the ten wrapped slots, while slot 10 still holds its first
    // value.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(elementAt(bytes, i), 250000 + static_cast<int>(i));
    EXPECT_EQ(elementAt(bytes, 10), 10);
    EXPECT_EQ(elementAt(bytes, 249999), 249999);

    std::vector<int32_t> back(20, -1);
    // Asking for 20 elements from 249995 stops at the length 250010, so 250010 − 249995 = 15 come
    // back.
    ASSERT_EQ(data.Read(back.data(), 249995, 20), 15) << "cut at the end";
    back.resize(15);
    EXPECT_EQ(back, iota(249995, 15));
    int32_t v = -1;
    // Reads outside [first index, length) return 0 elements rather than stale or unwritten bytes.
    EXPECT_EQ(data.Read(&v, 9, 1), 0) << "overwritten by index 250009";
    EXPECT_EQ(data.Read(&v, 250010, 1), 0) << "never written";
    fs::remove(file);
}

TEST(DataStream, SmallRingKeepsTheNewestElements) {
    struct Case {
        const char* name;
        int64_t ringElements;
        std::vector<int32_t> chunks;
    };
    // Worked example: "wraps once" writes 7 + 7 + 7 + 4 = 25 elements into 10 slots, leaving
    // 15..24. "one write longer than the ring" must end the same way in a single call, and "ring
    // of one" keeps only index 4.
    const Case cases[] = {
        {"exactly full", 10, {4, 6}},
        {"wraps once", 10, {7, 7, 7, 4}},
        {"chunks that end on the seam", 5, {5, 5, 5}},
        {"one write longer than the ring", 10, {25}},
        {"ring of one", 1, {3, 2}},
    };
    const fs::path file = scratch("rings.qxstg");
    auto root = createFile(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own stream name inside the one shared file, so the cases cannot see
        // each other's bytes.
        DataStream data(root, c.name, 4, c.ringElements * 4);
        ASSERT_TRUE(data.IsValid());
        int32_t next = 0;
        for (int32_t n : c.chunks) {
            ASSERT_EQ(data.Write(iota(next, n).data(), next, n), n);
            next += n;
        }
        // The first readable index is the length minus the ring size, clamped at 0 while the ring
        // has never filled. For "wraps once" this is 25 − 10 = 15.
        const int64_t first = std::max<int64_t>(0, next - c.ringElements);
        EXPECT_EQ(data.GetLength(), next);
        EXPECT_EQ(data.GetFirstIndex(), first);
        for (int64_t i = first; i < next; ++i) {
            int32_t v = -1;
            ASSERT_EQ(data.Read(&v, i, 1), 1);
            EXPECT_EQ(v, i);
            // The element sits at (i * 4) mod ring in the stream itself.
            EXPECT_EQ(
                elementAt(streamBytes(*root, c.name), static_cast<size_t>(i % c.ringElements)), i);
        }
    }
    fs::remove(file);
}

TEST(DataStream, ReopeningTakesCountAndRingFromTheStream) {
    const fs::path file = scratch("reopen.qxstg");
    {
        auto root = createFile(file);
        // 400 bytes give a ring of 100 elements.
        DataStream data(root, "DATA", 4, 400);
        // Writing 1000 elements wraps the 100-element ring repeatedly and leaves the stream at its
        // full 400 bytes.
        ASSERT_EQ(data.Write(iota(0, 1000).data(), 0, 1000), 1000) << "longer than the ring";
        DataStream grown(root, "GROWN", 4, 400);
        // SetCapacity returns 0 on success. The ring becomes 1000 elements, but only 300 are
        // written before the file is closed.
        ASSERT_EQ(grown.SetCapacity(1000), 0);
        ASSERT_EQ(grown.Write(iota(0, 300).data(), 0, 300), 300);
    }
    std::shared_ptr<storage::Storage> root;
    ASSERT_EQ(storage::StgOpenCompoundFile(file, true, &root), S_OK);
    // The same 400-byte minimum is passed on reopening. The stream holds only 400 bytes, so the
    // reopened length is 400 / 4 = 100 although 1000 were written.
    DataStream data(root, "DATA", 4, 400);
    EXPECT_EQ(data.GetLength(), 100) << "a wrapped ring reopens as full";
    EXPECT_EQ(data.GetCapacity(), 100);
    DataStream grown(root, "GROWN", 4, 400);
    EXPECT_EQ(grown.GetLength(), 300);
    // GROWN holds 300 × 4 = 1200 bytes, above the 400-byte minimum, so the max size comes from the
    // stream and not from the 1000-element capacity set before closing.
    EXPECT_EQ(grown.GetMaxSize(), 1200) << "the larger of the stream size and the minimum";
    std::vector<int32_t> back(300);
    ASSERT_EQ(grown.Read(back.data(), 0, 300), 300);
    EXPECT_EQ(back, iota(0, 300));
    // A missing stream is created empty.
    DataStream fresh(root, "NEW", 16, 1000000000);
    EXPECT_TRUE(fresh.IsValid());
    EXPECT_EQ(fresh.GetLength(), 0);
    EXPECT_EQ(streamBytes(*root, "NEW"), "");
    fs::remove(file);
}

TEST(DataStream, SetCapacityEmptiesTheRing) {
    const fs::path file = scratch("capacity.qxstg");
    auto root = createFile(file);
    DataStream data(root, "DATA", 4, 1000000);
    ASSERT_EQ(data.Write(iota(0, 500).data(), 0, 500), 500);
    // SetCapacity discards the 500 elements already written and truncates the stream to zero
    // bytes.
    ASSERT_EQ(data.SetCapacity(950000), 0);
    EXPECT_EQ(data.GetCapacity(), 950000);
    // 950000 elements × 4 bytes = 3,800,000 bytes.
    EXPECT_EQ(data.GetMaxSize(), 3800000);
    EXPECT_EQ(data.GetLength(), 0);
    EXPECT_EQ(streamBytes(*root, "DATA"), "");
    // Draining first means the check below sees only the line logged by SetCapacity(0).
    drainLog();
    EXPECT_EQ(data.SetCapacity(0), -1);
    EXPECT_TRUE(loggedContaining(drainLog(), "Err: DataStream::SetCapacity: DATA: bad capacity 0"));
    fs::remove(file);
}

TEST(DataStream, BadArgumentsUnsupportedOperationsAndClosedStores) {
    const fs::path file = scratch("bad.qxstg");
    auto root = createFile(file);
    // A 40-byte ring holds 10 elements.
    DataStream data(root, "DATA", 4, 40);
    int32_t v[4] = {1, 2, 3, 4};
    drainLog();
    // A negative index, a zero count and a null buffer each write nothing and return 0.
    EXPECT_EQ(data.Write(v, -1, 1), 0);
    EXPECT_EQ(data.Write(v, 0, 0), 0);
    EXPECT_EQ(data.Write(nullptr, 0, 1), 0);
    EXPECT_EQ(data.Read(v, 0, 1), 0) << "nothing written yet";
    // Insert and Delete return −1 and log "Unsupported".
    EXPECT_EQ(data.Insert(v, 0, 1), -1);
    EXPECT_EQ(data.Delete(0, 1), -1);
    auto lines = drainLog();
    EXPECT_TRUE(logged(lines, "Err: DataStream::Insert: Unsupported"));
    EXPECT_TRUE(logged(lines, "Err: DataStream::Delete: Unsupported"));
    // INT64_MAX − 1 plus 2 elements would run past INT64_MAX, so the write is refused with an
    // index error instead of overflowing.
    EXPECT_EQ(data.Write(v, INT64_MAX - 1, 2), 0);
    EXPECT_TRUE(loggedContaining(drainLog(), "Err: DataStream::Write: DATA: index"));

    // No storage, or a name that is a storage: a clear error and a closed
    // store that refuses everything without crashing.
    std::shared_ptr<storage::Storage> sub;
    // CH0 is created as a sub-storage, so a DataStream that tries to use CH0 as a stream cannot
    // open or create it.
    ASSERT_EQ(root->CreateStorage("CH0", &sub), S_OK);
    DataStream wrongKind(root, "CH0", 4, 40);
    EXPECT_FALSE(wrongKind.IsValid());
    EXPECT_NE(wrongKind.GetError().find("cannot be opened or created"), std::string::npos);
    DataStream none(nullptr, "DATA", 4, 40);
    EXPECT_FALSE(none.IsValid());
    lines = drainLog();
    EXPECT_TRUE(loggedContaining(lines, "Err: DataStream::DataStream: CH0: the stream cannot"));
    EXPECT_TRUE(logged(lines, "Err: DataStream::DataStream: DATA: no storage"));
    // A store that fails to open another stream is closed, not left in the
    // previous one.
    DataStream moved(root, "MOVED", 4, 40);
    ASSERT_TRUE(moved.IsValid());
    EXPECT_FALSE(moved.Open(nullptr));
    drainLog();
    // Each closed store must return 0 from Write and Read, −1 from Clear, and length 0.
    for (DataStream* closed : {&wrongKind, &none, &moved}) {
        EXPECT_EQ(closed->Write(v, 0, 1), 0);
        EXPECT_EQ(closed->Read(v, 0, 1), 0);
        EXPECT_EQ(closed->Clear(), -1);
        EXPECT_EQ(closed->GetLength(), 0);
    }
    EXPECT_TRUE(loggedContaining(drainLog(), "the stream is closed: 0 of 1 elements written"));
    fs::remove(file);
}

TEST(DataStream, PartialElementAtTheEndIsKeptAndOverwrittenByTheNextWrite) {
    const fs::path file = scratch("partial.qxstg");
    auto root = createFile(file);
    {
        std::shared_ptr<storage::Stream> s;
        ASSERT_EQ(root->CreateStream("DATA", &s), S_OK);
        const auto values = iota(7, 3);
        ASSERT_EQ(s->WriteAt(0, values.data(), 10), S_OK);  // 2.5 elements
    }
    drainLog();
    DataStream data(root, "DATA", 4, 40);
    ASSERT_TRUE(data.IsValid());
    // Length is 10 / 4 = 2 by integer division. The 2 trailing bytes are reported but not counted.
    EXPECT_EQ(data.GetLength(), 2);
    EXPECT_TRUE(logged(drainLog(),
                       "Wrn: DataStream::DataStream: DATA: the stream holds 10 bytes, not whole "
                       "4-byte elements; the last 2 bytes are ignored"));
    const int32_t next = 99;
    // Index 2 lands at byte 8 and replaces the partial tail, so the stream grows to exactly 12
    // bytes.
    ASSERT_EQ(data.Write(&next, 2, 1), 1);
    const std::string bytes = streamBytes(*root, "DATA");
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(elementAt(bytes, 0), 7);
    EXPECT_EQ(elementAt(bytes, 2), 99);
    fs::remove(file);
}

// While the file is copied the stream must not change; reads still see
// every write, and resuming stores them all.
TEST(DataStream, HoldKeepsWritesInMemoryUntilResumed) {
    const fs::path file = scratch("hold.qxstg");
    auto root = createFile(file);
    DataStream data(root, "DATA", 4, 40);  // ring of 10
    ASSERT_EQ(data.Write(iota(0, 6).data(), 0, 6), 6);
    // This snapshot of the stored bytes must still match after every write made during the hold.
    const std::string before = streamBytes(*root, "DATA");

    data.Hold();
    EXPECT_TRUE(data.IsHeld());
    ASSERT_EQ(data.Write(iota(6, 3).data(), 6, 3), 3);
    // 6 + 3 + 4 = 13 elements in 10 slots, so indices 10..12 take slots 0..2 and the first index
    // becomes 3.
    ASSERT_EQ(data.Write(iota(9, 4).data(), 9, 4), 4);  // wraps over 0..2
    EXPECT_EQ(streamBytes(*root, "DATA"), before) << "the stream is being copied";
    EXPECT_EQ(data.GetLength(), 13);
    EXPECT_EQ(data.GetFirstIndex(), 3);
    std::vector<int32_t> back(10, -1);
    // Reads during the hold are served from memory and return all of 3..12.
    ASSERT_EQ(data.Read(back.data(), 3, 10), 10);
    EXPECT_EQ(back, iota(3, 10));

    // Resume writes the held elements out to the stream.
    ASSERT_TRUE(data.Resume());
    EXPECT_FALSE(data.IsHeld());
    const std::string after = streamBytes(*root, "DATA");
    ASSERT_EQ(after.size(), 40u);
    for (size_t i = 0; i < 10; ++i) {
        // Slots 0..2 hold the wrapped indices 10..12, and every other slot holds its own index.
        const int64_t index = i < 3 ? 10 + static_cast<int64_t>(i) : static_cast<int64_t>(i);
        EXPECT_EQ(elementAt(after, i), index) << i;
    }

    // Clear and a new capacity while held take effect on resume.
    data.Hold();
    // Under the hold, capacity 5 empties the ring, so the two writes after it are its whole
    // content.
    ASSERT_EQ(data.SetCapacity(5), 0);
    ASSERT_EQ(data.Write(iota(0, 2).data(), 0, 2), 2);
    EXPECT_EQ(streamBytes(*root, "DATA"), after);
    // Only 2 elements exist after the capacity change, so a 5-element read returns 2.
    ASSERT_EQ(data.Read(back.data(), 0, 5), 2);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 1);
    ASSERT_TRUE(data.Resume());
    // After resuming, the stream holds just 2 × 4 = 8 bytes.
    EXPECT_EQ(streamBytes(*root, "DATA").size(), 8u);
    fs::remove(file);
}

TEST(DataStream, HoldIsBoundedAndRefusesBeyondItsLimit) {
    const fs::path file = scratch("hold-limit.qxstg");
    auto root = createFile(file);
    DataStream data(root, "DATA", 4, 4000);
    // With a limit of 40, exactly ten 4-byte elements can be held.
    data.Hold(40);
    drainLog();
    ASSERT_EQ(data.Write(iota(0, 10).data(), 0, 10), 10);
    // The eleventh element is refused with 0 and a "hold is full" log line, and the length stays
    // at 10.
    EXPECT_EQ(data.Write(iota(10, 1).data(), 10, 1), 0);
    EXPECT_TRUE(loggedContaining(drainLog(), "Err: DataStream::Write: DATA: the hold is full"));
    EXPECT_EQ(data.GetLength(), 10);
    ASSERT_TRUE(data.Resume());
    // Resume stores all ten held elements, which is 40 bytes.
    EXPECT_EQ(streamBytes(*root, "DATA").size(), 40u);
    fs::remove(file);
}

// Resuming in a byte-for-byte copy continues the ring there; a copy of the
// wrong size is refused and the writes stay held for the original.
TEST(DataStream, ResumeContinuesInACopyOfTheSameBytes) {
    const fs::path original = scratch("resume-a.qxstg");
    const fs::path copy = scratch("resume-b.qxstg");
    const fs::path wrong = scratch("resume-c.qxstg");
    auto root = createFile(original);
    DataStream data(root, "DATA", 4, 4000);
    ASSERT_EQ(data.Write(iota(0, 100).data(), 0, 100), 100);
    // Committing before the hold makes the file copied next contain the first 100 elements.
    ASSERT_EQ(root->Commit(), S_OK);
    data.Hold();
    // The copy is taken while writes are held, so it matches the original byte for byte.
    fs::copy_file(original, copy);
    // These 50 elements stay in memory, and neither file holds them yet.
    ASSERT_EQ(data.Write(iota(100, 50).data(), 100, 50), 50);
    {
        // This file's DATA holds only 7 elements (28 bytes), so its size differs from the held
        // stream's 400.
        auto other = createFile(wrong);
        DataStream w(other, "DATA", 4, 4000);
        ASSERT_EQ(w.Write(iota(0, 7).data(), 0, 7), 7);
    }
    std::shared_ptr<storage::Storage> wrongRoot, copyRoot;
    ASSERT_EQ(storage::StgOpenCompoundFile(wrong, true, &wrongRoot), S_OK);
    drainLog();
    // Resume refuses the stream because 28 ≠ 400, and the writes stay held so none is lost.
    EXPECT_FALSE(data.Resume(wrongRoot));
    EXPECT_TRUE(loggedContaining(drainLog(), "the new stream holds 28 bytes, the held one 400"));
    EXPECT_TRUE(data.IsHeld());

    ASSERT_EQ(storage::StgOpenCompoundFile(copy, true, &copyRoot), S_OK);
    // The copy matches, so resume writes the 50 held elements there and DATA grows to 150 × 4 =
    // 600 bytes.
    ASSERT_TRUE(data.Resume(copyRoot));
    EXPECT_EQ(data.GetLength(), 150);
    const std::string bytes = streamBytes(*copyRoot, "DATA");
    ASSERT_EQ(bytes.size(), 600u);
    for (size_t i = 0; i < 150; ++i) ASSERT_EQ(elementAt(bytes, i), static_cast<int>(i));
    EXPECT_EQ(streamBytes(*root, "DATA").size(), 400u) << "the original stays as it was";
    fs::remove(original);
    fs::remove(copy);
    fs::remove(wrong);
}
