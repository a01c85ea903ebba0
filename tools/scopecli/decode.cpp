/*
 * Decodes a captured logic file as UART or SPI traffic and prints one line for each decoded byte.
 * plan_decode checks the options for the chosen protocol, refuses options that belong to the other
 * one, and fills a DecodePlan. run_decode reads the file as one-byte samples of bus A, or as
 * two-byte samples split into buses A and B when any chosen channel is 8 or above. It wraps each
 * channel as a LogicLine, hands the lines to the shared decoders, and merges the decoded bytes of
 * all lines into one list sorted by time. Each byte is printed as its time, the line name and its
 * hex value.
 */
#include "tools/scopecli/decode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "benchscope/decoders/decoder_common.h"

namespace scopecli {

namespace {

using bench::decoders::LogicLine;

// Up to 2 GiB of samples: far beyond the deepest stream, and within what a
// plain read can hold.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 31;

// Accepts one or two decimal digits up to 15, so "7" and "07" both give 7, while "16", "-1" and ""
// throw. An absent option throws if it is required and otherwise returns -1, which the rest of
// this code reads as no line.
int channel_of(const std::optional<std::string>& text, const char* name, bool required) {
    if (!text) {
        if (required) throw std::invalid_argument(std::string(name) + " is required");
        return -1;
    }
    const std::string& t = *text;
    if (t.empty() || t.size() > 2 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::atoi(t.c_str()) > 15)
        throw std::invalid_argument(std::string(name) + ": expected a channel 0..15, got \"" + t +
                                    "\"");
    return std::atoi(t.c_str());
}

// Strips one trailing k, K or M and scales the rest; for example "2.5M" gives 2500000. The result
// must lie in 1 .. 1e10 Hz, and the negated comparisons also reject NaN. Trailing junk, an empty
// number such as "M" alone, or a strtod range error throws.
double rate_of(const std::optional<std::string>& text) {
    if (!text) throw std::invalid_argument("--rate is required");
    std::string t = *text;
    double mult = 1;
    if (!t.empty() && (t.back() == 'k' || t.back() == 'K')) mult = 1e3;
    if (!t.empty() && t.back() == 'M') mult = 1e6;
    if (mult != 1) t.pop_back();
    char* end = nullptr;
    errno = 0;
    const double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    if (t.empty() || errno != 0 || *end != '\0' || !(v * mult >= 1) || !(v * mult <= 1e10))
        throw std::invalid_argument("--rate: expected a sample rate in Hz (1 .. 1e10), got \"" +
                                    *text + "\"");
    return v * mult;
}

// Returns the position of the text in values, or fallback when the option is absent; for example
// --parity odd gives 2. Unknown text throws with the accepted values joined by |.
int choice_of(const std::optional<std::string>& text, const char* name,
              std::initializer_list<const char*> values, int fallback) {
    if (!text) return fallback;
    int i = 0;
    std::string list;
    for (const char* v : values) {
        if (*text == v) return i;
        list += (i ? "|" : "") + std::string(v);
        ++i;
    }
    throw std::invalid_argument(std::string(name) + ": expected " + list + ", got \"" + *text +
                                "\"");
}

// The file's samples split into the two buses.
struct Buses {
    std::vector<uint8_t> a, b;
};

// Reads the whole file into memory once its size is within kMaxFileBytes. Width 1 keeps the bytes
// as bus A; width 2 puts the even bytes on bus A and the odd bytes on bus B, so bytes 11 22 33 44
// give A = 11 33 and B = 22 44.
Buses read_capture(const std::string& file, int width) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(file + ": " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    if (size < 0) throw std::runtime_error(file + ": cannot be read");
    if (static_cast<std::uintmax_t>(size) > kMaxFileBytes)
        throw std::runtime_error(file + ": larger than 2 GiB");
    std::vector<uint8_t> raw(static_cast<std::size_t>(size));
    // The read is skipped for an empty file, which then yields empty buses.
    if (size > 0 && !in.read(reinterpret_cast<char*>(raw.data()), size))
        throw std::runtime_error(file + ": cannot be read");
    // Only width 2 can fail this check, when the byte count is odd.
    if (raw.size() % static_cast<std::size_t>(width) != 0)
        throw std::runtime_error(file + ": " + std::to_string(raw.size()) +
                                 " bytes is not a whole number of 2-byte samples");
    Buses b;
    if (width == 1) {
        b.a = std::move(raw);
        return b;
    }
    const std::size_t n = raw.size() / 2;
    b.a.resize(n);
    b.b.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        b.a[i] = raw[2 * i];
        b.b[i] = raw[2 * i + 1];
    }
    return b;
}

// Channels 0..7 select a bit of bus A and channels 8..15 the same bit of bus B; for example
// channel 10 is mask 0x04 on bus B. The last argument is the last sample index, or 0 for an empty
// bus.
LogicLine line_of(const Buses& b, int ch, double td) {
    const std::vector<uint8_t>& bus = ch < 8 ? b.a : b.b;
    return LogicLine{bus, static_cast<uint8_t>(1u << (ch % 8)), td,
                     bus.empty() ? 0 : bus.size() - 1};
}

// One decoded byte with its time in seconds. The order field breaks ties between lines at equal
// times: RxD before TxD, and MISO before MOSI.
struct Item {
    double time;
    int order;
    const char* line;
    uint8_t value;
};

}  // namespace

// Any chosen channel of 8 or more needs bus B and therefore two-byte samples. Channels that
// channel_of left absent hold -1 and count as bus A.
int DecodePlan::width() const {
    for (int ch : {rx, tx, clk, mosi, miso, cs})
        if (ch >= 8) return 2;
    return 1;
}

DecodePlan plan_decode(const std::string& kind, const DecodeOptions& o, const std::string& file) {
    DecodePlan p;
    p.file = file;
    if (kind != "uart" && kind != "spi")
        throw std::invalid_argument("decode knows only \"uart\" and \"spi\"");
    p.spi = kind == "spi";
    const auto refuse = [&](bool given, const char* name) {
        if (given)
            throw std::invalid_argument(std::string(name) + " does not apply to decode " + kind);
    };
    // The rate is parsed before the protocol options, so a bad rate is reported first, and the
    // FILE check comes last.
    p.rate = rate_of(o.rate);
    if (!p.spi) {
        refuse(o.clk.has_value(), "--clk");
        refuse(o.mosi.has_value(), "--mosi");
        refuse(o.miso.has_value(), "--miso");
        refuse(o.cs.has_value(), "--cs");
        refuse(o.mode.has_value(), "--mode");
        refuse(o.lsb_first, "--lsb-first");
        p.rx = channel_of(o.rx, "--rx", true);
        p.tx = channel_of(o.tx, "--tx", false);
        if (!o.baud) throw std::invalid_argument("--baud is required");
        const auto b = bench::decoders::parse_uart_baud(*o.baud);
        if (!b.error.empty())
            throw std::invalid_argument("--baud: expected 300 .. 115200, got \"" + *o.baud + "\"");
        p.baud = b.baud;
        // Without options the UART format is 8 data bits (index 3 plus 5), no parity and 1 stop
        // bit.
        p.format.data_bits = 5 + choice_of(o.bits, "--bits", {"5", "6", "7", "8"}, 3);
        p.format.parity = static_cast<bench::decoders::Parity>(
            choice_of(o.parity, "--parity", {"none", "even", "odd"}, 0));
        p.format.stop_bits = 1 + choice_of(o.stop, "--stop", {"1", "2"}, 0);
    } else {
        refuse(o.rx.has_value(), "--rx");
        refuse(o.tx.has_value(), "--tx");
        refuse(o.baud.has_value(), "--baud");
        refuse(o.bits.has_value(), "--bits");
        refuse(o.parity.has_value(), "--parity");
        refuse(o.stop.has_value(), "--stop");
        p.clk = channel_of(o.clk, "--clk", true);
        p.mosi = channel_of(o.mosi, "--mosi", true);
        p.miso = channel_of(o.miso, "--miso", true);
        p.cs = channel_of(o.cs, "--cs", false);
        if (!o.mode) throw std::invalid_argument("--mode is required");
        // Because --mode is required just above, the fallback of 0 passed to choice_of is never
        // used here.
        p.mode = bench::decoders::SpiMode::from_mode(
            choice_of(o.mode, "--mode", {"0", "1", "2", "3"}, 0), o.lsb_first);
    }
    if (file.empty()) throw std::invalid_argument("decode needs a FILE");
    return p;
}

std::string decode_time_text(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9f", seconds);
    std::string s = buf;
    // Nanoseconds at most; trailing zeros beyond microseconds go.
    const std::size_t dot = s.find('.');
    while (s.size() > dot + 7 && s.back() == '0') s.pop_back();
    return s;
}

void run_decode(const DecodePlan& plan, std::ostream& out, std::ostream& err) {
    const Buses buses = read_capture(plan.file, plan.width());
    // The sample period td converts sample indices into seconds for the decoders and for the
    // printed times.
    const double td = 1 / plan.rate;
    std::vector<Item> items;
    if (!plan.spi) {
        const double tbaud = 1.0 / plan.baud;
        std::string errors;
        const std::pair<int, const char*> lines[] = {{plan.rx, "RxD"}, {plan.tx, "TxD"}};
        for (const auto& [ch, name] : lines) {
            if (ch < 0) continue;
            // Each line's baud is checked against the sample rate before decoding. Failures are
            // collected so that both lines' messages appear before the single exception, and a
            // line that passed is decoded but its bytes are never printed.
            const std::string e = bench::decoders::uart_rate_error(name, tbaud, td);
            if (!e.empty()) {
                errors += (errors.empty() ? "" : "\n") + e;
                continue;
            }
            const auto d =
                bench::decoders::uart_decode(line_of(buses, ch, td), 0, tbaud, plan.format);
            // Reaching kMaxDecodedItems is taken as the decoder having stopped early. A warning
            // goes to err, and the bytes decoded so far are still printed.
            if (d.bytes.size() >= bench::decoders::kMaxDecodedItems)
                err << "scopecli: " << name << ": decoding stopped after "
                    << bench::decoders::kMaxDecodedItems << " bytes\n";
            for (std::size_t i = 0; i < d.bytes.size(); ++i)
                items.push_back({static_cast<double>(d.starts[i]) * td, ch == plan.rx ? 0 : 1, name,
                                 d.bytes[i]});
        }
        if (!errors.empty()) {
            err << errors << "\n";
            throw std::runtime_error("the capture cannot be decoded at this baud rate");
        }
    } else {
        // CS is optional, and without --cs the decoder receives std::nullopt for it.
        bench::decoders::SpiLines l{line_of(buses, plan.clk, td), line_of(buses, plan.mosi, td),
                                    line_of(buses, plan.miso, td), std::nullopt};
        if (plan.cs >= 0) l.cs = line_of(buses, plan.cs, td);
        const auto d = bench::decoders::spi_decode(l, 0, plan.mode);
        if (d.mosi.size() >= bench::decoders::kMaxDecodedItems)
            err << "scopecli: decoding stopped after " << bench::decoders::kMaxDecodedItems
                << " bytes\n";
        for (std::size_t i = 0; i < d.mosi.size(); ++i) {
            // Each SPI byte is stamped half a clock period before its first edge, clamped to 0 so
            // that a byte at the start of the capture never gets a negative time. MISO and MOSI
            // share that time.
            const double t =
                std::max(0.0, static_cast<double>(d.first_edges[i]) * td - d.half_period);
            items.push_back({t, 0, "MISO", d.miso[i]});
            items.push_back({t, 1, "MOSI", d.mosi[i]});
        }
    }
    // stable_sort keeps the decoders' own order for items whose time and order are both equal.
    std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
        return std::tie(x.time, x.order) < std::tie(y.time, y.order);
    });
    for (const Item& it : items)
        out << decode_time_text(it.time) << ' ' << it.line << ' '
            << bench::decoders::byte_to_hex(it.value) << '\n';
}

}  // namespace scopecli
