// Compound files against an independent reader and writer (olefile, and the
// generator in cfb_tool.py), a writer killed at random moments, and a table of
// damaged files.
#include "platform/storage/compound_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/storage/olefile_oracle.h"

namespace fs = std::filesystem;
using namespace storage;
using namespace storage::test;

namespace {

// Test bytes come from a linear congruential sequence seeded from seed, keeping the top byte of
// each step, so equal seeds give equal data and bytesOf(s, n) is the first n bytes of bytesOf(s,
// m) for any m >= n; the Shrunk stream's expected value relies on that.
std::string bytesOf(uint32_t seed, size_t size) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Truncates, so a damaged copy shorter than the last file written to the same path leaves no old
// tail behind.
void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(data.data(), static_cast<long>(data.size()));
}

// Paths live under XDG_RUNTIME_DIR, or /tmp without it, and carry the process id so concurrent
// test processes do not share files; anything left from an earlier run is removed, so the caller
// gets a path that does not exist.
fs::path scratch(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path dir = fs::path(runtime ? runtime : "/tmp") / "cfb-test";
    fs::create_directories(dir);
    const fs::path p = dir / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    return p;
}

// The same picture of a file, read with our own reader.
void collect(Storage& s, const std::string& prefix, Tree* t) {
    // Recurses depth first, building paths such as "Канал A/DATA"; every stream is read whole with
    // one ReadAt, which must return exactly the size enumeration reported.
    std::vector<ElementInfo> items;
    ASSERT_EQ(s.EnumElements(&items), S_OK);
    for (const auto& e : items) {
        const std::string path = prefix + e.name;
        if (e.isStorage) {
            t->storages.push_back(path);
            std::shared_ptr<Storage> sub;
            ASSERT_EQ(s.OpenStorage(e.name, &sub), S_OK) << path;
            collect(*sub, path + "/", t);
        } else {
            std::shared_ptr<Stream> st;
            ASSERT_EQ(s.OpenStream(e.name, &st), S_OK) << path;
            std::string data(e.size, '\0');
            size_t got = 0;
            ASSERT_EQ(st->ReadAt(0, data.data(), data.size(), &got), S_OK) << path;
            ASSERT_EQ(got, e.size) << path;
            t->streams[path] = data;
        }
    }
}

// Opens read-only; if the open fails the error is reported and an empty tree comes back, so
// expectSame fails as well. Storages are sorted so enumeration order plays no part in the
// comparison.
Tree readOurs(const fs::path& file) {
    std::shared_ptr<Storage> root;
    std::string error;
    Tree t;
    EXPECT_EQ(StgOpenCompoundFile(file, false, &root, &error), S_OK) << error;
    if (!root) return t;
    collect(*root, "", &t);
    std::sort(t.storages.begin(), t.storages.end());
    return t;
}

// Equal stream counts plus every wanted path being found means the two path sets are identical;
// contents are compared byte for byte, but only their sizes go in the message.
void expectSame(const Tree& want, const Tree& got) {
    EXPECT_EQ(want.storages, got.storages);
    ASSERT_EQ(want.streams.size(), got.streams.size());
    for (const auto& [path, data] : want.streams) {
        auto it = got.streams.find(path);
        ASSERT_NE(it, got.streams.end()) << path;
        EXPECT_TRUE(it->second == data) << path << ": contents differ (" << data.size() << " vs "
                                        << it->second.size() << " bytes)";
    }
}

// The whole buffer must be accepted in one call; a short write fails the test.
void put(Stream& s, const std::string& data) {
    uint32_t written = 0;
    ASSERT_EQ(s.Write(data.data(), static_cast<uint32_t>(data.size()), &written), S_OK);
    ASSERT_EQ(written, data.size());
}

// Parameterised on the sector size, run with 512 and 4096.
class CompoundFileSectors : public ::testing::TestWithParam<uint32_t> {};

// Writes a tree that exercises the mini stream, the cutoff in both
// directions, appends in parts, deletion and overwrites, and reads it back
// with olefile and with ourselves.
TEST_P(CompoundFileSectors, OlefileReadsWhatWeWrite) {
    REQUIRE_OLEFILE();
    const fs::path file = scratch("ours.cfb");
    Tree want;
    {
        CreateOptions o;
        o.sectorSize = GetParam();
        o.commitBytes = 256 * 1024;  // several commits along the way
        std::shared_ptr<Storage> root;
        std::string error;
        ASSERT_EQ(StgCreateCompoundFile(file, o, &root, &error), S_OK) << error;

        std::shared_ptr<Stream> s;
        // Sizes bracket 4096: One and Below stay under the cutoff, Edge sits on it and Above just
        // passes it; each stream's seed is its own size.
        for (auto [name, size] : std::vector<std::pair<std::string, size_t>>{
                 {"Empty", 0}, {"One", 1}, {"Below", 4095}, {"Edge", 4096}, {"Above", 4097}}) {
            ASSERT_EQ(root->CreateStream(name, &s), S_OK);
            want.streams[name] = bytesOf(static_cast<uint32_t>(size), size);
            put(*s, want.streams[name]);
        }
        // Appends in 2000-float parts, across sectors, the cutoff and commits.
        std::shared_ptr<Storage> channel;
        // A Cyrillic name checks that non-ASCII names come through both readers.
        ASSERT_EQ(root->CreateStorage("Канал A", &channel), S_OK);
        want.storages.push_back("Канал A");
        ASSERT_EQ(channel->CreateStream("DATA", &s), S_OK);
        std::string& data = want.streams["Канал A/DATA"];
        // 150 parts of 8000 bytes give 1,200,000 bytes, each appended at the stream's current
        // position.
        for (uint32_t part = 0; part < 150; ++part) {
            const std::string p = bytesOf(100 + part, 8000);
            put(*s, p);
            data += p;
        }
        // Overwrite in the middle, through the seek pointer.
        uint64_t pos = 0;
        // The overwrite covers bytes 12345 to 42344, well inside the 1,200,000 already written, so
        // the size is unchanged and the expected string is patched the same way.
        ASSERT_EQ(s->Seek(12345, kSeekSet, &pos), S_OK);
        const std::string patch = bytesOf(7, 30000);
        put(*s, patch);
        data.replace(12345, patch.size(), patch);

        // A regular stream that shrinks back into the mini stream.
        ASSERT_EQ(channel->CreateStream("Shrunk", &s), S_OK);
        // 20000 bytes put Shrunk in regular sectors; SetSize(1000) then takes it under the cutoff,
        // and the expected value is the first 1000 bytes of the same sequence.
        put(*s, bytesOf(8, 20000));
        ASSERT_EQ(s->SetSize(1000), S_OK);
        want.streams["Канал A/Shrunk"] = bytesOf(8, 20000).substr(0, 1000);
        // Grown with SetSize: the new part reads as zeros.
        ASSERT_EQ(channel->CreateStream("Grown", &s), S_OK);
        put(*s, "abc");
        ASSERT_EQ(s->SetSize(9000), S_OK);
        // 3 written bytes plus 8997 zeros make the 9000 set by SetSize.
        want.streams["Канал A/Grown"] = std::string("abc") + std::string(8997, '\0');

        // Deleted elements leave nothing behind; their sectors are reused.
        std::shared_ptr<Storage> gone;
        ASSERT_EQ(root->CreateStorage("Gone", &gone), S_OK);
        ASSERT_EQ(gone->CreateStream("Big", &s), S_OK);
        put(*s, bytesOf(9, 100000));
        // Committing first puts Gone's 100000 bytes on disk before it is destroyed; Gone never
        // enters want, so neither reader may show it.
        ASSERT_EQ(root->Commit(), S_OK);
        ASSERT_EQ(root->DestroyElement("gone"), S_OK);  // names compare case-blind
        // s now holds After, which is written only after the dead-handle checks below, because
        // those use reused and leave s alone.
        ASSERT_EQ(root->CreateStream("After", &s), S_OK);
        // Handles of destroyed elements stay dead, even when a new element
        // takes their directory slot.
        std::shared_ptr<Stream> reused;
        ASSERT_EQ(root->CreateStream("Reused", &reused), S_OK);
        // gone was destroyed above, so creating a stream under it returns STG_E_REVERTED.
        EXPECT_EQ(gone->CreateStream("X", &reused), STG_E_REVERTED);
        ASSERT_EQ(root->DestroyElement("Reused"), S_OK);
        // Reused was destroyed right after being created, so its handle is refused the same way.
        EXPECT_EQ(reused->Write("x", 1, nullptr), STG_E_REVERTED);
        want.streams["After"] = bytesOf(10, 50000);
        put(*s, want.streams["After"]);

        // Many entries: the directory spans several sectors.
        std::shared_ptr<Storage> many;
        ASSERT_EQ(root->CreateStorage("Many", &many), S_OK);
        want.storages.push_back("Many");
        // 70 entries of 128 bytes need 8960 bytes, more than one sector of either size; their
        // sizes, 0 to 690, keep all of them under the cutoff.
        for (int i = 0; i < 70; ++i) {
            const std::string name = "E" + std::to_string(i);
            ASSERT_EQ(many->CreateStream(name, &s), S_OK);
            want.streams["Many/" + name] = bytesOf(static_cast<uint32_t>(200 + i), 10 * i);
            put(*s, want.streams["Many/" + name]);
        }
        // A name containing '/' is refused, and so is one of 32 characters.
        EXPECT_EQ(root->CreateStream("bad/name", &s), STG_E_INVALIDNAME);
        EXPECT_EQ(root->CreateStream(std::string(32, 'x'), &s), STG_E_INVALIDNAME);
        EXPECT_EQ(root->OpenStream("Missing", &s), STG_E_FILENOTFOUND);
    }
    // Sorted to match readOurs, which sorts the storages it finds.
    std::sort(want.storages.begin(), want.storages.end());

    const fs::path out = scratch("ours.dump");
    // The olefile helper dumps the file and our reader reads it; both must match the same expected
    // tree.
    ASSERT_TRUE(runTool("dump " + file.string() + " " + out.string()));
    expectSame(want, readDump(out));
    expectSame(want, readOurs(file));
}

// Files from another writer: this test's own generator, and olefile writing
// stream contents in place into our file.
TEST_P(CompoundFileSectors, ReadsWhatOthersWrite) {
    REQUIRE_OLEFILE();
    // The generator writes the file with the given sector size plus a dump of its contents, which
    // becomes the expected tree.
    const fs::path file = scratch("theirs.cfb");
    const fs::path expected = scratch("theirs.expected");
    ASSERT_TRUE(runTool("generate " + file.string() + " " + std::to_string(GetParam()) + " " +
                        expected.string()));
    expectSame(readDump(expected), readOurs(file));

    // We can also change and extend their file, and they still read it.
    {
        std::shared_ptr<Storage> root, sub;
        std::string error;
        // Opened writable, the file gains a 70000-byte stream in Sub and loses Small; leaving the
        // scope drops the handles, and the expected tree is edited the same way before olefile
        // dumps the result.
        ASSERT_EQ(StgOpenCompoundFile(file, true, &root, &error), S_OK) << error;
        std::shared_ptr<Stream> s;
        ASSERT_EQ(root->OpenStorage("Sub", &sub), S_OK);
        ASSERT_EQ(sub->CreateStream("Added", &s), S_OK);
        put(*s, bytesOf(3, 70000));
        ASSERT_EQ(root->DestroyElement("Small"), S_OK);
    }
    const fs::path out = scratch("theirs.dump");
    ASSERT_TRUE(runTool("dump " + file.string() + " " + out.string()));
    Tree want = readDump(expected);
    want.streams.erase("Small");
    want.streams["Sub/Added"] = bytesOf(3, 70000);
    expectSame(want, readDump(out));

    // olefile overwrites streams in place, small and large.
    ASSERT_TRUE(runTool("overwrite " + file.string() + " Big 77"));
    ASSERT_TRUE(runTool("overwrite " + file.string() + " Sub/Inner 78"));
    ASSERT_TRUE(runTool("dump " + file.string() + " " + out.string()));
    expectSame(readDump(out), readOurs(file));
}

INSTANTIATE_TEST_SUITE_P(Sectors, CompoundFileSectors, ::testing::Values(512u, 4096u));

// One writer per file: a second writer (here or in another process) is
// refused and the file keeps its contents; readers are always let in.
TEST(CompoundFile, OneWriterAtATime) {
    const fs::path file = scratch("one-writer.cfb");
    const std::string data = bytesOf(5, 10000);
    std::shared_ptr<Storage> writer;
    ASSERT_EQ(StgCreateCompoundFile(file, {}, &writer), S_OK);
    std::shared_ptr<Stream> s;
    ASSERT_EQ(writer->CreateStream("DATA", &s), S_OK);
    ASSERT_EQ(s->WriteAt(0, data.data(), data.size()), S_OK);
    ASSERT_EQ(writer->Commit(), S_OK);

    std::shared_ptr<Storage> other;
    std::string error;
    // While the first writer is open, a second writable open in the same process returns
    // STG_E_LOCKVIOLATION and a message giving the reason.
    EXPECT_EQ(StgOpenCompoundFile(file, true, &other, &error), STG_E_LOCKVIOLATION);
    EXPECT_NE(error.find("open for writing elsewhere"), std::string::npos) << error;
    // Create is refused too, and leaves the file alone, as the size check below shows.
    EXPECT_EQ(StgCreateCompoundFile(file, {}, &other), STG_E_LOCKVIOLATION);
    // The child repeats both attempts from another process and reports through its exit status,
    // which is 0 only if both were refused.
    const pid_t child = ::fork();
    if (child == 0) {
        std::shared_ptr<Storage> r;
        ::_exit(StgOpenCompoundFile(file, true, &r) == STG_E_LOCKVIOLATION &&
                        StgCreateCompoundFile(file, {}, &r) == STG_E_LOCKVIOLATION
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A read-only open still succeeds while the writer holds the file.
    ASSERT_EQ(StgOpenCompoundFile(file, false, &other, &error), S_OK) << error;
    std::shared_ptr<Stream> r;
    ASSERT_EQ(other->OpenStream("DATA", &r), S_OK);
    EXPECT_EQ(r->Size(), data.size()) << "the refused create truncated nothing";

    s.reset();
    writer.reset();
    // With the writer and its stream dropped, a writable open succeeds even though the reader
    // other and its stream r are still open.
    EXPECT_EQ(StgOpenCompoundFile(file, true, &writer, &error), S_OK) << error;
    writer.reset();
    r.reset();
    other.reset();
    fs::remove(file);
}

// Streams of several GB (sparse on disk): version 4 holds them, version 3
// refuses to pass 2 GB.
TEST(CompoundFile, LargeStreams) {
    const fs::path file = scratch("large.cfb");
    // 5 << 30 is 5 GiB, more than 32 bits can count.
    const uint64_t size = 5ull << 30;
    const std::string tail = bytesOf(11, 100000);
    {
        std::shared_ptr<Storage> root;
        ASSERT_EQ(StgCreateCompoundFile(file, {}, &root), S_OK);
        std::shared_ptr<Stream> s;
        ASSERT_EQ(root->CreateStream("DATA", &s), S_OK);
        // SetSize grows the stream to 5 GiB minus 100000 bytes without writing data; the tail
        // written at that offset brings it to exactly size.
        ASSERT_EQ(s->SetSize(size - tail.size()), S_OK);
        ASSERT_EQ(s->WriteAt(size - tail.size(), tail.data(), tail.size()), S_OK);
        // 3 << 30 lies between 2 GiB and 4 GiB, inside the span that was only grown, never
        // written.
        ASSERT_EQ(s->WriteAt(3ull << 30, "mark", 4), S_OK);
    }
    std::shared_ptr<Storage> root;
    std::string error;
    ASSERT_EQ(StgOpenCompoundFile(file, false, &root, &error), S_OK) << error;
    std::shared_ptr<Stream> s;
    ASSERT_EQ(root->OpenStream("DATA", &s), S_OK);
    EXPECT_EQ(s->Size(), size);
    std::string got(tail.size(), '\0');
    size_t n = 0;
    ASSERT_EQ(s->ReadAt(size - tail.size(), got.data(), got.size(), &n), S_OK);
    EXPECT_EQ(n, tail.size());
    EXPECT_TRUE(got == tail);
    char mark[6] = {};
    // Reading from one byte before the mark to one byte after expects zero, "mark", zero, because
    // both neighbours were never written.
    ASSERT_EQ(s->ReadAt((3ull << 30) - 1, mark, 6, &n), S_OK);
    EXPECT_EQ(std::string(mark, 6), std::string("\0mark\0", 6));
    root.reset();
    s.reset();
    fs::remove(file);

    CreateOptions v3;
    v3.sectorSize = 512;
    ASSERT_EQ(StgCreateCompoundFile(file, v3, &root), S_OK);
    ASSERT_EQ(root->CreateStream("DATA", &s), S_OK);
    // With 512-byte sectors, growing one byte past 2 GiB returns STG_E_DOCFILETOOLARGE, and the
    // stream keeps its size of 0.
    EXPECT_EQ(s->SetSize((2ull << 30) + 1), STG_E_DOCFILETOOLARGE);
    EXPECT_EQ(s->Size(), 0u);
    s.reset();
    root.reset();
    fs::remove(file);
}

// A writer killed at random moments leaves a file that opens with every
// byte of the last commit it reported.
TEST(CompoundFile, KilledWriterLeavesLastCommit) {
    // A fixed seed makes the kill moments repeat from run to run; rounds alternate between 4096-
    // and 512-byte sectors.
    std::mt19937 random(12345);
    for (int round = 0; round < 8; ++round) {
        const fs::path file = scratch("killed.cfb");
        int pipeFd[2];
        ASSERT_EQ(::pipe(pipeFd), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFd[0]);
            CreateOptions o;
            o.sectorSize = round % 2 ? 512 : 4096;
            o.commitBytes = 0;
            o.commitMilliseconds = 0;
            std::shared_ptr<Storage> root, channel;
            std::shared_ptr<Stream> data, events;
            if (StgCreateCompoundFile(file, o, &root) != S_OK) ::_exit(2);
            if (root->CreateStorage("A", &channel) != S_OK) ::_exit(2);
            if (channel->CreateStream("DATA", &data) != S_OK) ::_exit(2);
            // This first commit makes storage A and its empty DATA stream durable; writing 0 to
            // the pipe reports that, and the parent waits for the value before it starts the kill
            // timer.
            if (root->Commit() != S_OK) ::_exit(4);
            const uint64_t none = 0;
            if (::write(pipeFd[1], &none, sizeof none) != sizeof none) ::_exit(5);
            uint32_t counter = 0;
            // 2000 uint32 values are 8000 bytes; the counter carries on across parts, so value i
            // of the stream is always i.
            std::vector<uint32_t> part(2000);
            for (uint32_t n = 0;; ++n) {
                for (auto& v : part) v = counter++;
                if (data->Write(part.data(), 8000, nullptr) != S_OK) ::_exit(3);
                // Metadata churn: small streams come and go.
                const std::string name = "E" + std::to_string(n % 5);
                // Every third pass destroys E(n%5); other passes try to create it, and a create
                // that fails is skipped. An events stream gets up to 600 bytes.
                if (n % 3 == 0) {
                    root->DestroyElement(name);
                } else if (root->CreateStream(name, &events) == S_OK) {
                    events->Write(part.data(), 100 * (n % 7), nullptr);
                }
                // Commits follow passes 3, 7, 11 and so on, each 32000 bytes of DATA after the
                // last, and each size is reported only after Commit returned S_OK.
                if (n % 4 == 3) {
                    if (root->Commit() != S_OK) ::_exit(4);
                    const uint64_t committed = data->Size();
                    if (::write(pipeFd[1], &committed, sizeof committed) != sizeof committed)
                        ::_exit(5);
                }
            }
        }
        ::close(pipeFd[1]);
        // Once the channel is committed, kill at a random moment of the run.
        uint64_t committed = 0, value = 0;
        ASSERT_EQ(::read(pipeFd[0], &committed, sizeof committed),
                  static_cast<ssize_t>(sizeof committed));
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 300000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A normal exit means the child took one of its own failure exits, 2 to 5, and was never
        // killed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
        while (::read(pipeFd[0], &value, sizeof value) == sizeof value) committed = value;
        ::close(pipeFd[0]);

        // committed now holds the last complete value drained from the pipe; reading stopped at
        // end of file, since the parent closed its write end and the child is dead.
        std::shared_ptr<Storage> root, channel;
        std::string error;
        ASSERT_EQ(StgOpenCompoundFile(file, false, &root, &error), S_OK)
            << "round " << round << ": " << error;
        std::shared_ptr<Stream> data;
        ASSERT_EQ(root->OpenStorage("A", &channel), S_OK);
        ASSERT_EQ(channel->OpenStream("DATA", &data), S_OK);
        const uint64_t size = data->Size();
        // The size may exceed the last reported commit, because the child can finish a commit and
        // die before it writes the report.
        EXPECT_GE(size, committed) << "round " << round;
        std::vector<uint32_t> values(size / 4);
        size_t n = 0;
        ASSERT_EQ(data->ReadAt(0, values.data(), values.size() * 4, &n), S_OK);
        ASSERT_EQ(n, values.size() * 4);
        // Every value must equal its index, so the committed prefix has no holes, stale bytes or
        // reordering.
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(values[i], i) << "round " << round << " element " << i;
        // Every other element opens too.
        Tree t;
        // collect asserts that every other element, including the E streams, opens and reads in
        // full.
        collect(*root, "", &t);
        root.reset();
        // And the file is still writable: appends continue after the commit.
        ASSERT_EQ(StgOpenCompoundFile(file, true, &root, &error), S_OK) << error;
        ASSERT_EQ(root->OpenStorage("A", &channel), S_OK);
        ASSERT_EQ(channel->OpenStream("DATA", &data), S_OK);
        // Appending at the recovered size and committing shows the file stays writable after the
        // kill.
        ASSERT_EQ(data->WriteAt(size, "more", 4), S_OK);
        ASSERT_EQ(root->Commit(), S_OK);
        // When python() is empty the olefile check is skipped; otherwise olefile must also see the
        // 4 extra bytes.
        if (!python().empty()) {
            const fs::path out = scratch("killed.dump");
            ASSERT_TRUE(runTool("dump " + file.string() + " " + out.string()));
            EXPECT_EQ(readDump(out).streams["A/DATA"].size(), size + 4);
        }
        data.reset();
        channel.reset();
        root.reset();
        fs::remove(file);
    }
}

// --- damaged files -------------------------------------------------------

uint32_t get32(const std::string& d, size_t at) {
    // get32 and set32 copy raw 4-byte fields with memcpy in host byte order, which matches the
    // file's fields on a little-endian host.
    uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}
void set32(std::string& d, size_t at, uint32_t v) {
    std::memcpy(d.data() + at, &v, 4);
}

// Where the parts of a small 512-byte-sector file lie, read here on purpose
// without the reader under test.
struct Layout {
    std::string bytes;
    // The 512-byte header comes first, so sector n starts at (n + 1) * 512: sector 0 at 512,
    // sector 3 at 2048.
    size_t sector(uint32_t n) const { return (static_cast<size_t>(n) + 1) * 512; }
    size_t fatEntry(uint32_t n) const {
        // A 512-byte FAT sector holds 128 entries, and the header's list of FAT sectors starts at
        // 0x4C; entry 130, for example, is byte 8 of the sector named by the header word at 0x50.
        return sector(get32(bytes, 0x4C + 4 * (n / 128))) + 4 * (n % 128);
    }
    size_t dirEntry(uint32_t n) const {
        // The header word at 0x30 is taken as the directory's first sector, and the FAT chain is
        // followed n / 4 times; entry 9 is two links on, 128 bytes into that sector.
        uint32_t s = get32(bytes, 0x30);
        for (uint32_t k = 0; k < n / 4; ++k) s = get32(bytes, fatEntry(s));
        return sector(s) + 128 * (n % 4);
    }
    // The directory entry named `name` (ASCII).
    uint32_t find(const std::string& name) const {
        // Scans the first 16 entries, comparing only the low byte of each two-byte character, and
        // needs a zero right after the name so "Sub" does not match a longer name; 0xFFFFFFFF
        // means not found.
        for (uint32_t i = 0; i < 16; ++i) {
            const size_t at = dirEntry(i);
            std::string n;
            for (size_t k = 0; k < name.size(); ++k) n.push_back(bytes[at + 2 * k]);
            if (n == name && bytes[at + 2 * name.size()] == 0) return i;
        }
        return 0xFFFFFFFFu;
    }
};

TEST(CompoundFile, DamagedFilesGetAClearError) {
    // The base file has a 20000-byte Big, 300-byte Small, a storage Sub holding a 100-byte Inner,
    // all on 512-byte sectors so Layout applies.
    const fs::path good = scratch("good.cfb");
    {
        CreateOptions o;
        o.sectorSize = 512;
        std::shared_ptr<Storage> root, sub;
        ASSERT_EQ(StgCreateCompoundFile(good, o, &root), S_OK);
        std::shared_ptr<Stream> s;
        ASSERT_EQ(root->CreateStream("Big", &s), S_OK);
        put(*s, bytesOf(1, 20000));
        ASSERT_EQ(root->CreateStream("Small", &s), S_OK);
        put(*s, bytesOf(2, 300));
        ASSERT_EQ(root->CreateStorage("Sub", &sub), S_OK);
        ASSERT_EQ(sub->CreateStream("Inner", &s), S_OK);
        put(*s, bytesOf(3, 100));
    }
    Layout base{readFile(good)};
    const uint32_t big = base.find("Big");
    const uint32_t small = base.find("Small");
    const uint32_t sub = base.find("Sub");
    ASSERT_NE(big, 0xFFFFFFFFu);
    ASSERT_NE(small, 0xFFFFFFFFu);
    ASSERT_NE(sub, 0xFFFFFFFFu);
    // Big's first sector, read from the field at 0x74 of its directory entry.
    const uint32_t bigStart = get32(base.bytes, base.dirEntry(big) + 0x74);

    struct Case {
        const char* what;
        std::function<void(Layout&)> damage;
    };
    // Each case damages one thing. The FAT cycle points the link after Big's sixth sector back at
    // its third, assuming Big lies in consecutive sectors; "size beyond its chain" claims 30000
    // bytes where Big's 40 sectors hold 20480; "bad name length" writes 90 where the name field
    // before it is 64 bytes.
    const std::vector<Case> cases = {
        {"empty file", [](Layout& l) { l.bytes.clear(); }},
        {"half a header", [](Layout& l) { l.bytes.resize(300); }},
        {"not a compound file", [](Layout& l) { l.bytes[0] = 'M'; }},
        {"odd sector size", [](Layout& l) { l.bytes[0x1E] = 10; }},
        {"truncated to half", [](Layout& l) { l.bytes.resize(l.bytes.size() / 2); }},
        {"FAT cycle in a stream",
         [&](Layout& l) { set32(l.bytes, l.fatEntry(bigStart + 5), bigStart + 2); }},
        {"FAT entry out of range",
         [&](Layout& l) { set32(l.bytes, l.fatEntry(bigStart + 1), 0x00FFFFF0u); }},
        {"stream start out of range",
         [&](Layout& l) { set32(l.bytes, l.dirEntry(big) + 0x74, 0x7FFFFFF0u); }},
        {"absurd stream size",
         [&](Layout& l) { set32(l.bytes, l.dirEntry(big) + 0x78, 0x7FFFFFF0u); }},
        {"size beyond its chain",
         [&](Layout& l) { set32(l.bytes, l.dirEntry(big) + 0x78, 30000); }},
        {"absurd FAT count", [](Layout& l) { set32(l.bytes, 0x2C, 0x7FFFFFFFu); }},
        {"FAT sector out of range", [](Layout& l) { set32(l.bytes, 0x4C, 0x00FFFFFFu); }},
        {"absurd DIFAT count",
         [](Layout& l) {
             // 200 FAT sectors are more than the 109 the header list holds, (512 - 0x4C) / 4, so
             // the absurd count at 0x48 is read.
             set32(l.bytes, 0x2C, 200);
             set32(l.bytes, 0x48, 0x7FFFFFFFu);
         }},
        {"directory child loops to the root",
         [&](Layout& l) { set32(l.bytes, l.dirEntry(sub) + 0x4C, 0); }},
        {"directory entry is its own sibling",
         [&](Layout& l) { set32(l.bytes, l.dirEntry(small) + 0x48, small); }},
        {"directory entry out of range",
         [&](Layout& l) { set32(l.bytes, l.dirEntry(small) + 0x44, 5000); }},
        {"directory chain loops",
         [](Layout& l) {
             const uint32_t d = get32(l.bytes, 0x30);
             // The directory's first sector is made to link to itself.
             set32(l.bytes, l.fatEntry(d), d);
         }},
        {"mini stream size beyond its chain",
         [](Layout& l) { set32(l.bytes, l.dirEntry(0) + 0x78, 0x70000000u); }},
        {"mini chain cycle",
         [&](Layout& l) {
             // The header word at 0x3C is taken as the mini FAT's sector; Small's second mini link
             // is pointed back at its first.
             const uint32_t mf = get32(l.bytes, 0x3C);
             const uint32_t first = get32(l.bytes, l.dirEntry(small) + 0x74);
             set32(l.bytes, l.sector(mf) + 4 * (first + 1), first);
         }},
        {"bad name length", [&](Layout& l) { l.bytes[l.dirEntry(small) + 0x40] = 90; }},
        {"root is not a root", [](Layout& l) { l.bytes[l.dirEntry(0) + 0x42] = 1; }},
    };
    // Each case works on its own copy of the base bytes and is tried read-only and then writable;
    // every attempt must fail, set a message and leave root null.
    for (const auto& c : cases) {
        Layout l = base;
        c.damage(l);
        const fs::path bad = scratch("bad.cfb");
        writeFile(bad, l.bytes);
        for (bool writable : {false, true}) {
            std::shared_ptr<Storage> root;
            std::string error;
            const HRESULT hr = StgOpenCompoundFile(bad, writable, &root, &error);
            EXPECT_TRUE(FAILED(hr)) << c.what;
            EXPECT_FALSE(error.empty()) << c.what;
            EXPECT_EQ(root, nullptr) << c.what;
        }
        // A failed open never writes to the file.
        EXPECT_TRUE(readFile(bad) == l.bytes) << c.what;
        fs::remove(bad);
    }
    // The undamaged file still opens (the table damages copies).
    std::shared_ptr<Storage> root;
    std::string error;
    EXPECT_EQ(StgOpenCompoundFile(good, false, &root, &error), S_OK) << error;
    root.reset();
    fs::remove(good);
}

}  // namespace
