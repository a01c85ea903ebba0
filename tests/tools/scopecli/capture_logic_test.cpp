// scopecli capture logic against the virtual instrument, with sigrok-cli as
// the reader of both output formats: the raw binary through its "binary"
// input and the VCD through its "vcd" input. Counters on the lines make
// every sample say which sample it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/scopecli/cli_test_util.h"

using ::testing::HasSubstr;

namespace {

using clitest::quote;
using clitest::sigrok_cli;
using clitest::slurp;

// Lines A.0..A.7 count samples at `rate`; B.0..B.7 hold the count's high byte.
std::string counter_sim(double rate) {
    // The rate is printed as a whole number (1e6 gives "1000000"); the second counter's "bit":8 is
    // what puts the count's high byte on B.0..B.7, so the sixteen lines together hold a 16-bit
    // sample index.
    const std::string r = std::to_string(static_cast<long long>(rate));
    return R"({"speed":"max","devices":[{"serial":"orvx2_000001","digital":{"sources":[)"
           R"({"type":"counter","lines":["A.0","A.1","A.2","A.3","A.4","A.5","A.6","A.7"],"rate":)" +
           r +
           R"(},{"type":"counter","lines":["B.0","B.1","B.2","B.3","B.4","B.5","B.6","B.7"],"bit":8,"rate":)" +
           r + "}]}}]}";
}

// What sigrok-cli's CSV output gives back: the names from its channel header and one word per
// sample row.
struct Decoded {
    std::vector<std::string> channels;
    std::vector<unsigned> samples;  // bit k = channel k
};

class CaptureLogic : public ::testing::Test {
protected:
    // Each test gets a folder under HOME named after it, wiped and made again so files of an
    // earlier run cannot satisfy a check; run/ becomes the XDG_RUNTIME_DIR of every scopecli run.
    void SetUp() override {
        dir_ = std::string(std::getenv("HOME")) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::system(("rm -rf " + quote(dir_)).c_str());
        ::mkdir(dir_.c_str(), 0700);
        ::mkdir((dir_ + "/run").c_str(), 0700);
    }

    // Every call overwrites out_ and err_, so checks on them refer to the last run only.
    int scopecli(const std::vector<std::string>& args, const std::string& sim) {
        return clitest::run_scopecli(SCOPECLI_PATH, dir_, args, sim, out_, err_);
    }

    // The sample index stdout names as the trigger's.
    int trigger_at() const {
        std::smatch m;
        const std::regex re("trigger at sample ([0-9]+)");
        // Gives -1 when stdout names no trigger; the binary test asserts a value of at least 0
        // even for its case without --trigger.
        return std::regex_search(out_, m, re) ? std::stoi(m[1]) : -1;
    }

    Decoded sigrok(const std::string& input, const std::string& file) {
        const std::string cli = sigrok_cli();
        // stderr goes into the same pipe, so an error message is read like any other line.
        const std::string command =
            quote(cli) + " -I " + input + " -i " + quote(file) + " -O csv 2>&1";
        Decoded d;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return d;
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            // The header names the channels after a colon, separated by commas with leading
            // spaces, which are stripped.
            if (s.rfind("; Channels", 0) == 0) {
                std::string names = s.substr(s.find(':') + 1);
                std::stringstream ss(names);
                std::string n;
                while (std::getline(ss, n, ','))
                    d.channels.push_back(n.substr(n.find_first_not_of(' ')));
                continue;
            }
            // Blank lines, comment lines and rows starting with 'M' or 'l' are passed over; every
            // other line is taken as one sample.
            if (s.empty() || s[0] == ';' || s[0] == 'M' || s[0] == 'l') continue;
            unsigned v = 0;
            int k = 0;
            // Every character except a comma is one channel in order, and '1' sets its bit: the
            // row 1,0,1,0,0,1,0,0 gives bits 0, 2 and 5, which is 0x25.
            for (const char c : s) {
                if (c == ',') continue;
                if (c == '1') v |= 1u << k;
                ++k;
            }
            d.samples.push_back(v);
        }
        pclose(p);
        return d;
    }

    void SkipWithoutSigrok() {
        if (sigrok_cli().empty()) GTEST_SKIP() << "sigrok-cli is not installed";
    }

    std::string dir_, out_, err_;
};

// Each sample must be the previous one plus one, wrapped by the mask (0x00 follows 0xFF under
// 0xFF); only the first break is reported, so one missing sample does not flood the log.
void expect_counting(const std::vector<unsigned>& s, unsigned mask) {
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i] != ((s[i - 1] + 1) & mask)) {
            ADD_FAILURE() << "sample " << i << " is " << s[i] << " after " << s[i - 1];
            return;
        }
}

}  // namespace

TEST_F(CaptureLogic, BinaryReadBySigrok) {
    SkipWithoutSigrok();
    const struct {
        const char* rate;
        double hz;
        std::vector<std::string> extra;
        std::size_t samples;
        unsigned value;
    } cases[] = {
        {"1000000", 1e6, {"--trigger", "00100101"}, 1544, 0x25},
        {"8M", 8e6, {"--trigger", "1x1x1x1x"}, 128, 0},
        {"2000000", 2e6, {"--trigger", "11110000"}, 1160, 0xF0},
        {"100000", 1e5, {"--depth", "8192", "--trigger", "01111110"}, 8192, 0x7E},
        {"1000", 1e3, {"--depth", "4096"}, 4096, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string file = dir_ + "/cap.bin";
        std::vector<std::string> args = {"--demo", "capture", "logic", "--rate",
                                         c.rate,   "--out",   file};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(scopecli(args, counter_sim(c.hz)), 0) << err_;
        // With eight channels each sample is one byte, so the file size is the sample count.
        EXPECT_EQ(slurp(file).size(), c.samples);
        const Decoded d = sigrok(
            "binary:numchannels=8:samplerate=" + std::to_string(static_cast<long long>(c.hz)),
            file);
        ASSERT_EQ(d.samples.size(), c.samples);
        expect_counting(d.samples, 0xFF);
        const int t = trigger_at();
        ASSERT_GE(t, 0) << out_;
        // For the 8M case the pattern is checked on the first sample rather than at the trigger
        // index; a value of 0 means no trigger value is checked at all.
        if (c.rate == std::string("8M")) {
            EXPECT_EQ(d.samples[0] & 0xAA, 0xAAu);
        } else if (c.value) {
            EXPECT_EQ(d.samples.at(static_cast<std::size_t>(t)), c.value);
        }
    }
}

TEST_F(CaptureLogic, SixteenChannelsAsBinaryAndVcd) {
    SkipWithoutSigrok();
    const std::string bin = dir_ + "/cap.bin", vcd = dir_ + "/cap.vcd";
    ASSERT_EQ(scopecli({"--demo", "capture", "logic", "--rate", "500000", "--channels", "16",
                        "--out", bin},
                       counter_sim(5e5)),
              0)
        << err_;
    Decoded d = sigrok("binary:numchannels=16:samplerate=500000", bin);
    // Sixteen channels take two bytes a sample, and with the B lines holding the high byte the
    // words count through 0xFFFF.
    ASSERT_EQ(d.samples.size(), 772u);
    expect_counting(d.samples, 0xFFFF);

    ASSERT_EQ(scopecli({"--demo", "capture", "logic", "--rate", "1M", "--channels", "16",
                        "--format", "vcd", "--trigger", "00010000", "--out", vcd},
                       counter_sim(1e6)),
              0)
        << err_;
    d = sigrok("vcd", vcd);
    ASSERT_EQ(d.samples.size(), 772u);
    expect_counting(d.samples, 0xFFFF);
    // The triggering pattern 00010000 is expected on the low byte of the VCD's first sample.
    EXPECT_EQ(d.samples[0] & 0xFF, 0x10u);
    ASSERT_EQ(d.channels.size(), 16u);
    // The VCD names its channels after the lines, A.0 first and B.7 last.
    EXPECT_EQ(d.channels[0], "A.0");
    EXPECT_EQ(d.channels[15], "B.7");

    // An 8-channel VCD at a rate whose period is no whole number of
    // nanoseconds: time stamps in ns, which sigrok reads back at 1 GHz and
    // thins out by the period.
    ASSERT_EQ(scopecli({"--demo", "capture", "logic", "--rate", "3000", "--depth", "4096",
                        "--format", "vcd", "--out", vcd},
                       counter_sim(3e3)),
              0)
        << err_;
    // 1 GHz over 3000 Hz is 333333.3 ns a sample, so every 333333th sample is kept, and 4096 of
    // them must still count without a gap.
    d = sigrok("vcd:downsample=333333", vcd);
    EXPECT_EQ(d.channels.size(), 8u);
    ASSERT_EQ(d.samples.size(), 4096u);
    expect_counting(d.samples, 0xFF);
}

TEST_F(CaptureLogic, UsageAndFailures) {
    const std::string file = dir_ + "/x.bin";
    // Each of these must be refused as a usage error, exit status 2 with a message starting
    // "scopecli: ", among them a missing --rate or --out, a four-character trigger, a 'z' in a
    // trigger and an analog capture.
    const std::vector<std::vector<std::string>> usage = {
        {"--demo", "capture", "logic", "--out", file},
        {"--demo", "capture", "logic", "--rate", "1000"},
        {"--demo", "capture", "logic", "--rate", "1234", "--out", file},
        {"--demo", "capture", "logic", "--rate", "fast", "--out", file},
        {"--demo", "capture", "logic", "--rate", "8M", "--channels", "16", "--out", file},
        {"--demo", "capture", "logic", "--rate", "1000", "--channels", "12", "--out", file},
        {"--demo", "capture", "logic", "--rate", "1000", "--depth", "5000", "--out", file},
        {"--demo", "capture", "logic", "--rate", "4M", "--depth", "4096", "--out", file},
        {"--demo", "capture", "logic", "--rate", "1000", "--trigger", "0101", "--out", file},
        {"--demo", "capture", "logic", "--rate", "1000", "--trigger", "0101010z", "--out", file},
        {"--demo", "capture", "logic", "--rate", "1000", "--format", "csv", "--out", file},
        {"--demo", "capture", "analog", "--rate", "1000", "--out", file},
        {"--demo", "info", "--rate", "1000"},
    };
    for (const auto& args : usage) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(scopecli(args, counter_sim(1e3)), 2) << joined << err_;
        EXPECT_THAT(err_, HasSubstr("scopecli: ")) << joined;
    }
    // All lines low: a trigger on a high line never fires.
    const std::string silent = R"({"speed":"max","devices":[{"serial":"orvx2_000001"}]})";
    // The silent device has no digital sources, so with --timeout 300 the capture gives up and
    // exits 1 rather than 2: a failure at run time, not in the arguments.
    EXPECT_EQ(scopecli({"--demo", "capture", "logic", "--rate", "1M", "--trigger", "11111111",
                        "--timeout", "300", "--out", file},
                       silent),
              1);
    EXPECT_THAT(err_, HasSubstr("the trigger did not fire within 300 ms"));
    // A path in a folder that does not exist also exits 1, with "cannot write" on stderr.
    EXPECT_EQ(scopecli({"--demo", "capture", "logic", "--rate", "1M", "--out",
                        dir_ + "/no/such/dir/x.bin"},
                       counter_sim(1e6)),
              1);
    EXPECT_THAT(err_, HasSubstr("cannot write"));
}
