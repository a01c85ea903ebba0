/*
 * Keeps the three linked value fields of the search panel in step, and scans a byte trace for a
 * bus value or for an edge on one bit. FindValue records which field was typed in last; convert
 * parses that field in its base and rewrites all three fields. LanFinder remembers its last hit,
 * so a repeated search continues one sample past it (forward) or before it (backward). With no
 * hit, the search starts from the sample under marker 1. The message helpers give the texts shown
 * when there is no data or nothing is found.
 */
#include "benchscope/logic/lan_search.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace bench::logic {

bool FindValue::accepts(Field f, char c) {
    switch (f) {
        case Field::Bin:
            return c == '0' || c == '1';
        case Field::Hex:
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        case Field::Dec:
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    return false;
}

void FindValue::edit(Field f, std::string text) {
    source_ = f;
    switch (f) {
        case Field::Bin:
            bin_ = std::move(text);
            break;
        case Field::Hex:
            hex_ = std::move(text);
            break;
        case Field::Dec:
            dec_ = std::move(text);
            break;
    }
}

void FindValue::convert() {
    const std::string& text = source_ == Field::Bin ? bin_ : source_ == Field::Hex ? hex_ : dec_;
    const int base = source_ == Field::Bin ? 2 : source_ == Field::Hex ? 16 : 10;
    // Characters a field does not accept (pasted text) are left out; the
    // value is capped so that a long entry cannot overflow.
    unsigned long long v = 0;
    for (const char c : text) {
        if (!accepts(source_, c)) continue;
        // Hex letters go through uppercase, e.g. 'b' gives 'B' - 'A' + 10 = 11; accepts has
        // already passed over every other character.
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        // The cap is applied after each digit, so v is at most 99999999 * 16 + 15 before clamping
        // and cannot overflow; e.g. decimal "123456789" ends at 99999999.
        v = std::min<unsigned long long>(
            v * static_cast<unsigned>(base) + static_cast<unsigned>(digit), 99999999ull);
    }
    value_ = static_cast<unsigned>(v);
    std::string b;
    // Builds the binary text from the low bit upward by inserting at the front; zero gives an
    // empty string, which the padding turns into "00000000". For example, 5 gives "101" and then
    // "00000101", while a value above 255 keeps more than 8 digits.
    for (unsigned x = value_; x; x >>= 1) b.insert(b.begin(), static_cast<char>('0' + (x & 1)));
    if (b.size() < 8) b.insert(0, 8 - b.size(), '0');
    bin_ = b;
    char buf[16];
    // %02X pads to two digits but prints a larger value in full, e.g. 300 gives "12C".
    std::snprintf(buf, sizeof buf, "%02X", value_);
    hex_ = buf;
    dec_ = std::to_string(value_);
}

long long LanFinder::start_index(const TFindParam& p, double marker_time, bool forward, bool& skip,
                                 bool pass_group) const {
    long long start = 0;
    if (!last_hit_) {
        skip = false;
        // With no previous hit, the start is the sample under marker 1: marker 5.0, dTstr 1.0 and
        // dTd 0.5 give trunc(8) = 8. A non-positive step starts at 0.
        start = p.dTd > 0 ? static_cast<long long>(std::trunc((marker_time - p.dTstr) / p.dTd)) : 0;
    } else {
        // After a hit, skipping is on only with group skipping, so the run of equal values that
        // produced the hit is passed over before a new match counts.
        skip = pass_group;
        start = static_cast<long long>(*last_hit_) + (forward ? 1 : -1);
    }
    // Clamped at 0, since a backward step from hit 0 gives -1.
    return std::max(0LL, start);
}

namespace {
bool edge_hit(FindKind k, uint8_t earlier, uint8_t later, int bit) {
    const bool e = (earlier >> (bit & 7)) & 1, l = (later >> (bit & 7)) & 1;
    switch (k) {
        case FindKind::EdgeRising:
            return !e && l;
        case FindKind::EdgeFalling:
            return e && !l;
        case FindKind::EdgeAny:
            return e != l;
        case FindKind::BusValue:
            return false;
    }
    return false;
}
}  // namespace

std::optional<std::size_t> LanFinder::forward(std::span<const uint8_t> data, const TFindParam& p,
                                              const FindRequest& q, double marker_time,
                                              bool pass_group) {
    const std::size_t n = std::min(p.dwCount, data.size());
    bool skip = false;
    const long long s = start_index(p, marker_time, true, skip, pass_group);
    if (n == 0 || static_cast<std::size_t>(s) >= n) return std::nullopt;
    // prev starts equal to the start sample, so an edge needs a change inside the scanned range.
    uint8_t prev = data[static_cast<std::size_t>(s)];
    for (std::size_t i = static_cast<std::size_t>(s); i < n; ++i) {
        const uint8_t d = data[i];
        if (q.kind == FindKind::BusValue) {
            // While skipping, matching samples are passed over; the first sample that does not
            // match ends the skip.
            if (d != q.value)
                skip = false;
            else if (!skip)
                return last_hit_ = i;
        } else {
            // A forward edge is reported at the sample after the change, the first sample of the
            // new level, which matches what backward reports.
            if (edge_hit(q.kind, prev, d, q.bit)) return last_hit_ = i;
            prev = d;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> LanFinder::backward(std::span<const uint8_t> data, const TFindParam& p,
                                               const FindRequest& q, double marker_time,
                                               bool pass_group) {
    const std::size_t n = std::min(p.dwCount, data.size());
    bool skip = false;
    long long s = start_index(p, marker_time, false, skip, pass_group);
    if (n == 0) return std::nullopt;
    // After a hit at 0 there is nothing before it.
    if (last_hit_ && *last_hit_ == 0) return std::nullopt;
    // A start past the end, such as a marker beyond the trace, is pulled back to the last sample.
    s = std::min<long long>(s, static_cast<long long>(n) - 1);
    uint8_t later = data[static_cast<std::size_t>(s)];
    for (long long i = s; i >= 0; --i) {
        const uint8_t d = data[static_cast<std::size_t>(i)];
        if (q.kind == FindKind::BusValue) {
            if (d != q.value)
                skip = false;
            else if (!skip)
                return last_hit_ = static_cast<std::size_t>(i);
        } else {
            // An edge is reported at the first sample of the new level.
            if (edge_hit(q.kind, d, later, q.bit))
                return last_hit_ = static_cast<std::size_t>(i + 1);
            later = d;
        }
    }
    return std::nullopt;
}

std::string find_no_data_message(bool bus_b) {
    return bus_b ? "Шина B не содержит данных для поиска."
                 : "Шина А не содержит данных для поиска.";
}

std::string find_not_found_message(const FindRequest& q, const FindValue& v) {
    if (q.kind == FindKind::BusValue)
        return "Комбинация: " + v.bin() + " (0x" + v.hex() + ") не найдена.";
    return "Заданный фронт / перепад не найден.";
}

}  // namespace bench::logic
