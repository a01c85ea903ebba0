// scopecli as a user runs it, against the virtual instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/scopecli/cli_test_util.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

using clitest::quote;
using clitest::slurp;

// Outcome of one scopecli run: the exit status and the full text it wrote to stdout and stderr.
struct CliRun {
    int exitCode = -1;
    std::string out, err;
};

class ScopeCliTest : public ::testing::Test {
protected:
    // Gives each case a folder under $HOME, named after the test, that holds the registry files,
    // the lock folder and the captured output.
    void SetUp() override {
        // Each case has its own registry and lock folder: cases run in
        // parallel on the same demo device.
        dir_ = std::string(std::getenv("HOME")) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Wiping first keeps registry files from an earlier run away, so the first command of a
        // case really registers; the info test depends on that.
        std::system(("rm -rf " + quote(dir_)).c_str());
        ::mkdir(dir_.c_str(), 0700);
        ::mkdir((dir_ + "/run").c_str(), 0700);
    }

    // Builds one shell command line: env sets the runtime folder and both registry files inside
    // dir_, then splices `env` in unquoted, so callers must quote its values themselves, as with
    // SCOPE_SIM=quote(json). Every argument is quoted, stdout and stderr go to files in dir_ that
    // each run overwrites, and stdin comes from /dev/null so the tool can never wait for terminal
    // input.
    CliRun scopecli(const std::vector<std::string>& args, const std::string& env = "") {
        std::string command = "env XDG_RUNTIME_DIR=" + quote(dir_ + "/run") +
                              " SCOPE_REGISTRY_USER=" + quote(dir_ + "/user.json") +
                              " SCOPE_REGISTRY_SYSTEM=" + quote(dir_ + "/system.json") + " " + env +
                              " " + quote(SCOPECLI_PATH);
        for (const auto& a : args) command += " " + quote(a);
        command += " >" + quote(dir_ + "/out") + " 2>" + quote(dir_ + "/err") + " </dev/null";
        const int status = std::system(command.c_str());
        CliRun r;
        // A shell that was killed rather than exiting normally reports -1, which no expected exit
        // code matches.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(dir_ + "/out");
        r.err = slurp(dir_ + "/err");
        return r;
    }

    std::string dir_;
};

}  // namespace

// A list line is the index, a tab, the serial, a tab, then a description that contains the serial
// again.
TEST_F(ScopeCliTest, ListShowsTheDemoDevice) {
    const CliRun r = scopecli({"--demo", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("0\torvx2_000001\t.*orvx2_000001.*\n"));
}

// The second run has no --demo flag and uses SCOPE_BRIDGE=sim instead. It sees the registration
// the first run stored in dir_, so it prints nothing on stderr and the same description on stdout.
TEST_F(ScopeCliTest, InfoRegistersScopeCoreOnceAndDescribesTheInstrument) {
    const CliRun first = scopecli({"--demo", "info"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_THAT(first.err, HasSubstr("registered ScopeCore"));
    EXPECT_THAT(first.out, HasSubstr("family:      orvx2\n"));
    EXPECT_THAT(first.out, HasSubstr("firmware:    2.5 (15/03/12)\n"));
    EXPECT_THAT(first.out, HasSubstr("library:     1.2\n"));
    EXPECT_THAT(first.out, HasSubstr("calibration: offsets A "));

    const CliRun second = scopecli({"info"}, "SCOPE_BRIDGE=sim");
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, first.out);
}

// The cases cover reading two reply bytes, the --read=N spelling with a payload, a request that
// gets no reply within 50 ms (exit 1), and a serial that matches no device (exit 1).
TEST_F(ScopeCliTest, ExchangePrintsTheReplyAndFailsWithoutOne) {
    CliRun r = scopecli({"--demo", "exchange", "0x26", "--read", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "01 02\n");
    r = scopecli({"--demo", "exchange", "4", "--read=1", "--data", "00 01"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "aa\n");
    r = scopecli({"--demo", "exchange", "7", "--read", "4", "--timeout", "50"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("request 0x07 failed"));
    r = scopecli({"--demo", "info", "--serial", "ofull"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("no instrument could be opened"));
}

// Each case's arguments go after "--demo exchange 0x26". Stdout shows the two bytes that did
// arrive, whatever the exit code is.
TEST_F(ScopeCliTest, ExchangePrintsAShortReplyAndFailsOnlyWhenAskedForExact) {
    // Request 0x26 answers two bytes.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* err;  // a part of stderr, or "" for none
    } const cases[] = {
        {{"--read", "5", "--timeout", "100"},
         0,
         "short reply, 2 of 5 reply bytes arrived within 100 ms"},
        {{"--read", "5", "--timeout", "100", "--exact"}, 1, "short reply, 2 of 5"},
        {{"--read", "2", "--exact"}, 0, ""},
        {{"--read=2"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--demo", "exchange", "0x26"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun r = scopecli(args);
        // The printed argument list tells you which case failed.
        const std::string joined = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << joined << r.err;
        EXPECT_EQ(r.out, "01 02\n") << joined;
        // A case with no expected text instead checks that stderr never mentions a reply. Example:
        // --read 5 gets 2 of 5 bytes, which is only a warning with exit 0; adding --exact turns
        // the same shortfall into exit 1.
        if (*c.err) {
            EXPECT_THAT(r.err, HasSubstr(c.err)) << joined;
        } else {
            EXPECT_THAT(r.err, Not(HasSubstr("reply"))) << joined;
        }
    }
}

TEST_F(ScopeCliTest, SignedWordsSendTheirSixteenBitPattern) {
    // Request 8 stores the payload at offset `index` of bank `value` and
    // answers 00, or 01 when the bank does not exist or the payload would
    // run past its 64 KiB: the boundary shows the exact pattern sent.
    struct Case {
        const char* value;
        const char* index;
        const char* reply;
    } const cases[] = {
        {"0", "-2", "00\n"},                                // 0xFFFE + 2 bytes ends at 64 KiB
        {"0", "-1", "01\n"},                                // 0xFFFF + 2 bytes does not fit
        {"0", "0xFFFE", "00\n"},                            // the same patterns unsigned
        {"0", "65535", "01\n"},   {"-32768", "0", "01\n"},  // bank 0x8000
        {"-0x7FFF", "0", "01\n"},                           // bank 0x8001
        {"1", "-32768", "00\n"},                            // offset 0x8000 of bank 1
    };
    // The payload is always two bytes, so a store fits only while offset + 2 <= 0x10000.
    for (const auto& c : cases) {
        const CliRun r = scopecli({"--demo", "exchange", "8", "--value", c.value, "--index",
                                   c.index, "--data", "00 00", "--read", "1"});
        EXPECT_EQ(r.exitCode, 0) << c.value << " " << c.index << ": " << r.err;
        EXPECT_EQ(r.out, c.reply) << c.value << " " << c.index;
    }
}

// A raw buffer-mode acquisition of channel A, 1 V per division, 200 kHz,
// as the workbench sends it on an orvx2: flags, mode byte, pre-trigger
// byte, trigger byte, then slot codes with bytes 6..9 holding the decimation
// pattern, the gain codes and the coupling.
std::vector<std::string> acquisition(bool triggered) {
    // With --read 3460 and --exact, anything short of the full frame counts as failure. The 3000
    // ms timeout leaves the virtual input time to fill the frame.
    return {
        "--demo",
        "exchange",
        "5",
        "--value",
        "20000",
        "--index",
        triggered ? "-32768" : "0",  // the level word of about 0 V
        "--data",
        triggered ? "60 74 68 08 08 08 01 01 28 50 08 08" : "00 74 00 08 08 08 01 01 28 50 08 08",
        "--read",
        "3460",
        "--exact",
        "--timeout",
        "3000"};
}

// Reads "xx xx ... xx\n", taking two hex digits every three characters. Example: "01 02\n" gives
// 0x01 at i=0 and 0x02 at i=3, then stops at i=6. Any other separator returns an empty vector, so
// the size check fails.
std::vector<int> hexBytes(const std::string& line) {
    std::vector<int> bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 3) {
        bytes.push_back(std::stoi(line.substr(i, 2), nullptr, 16));
        if (i + 2 < line.size() && line[i + 2] != ' ' && line[i + 2] != '\n') return {};
    }
    return bytes;
}

// Runs once free-running and once triggered.
TEST_F(ScopeCliTest, ARawAcquisitionReadsItsWholeFrame) {
    for (const bool triggered : {false, true}) {
        const CliRun r = scopecli(acquisition(triggered));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("reply"))) << "a whole frame is no short reply";
        // Each byte prints as two hex digits plus a space or the final newline: 3460 × 3 = 10380
        // characters.
        ASSERT_EQ(r.out.size(), 3460u * 3) << "one line of 3460 hex bytes";
        EXPECT_EQ(r.out.back(), '\n');
        const std::vector<int> frame = hexBytes(r.out);
        ASSERT_EQ(frame.size(), 3460u);
        // The frame's last two bytes are read low byte first.
        if (triggered) {
            // The ring's write position lies inside its 130 bytes.
            EXPECT_LT(frame[3458] | (frame[3459] << 8), 130);
        }
    }
}

// The first device description has no "signals" key. The triggered read then gets no bytes at all,
// and stderr explains why, naming the serial.
TEST_F(ScopeCliTest, ATimedOutAcquisitionOnASilentVirtualInputSaysWhy) {
    const std::string silent = R"({"devices":[{"serial":"orvx2_000001"}]})";
    CliRun r = scopecli(acquisition(true), "SCOPE_SIM=" + quote(silent));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("orvx2_000001 no \"signals\""));
    EXPECT_THAT(r.err, HasSubstr("request 0x05 failed: 0 of 3460 reply bytes"));

    // With signals the note stays away, even when the trigger never fires.
    const std::string dc =
        R"({"devices":[{"serial":"orvx2_000001","signals":{"A":{"type":"dc","offset":-3}}}]})";
    // A constant -3 on channel A gives the device signals, so the "signals" note must not appear
    // even though the request still fails.
    r = scopecli(acquisition(true), "SCOPE_SIM=" + quote(dc));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, Not(HasSubstr("signals")));
    EXPECT_THAT(r.err, HasSubstr("request 0x05 failed"));
}

// Each case is malformed in one way: no command, an unknown command or option, a stray argument,
// an option the command does not take, a missing value, or a number outside its range (request
// 256, value 70000 or -32769, index 65536).
TEST_F(ScopeCliTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "extra"},
        {"list", "--serial", "orvx2"},
        {"info", "--read", "2"},
        {"exchange"},
        {"exchange", "256"},
        {"exchange", "1", "--value", "70000"},
        {"exchange", "1", "--value", "-32769"},
        {"exchange", "1", "--index", "65536"},
        {"exchange", "1", "--index", "-"},
        {"exchange", "1", "--index", "--5"},
        {"info", "--exact"},
        {"exchange", "1", "--data", "abc"},
        {"exchange", "1", "--data", "zz"},
        {"exchange", "1", "--read"},
        {"log"},
        {"log", "export"},
        {"--bogus"},
    };
    for (const auto& args : cases) {
        const CliRun r = scopecli(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.exitCode, 2) << joined;
        // MatchesRegex must match the whole text, so stderr has to be exactly one line that starts
        // with "scopecli: ".
        EXPECT_THAT(r.err, MatchesRegex("scopecli: [^\n]+\n")) << joined;
        EXPECT_EQ(r.out, "") << joined;
    }
}

// The help text mentions every command and option, the -32768 lower bound of signed words, and the
// exit status section.
TEST_F(ScopeCliTest, HelpNamesEveryCommand) {
    const CliRun r = scopecli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word :
         {"list",          "info",    "exchange REQUEST", "log export FILE", "capture logic",
          "firmware FILE", "--rate",  "--channels",       "--depth",         "--trigger",
          "--format",      "--out",   "--demo",           "--serial",        "--guid",
          "--value",       "--index", "--data",           "--read",          "--exact",
          "--timeout",     "-32768",  "Exit status",      "stream",          "--seconds",
          "--range"})
        EXPECT_THAT(r.out, HasSubstr(word));
}

// Taking every second byte from offset 0 keeps the low byte of each 16-bit unit, stored low byte
// first. That is enough to match the ASCII log text.
TEST_F(ScopeCliTest, LogExportWritesTheRunsLog) {
    const std::string file = dir_ + "/scope.log";
    const CliRun r = scopecli({"--demo", "log", "export", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string bytes = slurp(file);
    std::string ascii;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) ascii += bytes[i];
    EXPECT_THAT(ascii, HasSubstr("Evt: ---Exported to " + file));
    EXPECT_THAT(ascii, HasSubstr("Msg: SiDriver::WLB: Succeeded"));

    // Exporting into a folder that does not exist exits with 1.
    const CliRun bad = scopecli({"--demo", "log", "export", dir_ + "/no/such/dir/x.log"});
    EXPECT_EQ(bad.exitCode, 1);
}

// Writes a fresh image with a known version and date using the project's generator script. After
// writing, the tool prints the new version on stdout and the replaced version on stderr. The
// progress line redraws itself with \r from page 0 to page 115 of 115, and only the last redraw
// ends in a newline.
TEST_F(ScopeCliTest, FirmwareWritesAnImageWithAProgressLine) {
    const std::string image = dir_ + "/new.hex";
    const std::string make = "python3 " +
                             quote(std::string(std::getenv("SCOPE_TEST_SOURCE_DIR")) +
                                   "/tests/scopecore/firmware/make_image.py") +
                             " --family orvx2 --version 2.6 --date 01/12/26 " + quote(image);
    ASSERT_EQ(std::system(make.c_str()), 0);
    const CliRun r = scopecli({"--demo", "firmware", image});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "firmware:    2.6 (01/12/26)\n");
    EXPECT_THAT(r.err, HasSubstr("over firmware 2.5 (15/03/12)"));
    EXPECT_THAT(r.err, HasSubstr("\rwriting firmware:   0 % (page 0 of 115)"));
    EXPECT_THAT(r.err, HasSubstr("\rwriting firmware: 100 % (page 115 of 115)\n"));
}

// The loader rejects this one-record file because of its checksum. The log message is passed on to
// stderr, and no progress line appears, because nothing was written. Leaving out the file argument
// is a usage error (exit 2).
TEST_F(ScopeCliTest, FirmwareRefusesABadFileAndSaysWhy) {
    const std::string image = dir_ + "/bad.hex";
    std::ofstream(image, std::ios::binary) << ":0400000001020304FF\r\n:00000001FF\r\n";
    const CliRun r = scopecli({"--demo", "firmware", image});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("scopecli: log: HexData::LoadHexData: An invalid checksum\n"));
    EXPECT_THAT(r.err, HasSubstr("scopecli: the firmware in " + image + " was not written\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("writing firmware:")));
    EXPECT_EQ(scopecli({"--demo", "firmware"}).exitCode, 2);
}

// At 1k samples per second for 2 s, the engine must deliver 2000 rows. The "max" speed setting
// lets the simulation run without waiting in real time.
TEST_F(ScopeCliTest, StreamRecordsTheSimulatedInputsThroughTheEngine) {
    const std::string sim =
        "SCOPE_SIM=" + quote(R"({"speed": "max", "devices": [{"serial": "orvx2_000001",
            "signals": {"A": 1.5, "B": {"type": "square", "amplitude": 1, "frequency": 10}}}]})");
    const std::string file = dir_ + "/rec.tsv";
    const CliRun r = scopecli({"--demo", "stream", "--rate", "1k", "--seconds", "2", "--channels",
                               "ab", "--range", "2", "--out", file},
                              sim);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "samples:     2000\n");
    std::istringstream lines(slurp(file));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "time_s\tA_V\tB_V");
    int n = 0, high = 0;
    double t = -1, a = 0, b = 0;
    // Reading stops at the end of the file. Every row's time must be its index divided by 1000.
    while (lines >> t >> a >> b) {
        EXPECT_NEAR(t, n / 1000.0, 1e-9);
        // 2 V full scale: codes of 4.8 mV, up to three dropped.
        EXPECT_NEAR(a, 1.5, 0.02) << n;
        // The square wave is at one of its two levels, or between them on
        // the sample that averages an edge.
        EXPECT_LE(std::abs(b), 1.02) << n;
        // In 2 s a 10 Hz square wave has 20 half periods, so about 1000 samples should be high.
        // The ±30 margin allows for edge samples and where the wave starts.
        high += b > 0.98;
        ++n;
    }
    EXPECT_EQ(n, 2000);
    EXPECT_NEAR(high, 1000, 30) << "half of the time high";
}

// The cases are: --rate, --seconds or --out missing; a zero rate; a rate of 300k; a NaN duration;
// channel C; --depth 8; and a stream option given to info. Each must exit 2 and point the user to
// --help.
TEST_F(ScopeCliTest, StreamRefusesBadOptions) {
    const std::vector<std::vector<std::string>> cases = {
        {"--demo", "stream", "--seconds", "1", "--out", "x"},
        {"--demo", "stream", "--rate", "1000", "--out", "x"},
        {"--demo", "stream", "--rate", "1000", "--seconds", "1"},
        {"--demo", "stream", "--rate", "0", "--seconds", "1", "--out", "x"},
        {"--demo", "stream", "--rate", "300k", "--seconds", "1", "--out", "x"},
        {"--demo", "stream", "--rate", "1000", "--seconds", "nan", "--out", "x"},
        {"--demo", "stream", "--rate", "1000", "--seconds", "1", "--out", "x", "--channels", "C"},
        {"--demo", "stream", "--rate", "1000", "--seconds", "1", "--out", "x", "--depth", "8"},
        {"--demo", "info", "--seconds", "1"},
    };
    for (const auto& args : cases) {
        const CliRun r = scopecli(args);
        EXPECT_EQ(r.exitCode, 2) << args[2] << " " << r.err;
        EXPECT_THAT(r.err, HasSubstr("see scopecli --help"));
    }
}
