// HexData against hand-made records (every refusal, with its log line) and
// against srec_cat, which writes the Intel HEX of random images: what the
// loader builds must be the image byte for byte, gaps read 0xFF.
#include "scopecore/firmware/hex_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../link/log_capture.h"

using scopecore::firmware::HexData;
using scopecore::test::drainLog;

namespace {

using Bytes = std::vector<uint8_t>;

// An independent record writer: count, address, type, data, checksum.
std::string record(unsigned address, unsigned type, const Bytes& data, const char* end = "\r\n") {
    char buf[16];
    // Adds up every byte the checksum covers: count, both address bytes and type here, then each
    // data byte in the loop. For the end record, count 0, address 0 and type 1 sum to 1, so the
    // checksum is 0x100 - 1 = 0xFF, the FF that closes kEof.
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::string r = ":";
    // Eight characters: two hex digits of count, four of address, two of type; the 16-byte buffer
    // holds them and the terminator.
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()), address,
                  type);
    r += buf;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        r += buf;
        sum += b;
    }
    // The outer mask turns a sum whose low byte is 0 into checksum 00 rather than 0x100, so
    // exactly two digits are always printed.
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    r += buf;
    return r + end;
}

// The end record: type 1, no data, checksum FF.
const std::string kEof = ":00000001FF\r\n";

Bytes image(HexData& hex) {
    // A negative length is read as an empty image, and Read is skipped when there is nothing to
    // copy.
    Bytes out(static_cast<size_t>(std::max<int64_t>(hex.GetLength(), 0)));
    if (!out.empty()) hex.Read(out.data(), 0, static_cast<int64_t>(out.size()));
    return out;
}

bool load(HexData& hex, const std::string& text) {
    return hex.LoadHexData(text.data(), text.size());
}

std::string errors() {
    std::string out;
    // Drains the log, so each call sees only the lines logged since the last drain; the 5 dropped
    // characters are the "Err: " prefix.
    for (const auto& line : drainLog())
        if (line.rfind("Err: ", 0) == 0) out += line.substr(5) + "\n";
    return out;
}

Bytes range(size_t n, uint8_t first) {
    // Consecutive values from `first`, wrapping past 0xFF through the cast; range(4, 1) is 1, 2,
    // 3, 4.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

TEST(HexDataTest, IsAMemoryStoreOfBytes) {
    HexData hex;
    EXPECT_EQ(hex.GetType(), 2);
    EXPECT_EQ(hex.GetDataSize(), 1);
    EXPECT_EQ(hex.GetLength(), 0);
    const uint8_t b[3] = {1, 2, 3};
    EXPECT_EQ(hex.Write(b, 0, 3), 3);
    // Inserting one byte at index 1 shifts the rest: {1, 2, 3} becomes {1, 1, 2, 3}, and deleting
    // two from 0 leaves {2, 3}.
    EXPECT_EQ(hex.Insert(b, 1, 1), 1);
    EXPECT_EQ(image(hex), (Bytes{1, 1, 2, 3}));
    EXPECT_EQ(hex.Delete(0, 2), 2);
    EXPECT_EQ(image(hex), (Bytes{2, 3}));
    EXPECT_EQ(hex.Clear(), 0);
    EXPECT_EQ(hex.GetLength(), 0);
}

TEST(HexDataTest, GapsBetweenRecordsReadErased) {
    drainLog();
    HexData hex;
    ASSERT_TRUE(
        load(hex, record(0x0000, 0, range(16, 0)) + record(0x0100, 0, range(4, 0xA0)) + kEof));
    const Bytes got = image(hex);
    ASSERT_EQ(got.size(), 0x104u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], i);
    for (size_t i = 16; i < 0x100; ++i) ASSERT_EQ(got[i], 0xFF) << i;
    EXPECT_EQ(got[0x100], 0xA0);
    EXPECT_EQ(got[0x103], 0xA3);
    EXPECT_EQ(errors(), "");
}

TEST(HexDataTest, LaterRecordsOverwriteAndAFirstRecordAboveZeroIsPadded) {
    HexData hex;
    // Eight bytes at 0x10 give a length of 0x18 with 0x00..0x0F padded as 0xFF; the one-byte
    // record at 0x12 replaces that byte alone.
    ASSERT_TRUE(load(hex, record(0x0010, 0, range(8, 0x10)) + record(0x0012, 0, Bytes{0xEE})));
    const Bytes got = image(hex);
    ASSERT_EQ(got.size(), 0x18u);
    for (size_t i = 0; i < 0x10; ++i) EXPECT_EQ(got[i], 0xFF);
    EXPECT_EQ(got[0x11], 0x11);
    EXPECT_EQ(got[0x12], 0xEE);
    EXPECT_EQ(got[0x13], 0x13);
}

TEST(HexDataTest, EndOfFileStopsAndAShortTailIsIgnored) {
    HexData a;
    // Text after the end record is never parsed, a tail shorter than a record header ends loading
    // without an error, and empty text loads as success with no bytes.
    EXPECT_TRUE(load(a, record(0, 0, range(4, 1)) + kEof + "garbage that is not a record\r\n"));
    EXPECT_EQ(image(a), range(4, 1));
    HexData b;
    EXPECT_TRUE(load(b, record(0, 0, range(4, 1)) + ":0000\r\n"));  // fewer than 11 characters
    EXPECT_EQ(image(b), range(4, 1));
    HexData c;
    EXPECT_TRUE(load(c, ""));
    EXPECT_EQ(c.GetLength(), 0);
}

struct Refusal {
    const char* name;
    std::string text;
    std::string error;
    size_t keptBytes;  // what the records before the faulty one left
};

TEST(HexDataTest, RefusesWhatItDoesNotAcceptWithOneLine) {
    const std::string good = record(0, 0, range(4, 1));
    std::string badChecksum = record(4, 0, range(4, 9));
    // Index size - 3 skips the CR LF and flips the low bit of the last checksum digit, so the sum
    // is off by one.
    badChecksum[badChecksum.size() - 3] ^= 1;
    // Lower-case digits read as 0, so the data no longer sum to match EE; its kept length of 12,
    // like 8 for the bad checksum, shows a record's bytes are stored before its checksum is
    // checked.
    const std::string lower =
        ":04000800aabbccdd"
        "EE\r\n";
    // Symbol numbers are character codes ('X' is 88, a blank 32); the offset in the line-end
    // errors is the address of the record just read (0x20 = 32, then 4), whose bytes stay, while
    // the cut-short record at 4 adds nothing.
    const std::vector<Refusal> cases = {
        {"no start symbol", good + "X" + record(4, 0, range(2, 0)).substr(1),
         "HexData::LoadHexData: Cannot find a start symbol, the symbol is 88\n", 4},
        {"leading blank", " " + good,
         "HexData::LoadHexData: Cannot find a start symbol, the symbol is 32\n", 0},
        {"extended linear address", good + record(0, 4, Bytes{0, 1}),
         "HexData::LoadHexData: An unsupported dataType 4\n", 4},
        {"start segment address", good + record(0, 3, Bytes{0, 0, 0, 0}),
         "HexData::LoadHexData: An unsupported dataType 3\n", 4},
        {"bad checksum", good + badChecksum, "HexData::LoadHexData: An invalid checksum\n", 8},
        {"lower-case digits read as 0", good + lower, "HexData::LoadHexData: An invalid checksum\n",
         12},
        {"LF line ends", record(0x20, 0, range(4, 1), "\n") + record(0x24, 0, range(4, 1), "\n"),
         "HexData::LoadHexData: A new line symbols was not found at offset 32\n", 0x24},
        {"no line end after the last data record", good + record(4, 0, range(2, 5), ""),
         "HexData::LoadHexData: A new line symbols was not found at offset 4\n", 6},
        {"record cut short",
         good + ":10000400"
                "0102",
         "HexData::LoadHexData: A record is cut short at the 4 address\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drainLog();
        // A fresh store and an empty log per case, so only that case's line and bytes are
        // compared.
        HexData hex;
        EXPECT_FALSE(load(hex, c.text));
        EXPECT_EQ(errors(), c.error);
        EXPECT_EQ(static_cast<size_t>(hex.GetLength()), c.keptBytes);
    }
}

// --- files -------------------------------------------------------------------

// Tests of this binary run as parallel processes that share the private HOME:
// each process keeps its files apart.
std::string tempFile(const std::string& name) {
    return std::string(std::getenv("HOME")) + "/hexdata-" + std::to_string(getpid()) + "-" + name;
}

void writeFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps CR LF as written; trunc drops whatever an earlier test left under the same
    // name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(HexDataTest, LoadFromFileReplacesTheImage) {
    const std::string path = tempFile("image.hex");
    writeFile(path, record(0, 0, range(3, 7)) + kEof);
    HexData hex;
    const uint8_t old[8] = {};
    // These eight bytes must be gone after loading: the file replaces the store rather than
    // overlaying it, leaving 3 bytes, not 8.
    hex.Write(old, 0, 8);
    drainLog();
    ASSERT_TRUE(hex.LoadFromFile(path.c_str()));
    EXPECT_EQ(image(hex), range(3, 7));
    EXPECT_EQ(errors(), "");
}

TEST(HexDataTest, LoadFromFileFailures) {
    const std::string bad = tempFile("bad.hex");
    writeFile(bad, record(0, 0, range(3, 7), "\n") + kEof);
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {tempFile("missing.hex"), "HexData::LoadFromFile: Cannot open a firmware\n"},
        {bad,
         "HexData::LoadHexData: A new line symbols was not found at offset 0\n"
         "HexData::LoadFromFile: An error in LoadHexData()\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        drainLog();
        HexData hex;
        EXPECT_FALSE(hex.LoadFromFile(c.path.c_str()));
        EXPECT_EQ(errors(), c.error);
    }
}

TEST(HexDataTest, RefusesAFileLargerThanAnyImage) {
    const std::string big = tempFile("big.hex");
    // Ten bytes past the limit; the expected line gives kMaxFileSize as 4194304, and the file is
    // refused before any of its colons are parsed.
    writeFile(big, std::string(static_cast<size_t>(HexData::kMaxFileSize) + 10, ':'));
    drainLog();
    HexData hex;
    EXPECT_FALSE(hex.LoadFromFile(big.c_str()));
    EXPECT_EQ(errors(), "HexData::LoadFromFile: The firmware is larger than 4194304 bytes\n");
    std::remove(big.c_str());
}

// --- srec_cat as the oracle -------------------------------------------------------

std::string srecCat() {
    // Only these two paths are tried; an empty answer makes SetUp fail the test.
    for (const char* p : {"/usr/bin/srec_cat", "/usr/local/bin/srec_cat"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SrecCatTest : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = srecCat();
        // An ASSERT in SetUp stops the test before its body runs.
        ASSERT_FALSE(tool_.empty()) << "srec_cat (Debian package srecord) is not installed";
    }
    // Runs srec_cat on `input` (raw binary at `offset`) with the output
    // options; answers the HEX text.
    std::string hexOf(const Bytes& input, unsigned offset, const std::string& options) {
        // Names repeat within a process, so each call overwrites the previous input and output.
        const std::string bin = tempFile("in.bin"), out = tempFile("out.hex");
        writeFile(bin, std::string(input.begin(), input.end()));
        const std::string command = tool_ + " " + bin + " -binary -offset " +
                                    std::to_string(offset) + " -o " + out + " " + options;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readFile(out);
    }
    std::string tool_;
};

TEST_F(SrecCatTest, RandomImagesLoadByteForByte) {
    // A fixed seed makes every run build the same 24 images.
    std::mt19937 rng(20261213);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        // A few separate stretches of code, as a linker lays them out.
        Bytes expected;
        std::string text;
        // Starting below 700 lets the first stretch begin above zero, so leading padding is tested
        // too.
        unsigned at = static_cast<unsigned>(rng() % 700);
        const int stretches = 1 + static_cast<int>(rng() % 4);
        // Stretches stop near 64 KiB and are clipped to end at 65536, since -address-length=2
        // writes only 16-bit addresses.
        for (int s = 0; s < stretches && at < 60000; ++s) {
            const size_t n = 1 + rng() % 3000;
            Bytes part(n);
            for (auto& b : part) b = static_cast<uint8_t>(rng());
            if (at + n > 65536) part.resize(65536 - at);
            // One to 64 data bytes per record varies record lengths within a stretch.
            const unsigned blockSize = 1 + static_cast<unsigned>(rng() % 64);
            std::string hex =
                hexOf(part, at,
                      "-intel -address-length=2 -line-termination=crlf -output_block_size=" +
                          std::to_string(blockSize));
            // Each stretch is a file of its own; drop its end record but the last.
            const auto eof = hex.rfind(":00000001FF");
            ASSERT_NE(eof, std::string::npos);
            // Erasing from the end record also drops any text after it; only the last stretch
            // keeps its end.
            if (s + 1 < stretches) hex.erase(eof);
            text += hex;
            // Gaps left by growing the expected image read 0xFF, as the loader pads them.
            if (expected.size() < at + part.size()) expected.resize(at + part.size(), 0xFF);
            std::copy(part.begin(), part.end(), expected.begin() + at);
            // The next stretch starts after this one plus a gap of 0 to 1999 bytes, so stretches
            // may touch but never overlap.
            at += static_cast<unsigned>(part.size() + rng() % 2000);
        }
        HexData hex;
        drainLog();
        ASSERT_TRUE(load(hex, text)) << errors();
        ASSERT_EQ(image(hex), expected);
    }
}

TEST_F(SrecCatTest, FormsTheLoaderDoesNotTakeAreRefused) {
    const Bytes part = range(200, 3);
    struct Case {
        const char* name;
        std::string options;
        std::string error;
    } cases[] = {
        {"extended linear address records", "-intel -line-termination=crlf",
         "HexData::LoadHexData: An unsupported dataType 4\n"},
        {"LF line ends", "-intel -address-length=2 -line-termination=nl",
         "HexData::LoadHexData: A new line symbols was not found at offset 0\n"},
        {"segment addresses past 64 KiB", "-intel -address-length=3 -line-termination=crlf",
         "HexData::LoadHexData: An unsupported dataType 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the 64 KiB case places the image at 0x12000, beyond 16-bit addresses, so srec_cat
        // must emit segment records.
        const std::string text = std::string(c.name).find("64 KiB") != std::string::npos
                                     ? hexOf(part, 0x12000, c.options)
                                     : hexOf(part, 0, c.options);
        HexData hex;
        drainLog();
        EXPECT_FALSE(load(hex, text));
        EXPECT_EQ(errors(), c.error);
    }
}

}  // namespace
