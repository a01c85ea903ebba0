// The drawn shape of a logic trace: per pixel column of the visible span,
// whether the channel was low, high or both there, from a summary of OR and
// AND per block of samples, so that a capture of 256 M samples is drawn by
// visiting about as many blocks as the screen has columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bench::logic {

class LanLevelSummary {
public:
    static constexpr std::size_t kBlock = 256;
    LanLevelSummary() = default;
    explicit LanLevelSummary(std::span<const uint8_t> bus);
    // OR and AND of samples [first, last) of `bus` (the bus it was built from).
    void levels(std::span<const uint8_t> bus, std::size_t first, std::size_t last,
                uint8_t& any_high, uint8_t& all_high) const;

private:
    std::vector<uint8_t> or_, and_;
};

// Points (x in samples, y = baseline or baseline + height) that draw bit
// `bit` of samples [first, last) in `columns` columns: each column at most a
// low and a high point; with fewer samples than columns, one step per level
// change.
struct LanEnvelope {
    std::vector<double> x;  // sample index
    std::vector<double> y;
};
void lan_trace_envelope(std::span<const uint8_t> bus, const LanLevelSummary& summary, int bit,
                        std::size_t first, std::size_t last, int columns, double baseline,
                        double height, LanEnvelope& out);

}  // namespace bench::logic
