// scopecli decode against sigrok-cli's own UART and SPI decoders, on the
// virtual instrument's protocol sources: the lines are sampled straight from
// the simulator's sources (and, end to end, captured through scopecli
// capture logic), written as sigrok's "binary" input reads them, and both
// decoders must find the same bytes at the same places. Where the two
// differ by design the test states the difference.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/bench.h"
#include "tests/tools/scopecli/cli_test_util.h"

namespace {

using clitest::quote;
using clitest::sigrok_cli;
using clitest::slurp;

using nlohmann::json;

// One decoded byte: where it starts (seconds) and its value.
struct Byte {
    double t = 0;
    int value = 0;
};

class DecodeOracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (sigrok_cli().empty()) GTEST_SKIP() << "sigrok-cli is not installed: no oracle";
        dir_ = std::string(std::getenv("HOME")) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::system(("rm -rf " + quote(dir_)).c_str());
        ::mkdir(dir_.c_str(), 0700);
        ::mkdir((dir_ + "/run").c_str(), 0700);
    }

    // Samples the virtual instrument's sixteen lines at `fd` for `seconds`
    // from `t0`; one byte per sample, or two (little-endian) with `wide`.
    std::string sample_lines(const json& digital, double fd, double t0, double seconds, bool wide) {
        auto& bench = sim::Bench::instance();
        bench.configure(json{{"speed", "max"},
                             {"devices", {{{"serial", "orvx2_000001"}, {"digital", digital}}}}});
        const std::string file = dir_ + "/lines.bin";
        std::ofstream out(file, std::ios::binary);
        const auto n = static_cast<std::size_t>(seconds * fd);
        std::string buf;
        for (std::size_t j = 0; j < n; ++j) {
            const uint16_t v =
                bench.digitalInputs("orvx2_000001", t0 + static_cast<double>(j) / fd);
            buf += static_cast<char>(v & 0xFF);
            if (wide) buf += static_cast<char>(v >> 8);
        }
        out << buf;
        return file;
    }

    int scopecli(const std::vector<std::string>& args, const std::string& sim = "") {
        return clitest::run_scopecli(SCOPECLI_PATH, dir_, args, sim, out_, err_);
    }

    // scopecli's lines of one line name.
    std::vector<Byte> ours(const std::string& name) const {
        std::vector<Byte> v;
        std::istringstream in(out_);
        std::string t, line, hex;
        while (in >> t >> line >> hex)
            if (line == name) v.push_back({std::stod(t), std::stoi(hex, nullptr, 16)});
        return v;
    }

    // sigrok-cli's data annotations ("ss-es dec-1: XX") with their start.
    std::vector<Byte> sigrok(const std::string& file, int channels, double fd,
                             const std::string& decoder, const std::string& annotation) {
        const std::string command =
            quote(sigrok_cli()) + " -I binary:numchannels=" + std::to_string(channels) +
            ":samplerate=" + std::to_string(static_cast<long long>(fd)) + " -i " + quote(file) +
            " -P " + decoder + " -A " + annotation + " --protocol-decoder-samplenum 2>&1";
        std::vector<Byte> v;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return v;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            unsigned long ss = 0, es = 0;
            char name[64];
            unsigned value = 0;
            if (std::sscanf(buf, "%lu-%lu %63[^:]: %x", &ss, &es, name, &value) == 4)
                v.push_back({static_cast<double>(ss) / fd, static_cast<int>(value)});
            else
                ADD_FAILURE() << "sigrok-cli: " << buf;
        }
        pclose(p);
        return v;
    }

    std::string dir_, out_, err_;
};

std::vector<int> values(const std::vector<Byte>& v) {
    std::vector<int> r;
    for (const Byte& b : v) r.push_back(b.value);
    return r;
}

struct UartCase {
    int baud;
    double fd;
    int bits;
    const char* parity;
    int stop;
    bool tx_on_bus_b;
};

std::string text_of(int n, int bits) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((i * 73 + 0x31) & ((1 << bits) - 1));
    return s;
}

json uart_source(const std::string& line, const UartCase& c, const std::string& bytes,
                 const json& extra = json::object()) {
    json b = json::array();
    for (unsigned char ch : bytes) b.push_back(ch);
    json s = {{"type", "uart"},      {"line", line},       {"baud", c.baud},
              {"data_bits", c.bits}, {"parity", c.parity}, {"stop_bits", c.stop},
              {"bytes", b},          {"start", 0.0005},    {"repeat", false}};
    s.update(extra);
    return s;
}

TEST_F(DecodeOracle, UartMatchesSigrokOverRatesAndFormats) {
    const UartCase cases[] = {
        {1200, 20e3, 8, "none", 1, false}, {2400, 50e3, 7, "even", 1, true},
        {4800, 100e3, 6, "odd", 1, false}, {9600, 200e3, 5, "none", 2, false},
        {14400, 250e3, 8, "odd", 1, true}, {19200, 400e3, 8, "even", 1, false},
        {38400, 1e6, 7, "none", 2, true},  {57600, 1e6, 8, "none", 1, false},
        {76800, 2e6, 6, "even", 1, false}, {115200, 1e6, 5, "odd", 1, false},
        {115200, 2e6, 8, "none", 2, true},
    };
    for (const UartCase& c : cases) {
        const std::string label = std::to_string(c.baud) + " baud " + std::to_string(c.bits) +
                                  c.parity + std::to_string(c.stop) + " at " +
                                  std::to_string(static_cast<long>(c.fd)) + " Hz";
        SCOPED_TRACE(label);
        const int n = 24;
        const std::string tx_line = c.tx_on_bus_b ? "B.5" : "A.6";
        const int tx = c.tx_on_bus_b ? 13 : 6;
        const json digital = {
            {"bus_a_reversed", false},
            {"sources",
             {uart_source("A.1", c, text_of(n, c.bits)),
              uart_source(tx_line, c, text_of(n + 3, c.bits).substr(3), {{"gap", 1.5 / c.baud}})}}};
        const double seconds = 0.0005 + (n + 1) * 14.0 / c.baud;
        const std::string file = sample_lines(digital, c.fd, 0, seconds, c.tx_on_bus_b);
        ASSERT_EQ(scopecli({"decode", "uart", "--rate", std::to_string(static_cast<long>(c.fd)),
                            "--rx", "1", "--tx", std::to_string(tx), "--baud",
                            std::to_string(c.baud), "--bits", std::to_string(c.bits), "--parity",
                            c.parity, "--stop", std::to_string(c.stop), file}),
                  0)
            << err_;
        const int channels = c.tx_on_bus_b ? 16 : 8;
        const std::string opts = ":baudrate=" + std::to_string(c.baud) +
                                 ":data_bits=" + std::to_string(c.bits) + ":parity=" + c.parity;
        const auto rx = sigrok(file, channels, c.fd, "uart:rx=1" + opts, "uart=rx-data");
        const auto txs =
            sigrok(file, channels, c.fd, "uart:tx=" + std::to_string(tx) + opts, "uart=tx-data");
        ASSERT_EQ(rx.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(values(ours("RxD")), values(rx));
        EXPECT_EQ(values(ours("TxD")), values(txs));
        // sigrok's annotation starts with the first data bit, one bit after
        // the start bit ours names; both within two samples.
        const auto check_times = [&](const std::vector<Byte>& a, const std::vector<Byte>& b) {
            for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
                EXPECT_NEAR(a[i].t + 1.0 / c.baud, b[i].t, 2 / c.fd) << "byte " << i;
        };
        check_times(ours("RxD"), rx);
        check_times(ours("TxD"), txs);
    }
}

TEST_F(DecodeOracle, UartErrorsDifferByDesign) {
    const UartCase c{9600, 200e3, 8, "even", 1, false};
    const std::string bytes = "\x11\x22\x5a\x44\x55";
    // Frame 2 gets a low stop bit, frame 3 a wrong parity bit; 12 idle bits
    // follow every frame.
    const json digital = {
        {"bus_a_reversed", false},
        {"sources",
         {uart_source("A.0", c, bytes,
                      {{"gap", 12.0 / c.baud}, {"framing_errors", {2}}, {"parity_errors", {3}}})}}};
    const std::string file = sample_lines(digital, c.fd, 0, 0.0005 + 6 * 24.0 / c.baud, false);
    ASSERT_EQ(scopecli({"decode", "uart", "--rate", "200000", "--rx", "0", "--baud", "9600",
                        "--parity", "even", file}),
              0)
        << err_;
    const auto theirs =
        sigrok(file, 8, c.fd, "uart:rx=0:baudrate=9600:parity=even", "uart=rx-data");
    const auto mine = ours("RxD");
    // sigrok reports every byte, the bad ones flagged in other annotations.
    EXPECT_EQ(values(theirs), (std::vector<int>{0x11, 0x22, 0x5A, 0x44, 0x55}));
    // Ours keeps the byte with the wrong parity (parity is not checked) and
    // drops the frame with the low stop bit. Searching again one bit after
    // its start, it finds that bit (data bit 0 of 5A) low and reads a frame
    // from there: the 5A frame shifted by one bit, 2D, whose parity and stop
    // bits fall on the low stop bit and the idle line.
    ASSERT_EQ(values(mine), (std::vector<int>{0x11, 0x22, 0x2D, 0x44, 0x55}));
    const double frame2 = 0.0005 + 2 * 23.0 / c.baud;
    EXPECT_NEAR(mine[2].t, frame2 + 1.0 / c.baud, 2 / c.fd);
    EXPECT_NEAR(theirs[2].t, frame2 + 1.0 / c.baud, 2 / c.fd);
}

struct SpiCase {
    int mode;
    bool lsb;
    bool mosi_on_bus_b;
};

TEST_F(DecodeOracle, SpiMatchesSigrokInEveryModeAndOrder) {
    const SpiCase cases[] = {{0, false, false}, {1, false, true}, {2, false, false},
                             {3, false, false}, {0, true, false}, {1, true, false},
                             {2, true, true},   {3, true, false}};
    json mosi = json::array(), miso = json::array();
    for (int i = 0; i < 12; ++i) {
        mosi.push_back((i * 97 + 0x9F) & 0xFF);
        miso.push_back((i * 31 + 0x0E) & 0xFF);
    }
    for (const SpiCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.lsb ? " LSB" : " MSB"));
        const std::string mosi_line = c.mosi_on_bus_b ? "B.3" : "A.3";
        const int mosi_ch = c.mosi_on_bus_b ? 11 : 3;
        const json digital = {
            {"bus_a_reversed", false},
            {"sources",
             {{{"type", "spi"},
               {"lines", {{"cs", "A.1"}, {"sck", "A.2"}, {"mosi", mosi_line}, {"miso", "A.4"}}},
               {"mode", c.mode},
               {"lsb_first", c.lsb},
               {"frequency", 250000},
               {"select", "byte"},
               {"byte_gap", 8e-6},
               {"mosi", mosi},
               {"miso", miso},
               {"start", 0.0001},
               {"repeat_gap", 0.0002}}}}};
        const double fd = 2e6;
        const std::string file = sample_lines(digital, fd, 0, 0.0015, c.mosi_on_bus_b);
        ASSERT_EQ(scopecli({"decode", "spi", "--rate", "2M", "--clk", "2", "--mosi",
                            std::to_string(mosi_ch), "--miso", "4", "--cs", "1", "--mode",
                            std::to_string(c.mode), c.lsb ? "--lsb-first" : "--rate=2M", file}),
                  0)
            << err_;
        const std::string opts = "spi:clk=2:mosi=" + std::to_string(mosi_ch) +
                                 ":miso=4:cs=1:cpol=" + std::to_string(c.mode >> 1) +
                                 ":cpha=" + std::to_string(c.mode & 1) +
                                 ":bitorder=" + (c.lsb ? "lsb-first" : "msb-first");
        const int channels = c.mosi_on_bus_b ? 16 : 8;
        const auto their_mosi = sigrok(file, channels, fd, opts, "spi=mosi-data");
        const auto their_miso = sigrok(file, channels, fd, opts, "spi=miso-data");
        ASSERT_GE(their_mosi.size(), 24u);
        EXPECT_EQ(values(ours("MOSI")), values(their_mosi));
        EXPECT_EQ(values(ours("MISO")), values(their_miso));
        // Without chip select the same bytes come from the first edge on:
        // every byte is selected on its own, so none is cut.
        ASSERT_EQ(scopecli({"decode", "spi", "--rate", "2000000", "--clk", "2", "--mosi",
                            std::to_string(mosi_ch), "--miso", "4", "--mode",
                            std::to_string(c.mode), c.lsb ? "--lsb-first" : "--rate=2M", file}),
                  0)
            << err_;
        EXPECT_EQ(values(ours("MOSI")), values(their_mosi));
    }
}

TEST_F(DecodeOracle, CaptureThroughTheInstrumentThenDecode) {
    // The demo traffic, captured by scopecli itself: 65536 samples at 1 MHz.
    const std::string sim = R"({"speed":"max","devices":[{"serial":"orvx2_000001",)"
                            R"("digital":"demo"}]})";
    const std::string file = dir_ + "/capture.bin";
    ASSERT_EQ(
        scopecli({"--demo", "capture", "logic", "--rate", "1M", "--depth", "65536", "--out", file},
                 sim),
        0)
        << err_;
    ASSERT_EQ(scopecli({"decode", "uart", "--rate", "1M", "--rx", "0", "--baud", "9600", "--parity",
                        "even", file}),
              0)
        << err_;
    // The capture may begin inside a frame, where the two decoders start
    // differently (frames follow each other closely, so a wrong start can
    // last until the burst's pause); from the first burst on they agree.
    auto mine = ours("RxD");
    auto theirs = sigrok(file, 8, 1e6, "uart:rx=0:baudrate=9600:parity=even", "uart=rx-data");
    // The capture also ends inside a frame, which sigrok names from its data
    // bits alone: the comparison stops two frames before the end.
    const auto within = [](std::vector<Byte> v, double from, double to) {
        std::vector<Byte> r;
        for (const Byte& b : v)
            if (b.t > from && b.t < to) r.push_back(b);
        return r;
    };
    std::string text;
    for (const Byte& b : mine) text += static_cast<char>(b.value);
    const std::size_t burst = text.find("\r\nHello, bench!\r\n");
    ASSERT_NE(burst, std::string::npos) << text;
    const double from = mine[burst + 2].t - 1e-6, to = 0.065536 - 0.003;
    const double bit = 1.0 / 9600;
    ASSERT_GE(within(mine, from, to).size(), 13u);
    EXPECT_EQ(values(within(mine, from, to)), values(within(theirs, from + bit, to + bit)));

    ASSERT_EQ(scopecli({"decode", "spi", "--rate", "1M", "--clk", "2", "--mosi", "3", "--miso", "4",
                        "--cs", "1", "--mode", "0", file}),
              0)
        << err_;
    const auto mosi = sigrok(file, 8, 1e6, "spi:clk=2:mosi=3:miso=4:cs=1", "spi=mosi-data");
    const auto miso = sigrok(file, 8, 1e6, "spi:clk=2:mosi=3:miso=4:cs=1", "spi=miso-data");
    // Bursts of four bytes every 3 ms; one cut by either end of the capture
    // may be read differently, so the first and the last 4 ms are left out.
    // Both decoders name a byte within one clock of its first edge, so the
    // window's edges are put in the quiet time between bursts (a millisecond
    // before one starts), where a byte cannot fall on either side of them.
    const auto ourMosi = ours("MOSI");
    std::vector<double> starts;
    for (std::size_t i = 0; i < ourMosi.size(); ++i)
        if (i == 0 || ourMosi[i].t - ourMosi[i - 1].t > 0.001) starts.push_back(ourMosi[i].t);
    double spi_from = -1, spi_to = -1;
    for (double t : starts) {
        if (spi_from < 0 && t >= 0.004) spi_from = t - 0.001;
        if (t <= 0.065536 - 0.004) spi_to = t - 0.001;
    }
    ASSERT_GT(spi_from, 0);
    ASSERT_GT(spi_to, spi_from);
    ASSERT_GE(within(mosi, spi_from, spi_to).size(), 40u);
    EXPECT_EQ(values(within(ourMosi, spi_from, spi_to)), values(within(mosi, spi_from, spi_to)));
    EXPECT_EQ(values(within(ours("MISO"), spi_from, spi_to)),
              values(within(miso, spi_from, spi_to)));
}

TEST_F(DecodeOracle, BadInputIsRefused) {
    const std::string file = dir_ + "/odd.bin";
    std::ofstream(file, std::ios::binary) << "abc";
    // A bus B channel needs two bytes a sample: three bytes are no capture.
    EXPECT_EQ(scopecli({"decode", "uart", "--rate", "1M", "--rx", "9", "--baud", "9600", file}), 1);
    EXPECT_NE(err_.find("not a whole number"), std::string::npos) << err_;
    EXPECT_EQ(scopecli({"decode", "uart", "--rate", "1M", "--rx", "0", "--baud", "9600",
                        dir_ + "/missing.bin"}),
              1);
    EXPECT_EQ(scopecli({"decode", "uart", "--rate", "10k", "--rx", "0", "--baud", "9600", file}),
              1);
    EXPECT_NE(err_.find("Увеличите частоту дискретизации до 19200 Гц"), std::string::npos) << err_;
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"decode", "uart", "--rate", "1M", "--rx", "16", "--baud", "9600", file},
             {"decode", "uart", "--rate", "1M", "--baud", "9600", file},
             {"decode", "uart", "--rate", "1M", "--rx", "0", "--baud", "9600", "--bits", "9", file},
             {"decode", "uart", "--rate", "1M", "--rx", "0", "--baud", "96OO", file},
             {"decode", "uart", "--rate", "fast", "--rx", "0", "--baud", "9600", file},
             {"decode", "uart", "--rate", "1M", "--rx", "0", "--baud", "9600", "--mode", "0", file},
             {"decode", "spi", "--rate", "1M", "--clk", "0", "--mosi", "1", "--miso", "2", file},
             {"decode", "spi", "--rate", "1M", "--clk", "0", "--mosi", "1", "--miso", "2", "--mode",
              "4", file},
             {"decode", "i2c", "--rate", "1M", file},
             {"decode", "uart", "--rate", "1M", "--rx", "0", "--baud", "9600"},
             {"info", "--rx", "0"},
         }) {
        EXPECT_EQ(scopecli(bad), 2) << bad[1] << " " << bad.back();
        EXPECT_NE(err_.find("scopecli: "), std::string::npos);
    }
}

}  // namespace
