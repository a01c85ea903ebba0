// The protocol sources decoded by sigrok-cli's own decoders: the lines are
// sampled into a raw 16-channel file (two bytes per sample, bit k = line k)
// and decoded as binary input. Skipped when sigrok-cli is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/digital/digital.h"

namespace {

using nlohmann::json;

// Tries each PATH entry in order and returns the first executable named sigrok-cli, treating an
// empty entry as the current directory and an unset PATH as /usr/bin:/bin; an empty result means
// none was found.
std::string sigrokCli() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/sigrok-cli";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

class Sigrok : public ::testing::Test {
protected:
    void SetUp() override {
        cli_ = sigrokCli();
        // Skipping in SetUp stops the test body from running, so no test below has to check for
        // the tool itself.
        if (cli_.empty()) GTEST_SKIP() << "sigrok-cli is not installed";
    }

    // Samples the sources for `seconds` at `rate` and returns the decoder's
    // annotation texts ("uart-1: 48" -> "48").
    std::vector<std::string> decode(const json& sources, double rate, double seconds,
                                    const std::string& decoder, const std::string& annotations) {
        // The lines come from the sources alone and are sampled from time 0 every 1/rate seconds,
        // rate*seconds samples truncated: the 9600-baud UART case asks for 2e6 * (5e-3 + 60/9600)
        // = 2e6 * 11.25e-3 = 22500 samples.
        const auto lines = sim::makeDigitalLines({{"sources", sources}});
        const auto words =
            sim::sampleLines(lines, 0, 1 / rate, static_cast<size_t>(rate * seconds));
        // The process id in the name keeps test processes running at the same time from writing
        // the same file.
        const std::string file =
            ::testing::TempDir() + "scopesim_lines_" + std::to_string(getpid()) + ".bin";
        {
            std::ofstream out(file, std::ios::binary);
            for (uint16_t w : words) {
                // Low byte first, so line k lands on bit k of a little-endian two-byte sample, the
                // layout the command below declares with numchannels=16.
                const char b[2] = {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
                out.write(b, 2);
            }
        }
        // The tool and file paths are single-quoted for the shell, the sample rate goes in as a
        // whole number, and stderr is merged into the pipe so an error message comes back as an
        // output line and fails the comparison.
        const std::string command = "'" + cli_ + "' -i '" + file +
                                    "' -I binary:numchannels=16:samplerate=" +
                                    std::to_string(static_cast<long long>(rate)) + " -P " +
                                    decoder + " -A " + annotations + " 2>&1";
        std::vector<std::string> out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p)) {
                std::string s(buf);
                while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
                // Only the text after the first ": " is kept, so "i2c-1: Address write: 50"
                // becomes "Address write: 50"; a line without it, such as an error, is kept whole.
                const auto colon = s.find(": ");
                out.push_back(colon == std::string::npos ? s : s.substr(colon + 2));
            }
            pclose(p);
        }
        // The sample file is removed after each decode, and the result stays empty when popen
        // fails.
        std::remove(file.c_str());
        return out;
    }

    std::string cli_;
};

TEST_F(Sigrok, UartFramesDecode) {
    struct Case {
        double baud;
        int bits;
        const char* parity;
        bool msbFirst;
    };
    // The three cases cover both bit orders, all three parities and seven or eight data bits; each
    // is traced by its baud rate.
    for (const Case& c : {Case{9600, 8, "even", false}, Case{19200, 7, "odd", false},
                          Case{115200, 8, "none", true}}) {
        SCOPED_TRACE(c.baud);
        const json src = {{{"type", "uart"},
                           {"line", "A.0"},
                           {"baud", c.baud},
                           {"data_bits", c.bits},
                           {"parity", c.parity},
                           {"msb_first", c.msbFirst},
                           {"text", "Scope"},
                           {"gap", 3 / c.baud},
                           {"repeat", false}}};
        // The decoder options mirror the source: the baud as an integer, the same data bits and
        // parity, and the bit order named from msb_first.
        const auto got = decode(src, 2e6, 5e-3 + 60 / c.baud,
                                "uart:rx=0:baudrate=" + std::to_string(int(c.baud)) +
                                    ":data_bits=" + std::to_string(c.bits) + ":parity=" + c.parity +
                                    ":bit_order=" + (c.msbFirst ? "msb-first" : "lsb-first"),
                                "uart=rx-data");
        // The ASCII codes of "Scope"; every one is below 0x80, so the seven-bit case carries the
        // same bytes.
        EXPECT_EQ(got, (std::vector<std::string>{"53", "63", "6F", "70", "65"}));
    }
}

TEST_F(Sigrok, SpiModesDecode) {
    // The mode splits into cpol = mode >> 1 and cpha = mode & 1 (mode 2 gives cpol 1, cpha 0);
    // only mode 3 is sent LSB first, so each bit order is decoded at least once.
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        const json src = {
            {{"type", "spi"},
             {"lines", {{"cs", "A.1"}, {"sck", "A.2"}, {"mosi", "A.3"}, {"miso", "A.4"}}},
             {"mode", mode},
             {"lsb_first", mode == 3},
             {"frequency", 250e3},
             {"mosi", {0x9F, 0x01, 0x80}},
             {"miso", {0xEF, 0x40, 0x17}},
             {"start", 20e-6},
             {"repeat", false}}};
        const std::string dec = "spi:clk=2:mosi=3:miso=4:cs=1:cpol=" + std::to_string(mode >> 1) +
                                ":cpha=" + std::to_string(mode & 1) +
                                ":bitorder=" + (mode == 3 ? "lsb-first" : "msb-first");
        // Each annotation class needs its own sigrok-cli run, and each call samples the sources
        // and writes the file anew.
        EXPECT_EQ(decode(src, 4e6, 0.2e-3, dec, "spi=mosi-data"),
                  (std::vector<std::string>{"9F", "01", "80"}));
        EXPECT_EQ(decode(src, 4e6, 0.2e-3, dec, "spi=miso-data"),
                  (std::vector<std::string>{"EF", "40", "17"}));
    }
}

// Three transactions: a one-byte write to 0x50, a repeated-start read of two bytes from it, and a
// write to 0x3C with a NACK and clock stretching set.
TEST_F(Sigrok, I2cTransactionsDecode) {
    const json src = {
        {{"type", "i2c"},
         {"lines", {{"scl", "A.5"}, {"sda", "A.6"}}},
         {"bit_rate", 100e3},
         {"start", 20e-6},
         {"repeat", false},
         {"transactions",
          {{{"address", 0x50}, {"data", {0x10}}},
           {{"address", 0x50}, {"read", true}, {"repeated_start", true}, {"data", {0x53, 0x63}}},
           {{"address", 0x3C}, {"data", {7, 8}}, {"nack", 0}, {"stretch", 30e-6}}}}}};
    const auto got = decode(src, 2e6, 1.5e-3, "i2c:scl=5:sda=6", "i2c=addr-data");
    // The decoder names the direction bit before each address.
    const std::vector<std::string> expected = {
        "Start",         "Write",          "Address write: 50",
        "ACK",           "Data write: 10", "ACK",
        "Start repeat",  "Read",           "Address read: 50",
        "ACK",           "Data read: 53",  "ACK",
        "Data read: 63", "NACK",           "Stop",
        "Start",         "Write",          "Address write: 3C",
        "ACK",           "Data write: 07", "NACK",
        "Stop"};
    // As the list shows, the read's last byte is answered with NACK, and the 0x3C write stops
    // after its first byte's NACK, so 08 never appears.
    EXPECT_EQ(got, expected);
}

TEST_F(Sigrok, OneWireDecodes) {
    const json src = {
        {{"type", "onewire"},
         {"line", "A.7"},
         {"repeat", false},
         {"transactions",
          {{{"rom", "read"}, {"rom_code", {0x28, 0xFF, 0x64, 0x1E, 0x0F, 0x16, 0x03, 0x78}}},
           {{"rom", "skip"}, {"write", {0x44}}}}}}};
    // The link-layer decoder on channel 7 is stacked under the network decoder, and only the
    // network decoder's annotations are printed.
    const auto got =
        decode(src, 1e6, 12e-3, "onewire_link:owr=7,onewire_network", "onewire_network");
    // The ROM code, sent first byte first (0x28 through 0x78), appears as one number with the
    // first byte least significant.
    const std::vector<std::string> expected = {
        "Reset/presence: true", "ROM command: 0x33 'Read ROM'", "ROM: 0x7803160f1e64ff28",
        "Reset/presence: true", "ROM command: 0xcc 'Skip ROM'", "Data: 0x44"};
    EXPECT_EQ(got, expected);
}

}  // namespace
