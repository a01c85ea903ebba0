// The search panel "Поиск логической комбинации / фронта": the value typed
// in one of three linked fields, and the search for a bus value or an edge
// on one channel, forward and backward from marker 1 or from the last hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bench::logic {

// edLANFindBIN / edLANFindHEX / edLANFindDEC: the field typed in last is
// the source; convert() rewrites all three from it.
class FindValue {
public:
    enum class Field { Bin, Hex, Dec };
    // Whether a character may be typed into a field.
    static bool accepts(Field f, char c);
    void edit(Field f, std::string text);
    // Converts the source field's text and rewrites all three. A value above
    // 255 (the decimal field accepts it) never matches a byte.
    void convert();
    unsigned value() const { return value_; }
    const std::string& bin() const { return bin_; }
    const std::string& hex() const { return hex_; }
    const std::string& dec() const { return dec_; }

private:
    Field source_ = Field::Bin;
    std::string bin_ = "00000000";
    std::string hex_ = "00";
    std::string dec_ = "0";
    unsigned value_ = 0;
};

enum class FindKind { BusValue, EdgeRising, EdgeFalling, EdgeAny };

// TFindParam: what is searched and where it lies on the chart.
struct TFindParam {
    bool fEdgeBus = true;
    bool fBus = false;  // bus B
    std::size_t dwCount = 0;
    double dTd = 0;    // sample step in chart units
    double dTstr = 0;  // first and last chart time of the trace
    double dTend = 0;
    double dTime(std::size_t index) const { return static_cast<double>(index) * dTd + dTstr; }
};

struct FindRequest {
    FindKind kind = FindKind::BusValue;
    unsigned value = 0;  // bus value
    int bit = 0;         // edge: channel index mod 8
};

// The search state: the last hit (reset by any view change) and the
// group-skipping option.
class LanFinder {
public:
    void reset() { last_hit_.reset(); }
    std::optional<std::size_t> last_hit() const { return last_hit_; }
    // The hit index, or nothing; `marker_time` is marker 1's chart time.
    std::optional<std::size_t> forward(std::span<const uint8_t> data, const TFindParam& p,
                                       const FindRequest& q, double marker_time, bool pass_group);
    std::optional<std::size_t> backward(std::span<const uint8_t> data, const TFindParam& p,
                                        const FindRequest& q, double marker_time, bool pass_group);

private:
    long long start_index(const TFindParam& p, double marker_time, bool forward, bool& skip,
                          bool pass_group) const;
    std::optional<std::size_t> last_hit_;
};

// The messages of a search that finds nothing.
std::string find_no_data_message(bool bus_b);
std::string find_not_found_message(const FindRequest& q, const FindValue& v);

}  // namespace bench::logic
