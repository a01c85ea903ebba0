/*
 * Tests the tracelog interface through its function table. GetInterface hands out a TraceLog. Its
 * table functions queue lines with a type prefix ("Msg: ", "Cmt: ", "Evt: ", "Err: ", "Wrn: "),
 * Count reports how many items are queued, Drain renders whole items into a byte buffer, and
 * ExportToFile writes an export event followed by the queued lines, optionally XORed with a key.
 * The fixture gets the interface in SetUp and frees it in TearDown, inside a per-process, per-test
 * temporary folder. The scramble fixture additionally sets the key-file variable and the user key
 * file to see which key an export uses.
 */
#include "tracelog/tracelog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tracelog/tracelog_test_util.h"
#include "tracelog/tracelog_key.h"

namespace {

using namespace tracelog_test;
namespace fs = std::filesystem;

class TraceLogTest : public ::testing::Test {
protected:
    // Naming the folder after the pid and the test name keeps parallel processes and cases apart.
    void SetUp() override {
        ASSERT_EQ(GetInterface(&log_), TRACELOG_S_OK);
        ASSERT_NE(log_, nullptr);
        t_ = log_->table;
        dir_ = fs::temp_directory_path() /
               ("tracelog-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // This runs only if SetUp got an interface; a successful FreeInterface also sets log_ back
        // to null.
        if (log_) {
            EXPECT_EQ(FreeInterface(&log_), TRACELOG_S_OK);
        }
        fs::remove_all(dir_);
    }

    // The event has no line end. Its session index counts exports made through one interface: 0
    // for the first, 1 for the next, and so on.
    std::u16string exportEvent(const fs::path& file, int index) {
        return u"Evt: ---Exported to " + file.u16string() + u" file, the session index: " +
               u16(std::to_string(index)) + u"---";
    }

    TraceLog* log_ = nullptr;
    const TraceLogTable* t_ = nullptr;
    fs::path dir_;
};

// A null out-pointer is refused with E_POINTER. A pointer to null, a second GetInterface while log
// is still set, a TraceLog that was never handed out, and a copy of a pointer that was already
// freed are each refused with E_FAIL, leaving the pointer unchanged. Freeing with a line still
// queued succeeds.
TEST(TraceLogInterface, MisuseIsRefusedWithoutSideEffects) {
    EXPECT_EQ(GetInterface(nullptr), TRACELOG_E_POINTER);
    EXPECT_EQ(FreeInterface(nullptr), TRACELOG_E_POINTER);

    TraceLog* none = nullptr;
    EXPECT_EQ(FreeInterface(&none), TRACELOG_E_FAIL);

    TraceLog* log = nullptr;
    ASSERT_EQ(GetInterface(&log), TRACELOG_S_OK);
    TraceLog* const first = log;
    EXPECT_EQ(GetInterface(&log), TRACELOG_E_FAIL);
    EXPECT_EQ(log, first) << "a refused GetInterface must not replace the pointer";

    // An object never handed out, and one freed already through a copy.
    TraceLog foreign{first->table};
    TraceLog* foreignPtr = &foreign;
    EXPECT_EQ(FreeInterface(&foreignPtr), TRACELOG_E_FAIL);
    EXPECT_EQ(foreignPtr, &foreign);

    TraceLog* copy = log;
    log->table->Message(log, u"still queued at free time\r\n");
    EXPECT_EQ(FreeInterface(&log), TRACELOG_S_OK);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(FreeInterface(&copy), TRACELOG_E_FAIL);
}

// Null text queues nothing. A null log gives zero counts, no drained bytes and a failed export.
// Drain with a null buffer or a negative size writes nothing and leaves the item queued.
TEST_F(TraceLogTest, NullArgumentsQueueNothing) {
    t_->Message(log_, nullptr);
    t_->Error(log_, nullptr);
    EXPECT_EQ(t_->Count(log_), 0);

    t_->Message(nullptr, u"x");
    EXPECT_EQ(t_->Count(nullptr), 0);
    uint8_t buffer[64];
    EXPECT_EQ(t_->Drain(nullptr, buffer, sizeof buffer), 0);
    EXPECT_FALSE(t_->ExportToFile(nullptr, u"/tmp/x", false));

    t_->Message(log_, u"kept\r\n");
    EXPECT_EQ(t_->Drain(log_, nullptr, 64), 0);
    EXPECT_EQ(t_->Drain(log_, buffer, -1), 0);
    EXPECT_EQ(t_->Count(log_), 1);
}

// The Cyrillic text and the astral character, which is a surrogate pair, come through drainAll
// unchanged. Drain empties the queue and Clear discards it.
TEST_F(TraceLogTest, EachTableEntryQueuesItsTypeInOrder) {
    t_->Message(log_, u"m\r\n");
    t_->Comment(log_, u"c\r\n");
    t_->Event(log_, u"e\r\n");
    t_->Error(log_, u"\u043e\u0448\u0438\u0431\u043a\u0430 \U0001F50C\r\n");
    t_->Warning(log_, u"w\r\n");
    EXPECT_EQ(t_->Count(log_), 5);
    EXPECT_EQ(drainAll(log_),
              u"Msg: m\r\nCmt: c\r\nEvt: e\r\nErr: \u043e\u0448\u0438\u0431\u043a\u0430 "
              u"\U0001F50C\r\nWrn: w\r\n");
    EXPECT_EQ(t_->Count(log_), 0);

    t_->Message(log_, u"gone\r\n");
    t_->Clear(log_);
    EXPECT_EQ(t_->Count(log_), 0);
    EXPECT_EQ(drainAll(log_), u"");

    // The two dialogs are not available here.
    t_->AddComment(log_);
    EXPECT_EQ(t_->Count(log_), 0);
    EXPECT_FALSE(t_->ExportWithDialog(log_, false));
}

// Empty text, unlike null text, queues an item, and it renders as the literal word EMPTY.
TEST_F(TraceLogTest, EmptyTextRendersAsPrefixAndEmpty) {
    using Push = void (*)(TraceLog*, const char16_t*);
    const std::pair<Push, std::u16string> cases[] = {
        {t_->Message, u"Msg: EMPTY\r\n"}, {t_->Comment, u"Cmt: EMPTY\r\n"},
        {t_->Event, u"Evt: EMPTY\r\n"},   {t_->Error, u"Err: EMPTY\r\n"},
        {t_->Warning, u"Wrn: EMPTY\r\n"},
    };
    for (const auto& [push, expected] : cases) {
        push(log_, u"");
        EXPECT_EQ(drainAll(log_), expected);
    }
}

// Drain writes only whole items and needs four bytes beyond them. With need = 34: sizes 34 and 37
// write nothing, 38 and 71 write one item (34 bytes), and 72 writes both (68 bytes).
TEST_F(TraceLogTest, DrainTakesOnlyWholeItemsWithFourBytesToSpare) {
    const std::u16string first = u"Msg: 0123456789\r\n";  // 17 units, 34 bytes
    const int32_t need = static_cast<int32_t>(first.size() * 2);

    struct Case {
        int32_t size;
        int32_t written;
    };
    const Case cases[] = {
        {1, 0},
        {need, 0},
        {need + 3, 0},
        {need + 4, need},
        {2 * need + 3, need},
        {2 * need + 4, 2 * need},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        t_->Clear(log_);
        t_->Message(log_, u"0123456789\r\n");
        t_->Message(log_, u"0123456789\r\n");
        // 16 bytes of 0xAB beyond the stated size expose any write past it.
        Bytes buffer(static_cast<size_t>(c.size) + 16, 0xAB);
        EXPECT_EQ(t_->Drain(log_, buffer.data(), c.size), c.written);
        EXPECT_EQ(t_->Count(log_), 2 - c.written / need);
        EXPECT_EQ(buffer[static_cast<size_t>(c.written)], 0xAB) << "wrote past the rendered items";
        // Whatever stayed is intact.
        std::u16string rest;
        for (int i = 0; i < 2 - c.written / need; ++i) rest += first;
        EXPECT_EQ(drainAll(log_), rest);
    }
}

// Four threads each queue 3000 lines, alternating Message and Warning. Each drained line is parsed
// for its thread and number. A per-thread counter then proves that no line was lost, that each
// thread's lines kept their order, and that no two lines were merged or split.
TEST_F(TraceLogTest, LinesFromSeveralThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::u16string line =
                    u16("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(static_cast<size_t>(i % 50), 'x')) +
                    u"\r\n";
                (i % 2 ? t_->Warning : t_->Message)(log_, line.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();

    ASSERT_EQ(t_->Count(log_), kThreads * kLines);
    std::vector<int> next(kThreads, 0);
    for (const std::u16string& line : splitLines(drainAll(log_))) {
        int t = -1, i = -1;
        // Truncating each unit to a char is enough here, since every line is ASCII.
        std::string narrow(line.begin(), line.end());
        // Skipping five characters steps over the type prefix.
        ASSERT_EQ(std::sscanf(narrow.c_str() + 5, "thread %d line %d", &t, &i), 2) << narrow;
        ASSERT_TRUE(t >= 0 && t < kThreads) << narrow;
        ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "lost or reordered: " << narrow;
        const std::string body = "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                 " " + std::string(static_cast<size_t>(i % 50), 'x');
        EXPECT_EQ(narrow, (i % 2 ? "Wrn: " : "Msg: ") + body);
        ++next[static_cast<size_t>(t)];
    }
    for (int n : next) EXPECT_EQ(n, kLines);
}

// The first file's name is Cyrillic. The second export holds only what was queued after the first,
// and carries session index 1.
TEST_F(TraceLogTest, ExportsCarrySessionIndexAndOnlyNewLines) {
    const fs::path first = dir_ / u"\u043b\u043e\u0433-1.dat";
    const fs::path second = dir_ / "log-2.dat";

    t_->Message(log_, u"before\r\n");
    t_->Error(log_, u"");
    ASSERT_TRUE(t_->ExportToFile(log_, first.u16string().c_str(), false));
    EXPECT_EQ(t_->Count(log_), 0);
    t_->Warning(log_, u"after\r\n");
    ASSERT_TRUE(t_->ExportToFile(log_, second.u16string().c_str(), false));

    // The event has no line end: it runs into the first exported line.
    EXPECT_EQ(readFile(first), le(exportEvent(first, 0) + u"Msg: before\r\nErr: EMPTY\r\n"));
    EXPECT_EQ(readFile(second), le(exportEvent(second, 1) + u"Wrn: after\r\n"));
}

// A longer file already there must be cut to just the event, even though the queue is empty.
TEST_F(TraceLogTest, ExportOfEmptyLogHoldsOnlyTheEvent) {
    const fs::path file = dir_ / "empty.dat";
    {
        std::ofstream old(file);
        old << "older and longer content that must be truncated away entirely";
    }
    ASSERT_TRUE(t_->ExportToFile(log_, file.u16string().c_str(), false));
    EXPECT_EQ(readFile(file), le(exportEvent(file, 0)));
    EXPECT_EQ(t_->Count(log_), 0);
}

// A missing folder, an empty name, a null name and a name with an unpaired high surrogate all
// fail, and the queued line survives. The check only looks for that line, so any other items in
// the queue do not break it.
TEST_F(TraceLogTest, FailedExportKeepsTheLines) {
    t_->Message(log_, u"precious\r\n");
    const std::u16string missingDir = (dir_ / "no-such-dir" / "log.dat").u16string();
    EXPECT_FALSE(t_->ExportToFile(log_, missingDir.c_str(), false));
    EXPECT_FALSE(t_->ExportToFile(log_, u"", false));
    EXPECT_FALSE(t_->ExportToFile(log_, nullptr, false));
    const char16_t loneSurrogate[] = {u'/', u't', u'm', u'p', u'/', 0xD800, 0};
    EXPECT_FALSE(t_->ExportToFile(log_, loneSurrogate, false));
    EXPECT_NE(drainAll(log_).find(u"Msg: precious\r\n"), std::u16string::npos);
}

// A log larger than one export block, with a line larger than a block among
// ordinary ones, comes out whole and in order, scrambled or not.
TEST_F(TraceLogTest, LogLargerThanOneBlockExportsCompletely) {
    for (bool scramble : {false, true}) {
        SCOPED_TRACE(scramble);
        std::u16string expectedBody;
        for (int i = 0; i < 40000; ++i) {
            const std::u16string line = u16("line " + std::to_string(i) + " " +
                                            std::string(static_cast<size_t>(i % 97), 'z')) +
                                        u"\r\n";
            t_->Message(log_, line.c_str());
            expectedBody += u"Msg: " + line;
            if (i == 19000) {
                const std::u16string huge =
                    std::u16string(TRACELOG_BLOCK_BYTES / 2 + 12345, u'\u0416') + u"\r\n";
                t_->Comment(log_, huge.c_str());
                expectedBody += u"Cmt: " + huge;
            }
        }
        const fs::path file = dir_ / (scramble ? "big-scrambled.dat" : "big.dat");
        ASSERT_TRUE(t_->ExportToFile(log_, file.u16string().c_str(), scramble));
        const Bytes expected = le(exportEvent(file, scramble ? 1 : 0) + expectedBody);
        ASSERT_GT(expected.size(), 2u * TRACELOG_BLOCK_BYTES);

        Bytes got = readFile(file);
        ASSERT_EQ(got.size(), expected.size());
        if (scramble) {
            // The key position follows the byte offset from the start of the file, event included.
            for (size_t i = 0; i < got.size(); ++i)
                got[i] ^= tracelog::kDefaultKey[i % TRACELOG_KEY_BYTES];
        }
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(t_->Count(log_), 0);
    }
}

// The scramble key is a setting: the file named by SCOPE_TRACELOG_KEY_FILE,
// else the user's config file, else the default; a bad file means the default.
class TraceLogScrambleTest : public TraceLogTest {
protected:
    // Clears the variable and the user key file so the next test sees the default setting.
    void TearDown() override {
        ::unsetenv("SCOPE_TRACELOG_KEY_FILE");
        fs::remove(userKeyFile());
        TraceLogTest::TearDown();
    }
    // Without XDG_CONFIG_HOME this points at a path that should not exist.
    static fs::path userKeyFile() {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        return fs::path(xdg ? xdg : "/nonexistent") / "scopesuite" / "tracelog.key";
    }
    static void writeText(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
};

// The user-file text spreads its bytes over two lines with spaces and mixed-case digits, and still
// parses to custom. Too few bytes, one byte too many, non-hex characters or free text all fall
// back to the default key. An env-named file takes precedence over the user file.
TEST_F(TraceLogScrambleTest, RoundTripWithTheKeyInForce) {
    ASSERT_NE(std::getenv("XDG_CONFIG_HOME"), nullptr) << "tests run with a private config folder";
    const tracelog::Key custom = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,  14,
                                  15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 0xFF};
    const std::string customHex = "0102030405060708090a0b0c0d0e0f10\n1112131415161718191A  FF\n";
    const std::string tooLong = customHex + "00";
    const fs::path envFile = dir_ / "env.key";

    struct Case {
        const char* name;
        const char* envKey;   // content of the env-named file; null: variable unset
        const char* userKey;  // content of the user's key file; null: no file
        tracelog::Key expected;
    };
    const Case cases[] = {
        {"default", nullptr, nullptr, tracelog::kDefaultKey},
        {"user file", nullptr, customHex.c_str(), custom},
        {"env file wins", customHex.c_str(), "00", custom},
        {"env file too short", "0102", nullptr, tracelog::kDefaultKey},
        {"env file not hex", "zz02030405060708090a0b0c0d0e0f101112131415161718191a1bff", nullptr,
         tracelog::kDefaultKey},
        {"env file too long", tooLong.c_str(), nullptr, tracelog::kDefaultKey},
        {"user file malformed", nullptr, "not a key", tracelog::kDefaultKey},
    };
    // All cases share one interface, so each export's session index is one higher than the last.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unsetenv("SCOPE_TRACELOG_KEY_FILE");
        fs::remove(userKeyFile());
        if (c.envKey) {
            writeText(envFile, c.envKey);
            ::setenv("SCOPE_TRACELOG_KEY_FILE", envFile.c_str(), 1);
        }
        if (c.userKey) writeText(userKeyFile(), c.userKey);

        t_->Message(log_, u"secret line\r\n");
        t_->Error(log_, u"");
        const fs::path file = dir_ / "scrambled.dat";
        ASSERT_TRUE(t_->ExportToFile(log_, file.u16string().c_str(), true));
        const Bytes plain = le(exportEvent(file, index++) + u"Msg: secret line\r\nErr: EMPTY\r\n");

        Bytes got = readFile(file);
        ASSERT_EQ(got.size(), plain.size());
        // Checks that the file really differs from the plain text before unscrambling it.
        EXPECT_NE(got, plain);
        for (size_t i = 0; i < got.size(); ++i) got[i] ^= c.expected[i % TRACELOG_KEY_BYTES];
        EXPECT_EQ(got, plain);
    }
}

// A variable naming a missing file still lets the export succeed with the default key. Exactly one
// stderr line, naming the file, reports the problem.
TEST_F(TraceLogScrambleTest, MissingEnvKeyFileFallsBackToDefault) {
    ::setenv("SCOPE_TRACELOG_KEY_FILE", (dir_ / "absent.key").c_str(), 1);
    t_->Message(log_, u"x\r\n");
    const fs::path file = dir_ / "out.dat";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(t_->ExportToFile(log_, file.u16string().c_str(), true));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("absent.key"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    Bytes got = readFile(file);
    for (size_t i = 0; i < got.size(); ++i) got[i] ^= tracelog::kDefaultKey[i % TRACELOG_KEY_BYTES];
    EXPECT_EQ(got, le(exportEvent(file, 0) + u"Msg: x\r\n"));
}

}  // namespace
