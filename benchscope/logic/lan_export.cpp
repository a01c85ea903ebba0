/*
 * Captures are written out for other tools, either as raw bytes or as a VCD file. The binary form
 * interleaves bus A and bus B per sample when B exists, and cuts both buses to their common
 * length. The VCD writer picks a time unit from the sample period with lan_vcd_timescale, declares
 * one single-bit wire per channel, and then writes only the samples where the bus value changes.
 */
#include "benchscope/logic/lan_export.h"

#include <algorithm>
#include <cmath>

namespace bench::logic {

LanChannelNames default_lan_channel_names() {
    LanChannelNames n;
    for (int i = 0; i < 16; ++i)
        n[static_cast<std::size_t>(i)] = std::string(i < 8 ? "A." : "B.") + std::to_string(i % 8);
    return n;
}

void write_lan_binary(std::ostream& out, const LanCapture& c) {
    const bool both = !c.b.empty();
    // With bus B present, only the length both buses share is written, so every record holds one A
    // byte and then one B byte.
    const std::size_t n = both ? std::min(c.a.size(), c.b.size()) : c.a.size();
    std::string buf;
    buf.reserve(both ? 2 * n : n);
    for (std::size_t i = 0; i < n; ++i) {
        buf.push_back(static_cast<char>(c.a[i]));
        if (both) buf.push_back(static_cast<char>(c.b[i]));
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

std::pair<double, std::string> lan_vcd_timescale(double td) {
    static const struct {
        double s;
        const char* text;
    } units[] = {{1, "1 s"},         {100e-3, "100 ms"}, {10e-3, "10 ms"}, {1e-3, "1 ms"},
                 {100e-6, "100 us"}, {10e-6, "10 us"},   {1e-6, "1 us"},   {100e-9, "100 ns"},
                 {10e-9, "10 ns"},   {1e-9, "1 ns"}};
    for (const auto& u : units) {
        const double k = td / u.s;
        // Units are tried from the largest down, and the first that td is a whole multiple of (at
        // least 1, within 1e-6) wins. So td=2e-6 gives "1 us" and td=2.5e-6 gives "100 ns".
        if (k >= 1 && std::abs(k - std::round(k)) < 1e-6) return {u.s, u.text};
    }
    // Without a whole multiple, as for td=0.5e-9, 1 ns is used and the timestamps are rounded.
    return {1e-9, "1 ns"};
}

void write_lan_vcd(std::ostream& out, const LanCapture& c, const LanChannelNames& names) {
    const bool both = !c.b.empty();
    const int channels = both ? 16 : 8;
    const std::size_t n = both ? std::min(c.a.size(), c.b.size()) : c.a.size();
    // A non-positive period is taken as 1 µs for both the unit and the stamps' scale.
    const auto [unit, unit_text] = lan_vcd_timescale(c.td > 0 ? c.td : 1e-6);
    // Identifiers: printable characters from '!' on.
    const auto id = [](int ch) { return std::string(1, static_cast<char>('!' + ch)); };
    out << "$comment ScopeSuite logic analyser capture; pretrigger " << c.pretrigger
        << " samples $end\n";
    out << "$timescale " << unit_text << " $end\n";
    out << "$scope module logic $end\n";
    for (int ch = 0; ch < channels; ++ch) {
        std::string name = names[static_cast<std::size_t>(ch)];
        for (auto& x : name)
            if (static_cast<unsigned char>(x) <= ' ' || x == '$') x = '_';
        if (name.empty()) name = default_lan_channel_names()[static_cast<std::size_t>(ch)];
        out << "$var wire 1 " << id(ch) << ' ' << name << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";
    const auto sample = [&](std::size_t i) -> unsigned {
        return c.a[i] | (both ? static_cast<unsigned>(c.b[i]) << 8 : 0u);
    };
    const auto stamp = [&](std::size_t i) {
        // Timestamps count units from sample 0: i * td / unit, rounded.
        return static_cast<long long>(std::llround(static_cast<double>(i) * c.td / unit));
    };
    unsigned prev = 0;
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = sample(i);
        // Only samples whose value differs from the previous one are written. Sample 0 is always
        // written and lists every channel.
        if (i > 0 && v == prev) continue;
        line = '#' + std::to_string(stamp(i)) + '\n';
        for (int ch = 0; ch < channels; ++ch)
            if (i == 0 || ((v ^ prev) >> ch & 1))
                line += std::string(1, (v >> ch & 1) ? '1' : '0') + id(ch) + '\n';
        out << line;
        prev = v;
    }
    // A closing stamp one sample past the last gives the final value its duration.
    if (n > 0) out << '#' << stamp(n) << '\n';
}

}  // namespace bench::logic
