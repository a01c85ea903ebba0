#include "benchscope/analog/stream_assembler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "benchscope/instrument/sample_codec.h"

namespace bench::analog {

namespace ins = bench::instrument;

namespace {
constexpr uint32_t kReadMarginMs = 300;
// A read never waits longer than this, whatever the time base claims.
constexpr double kMaxReadWaitMs = 3'600'000;
constexpr uint8_t kCounterLimit = 5;
constexpr uint8_t kBeforeNeeded = 3;
}  // namespace

uint32_t stream_read_timeout_ms(double td, bool both_channels) {
    double wait = std::round(td * 10 * 1000 * kStreamReadBytes);
    if (!std::isfinite(wait) || wait < 0) wait = 0;
    wait = std::min(wait, kMaxReadWaitMs);
    const auto t = static_cast<uint32_t>(wait);
    return both_channels ? 2 * t + 2 * kReadMarginMs : t + kReadMarginMs;
}

StreamAssembler::StreamAssembler(AnalogAcquisitionState& state, bool eight_bit)
    : st_(state), eight_bit_(eight_bit) {
    const ins::AcquisitionCommand& cmd = st_.command;
    use_a_ = st_.channel_a_on;
    use_b_ = st_.channel_b_on;
    if (!use_a_ && !use_b_) throw std::invalid_argument("no channel is switched on");
    both_ = use_a_ && use_b_;
    trigger_on_ = cmd.trigger_on;
    trigger_b_ = (cmd.trigger_source == ins::TriggerSource::ChannelB && use_b_) || !use_a_;
    rising_ = cmd.trigger_rising;
    differential_ = cmd.trigger_differential;
    threshold_ = cmd.trigger_threshold;
    delay_ = (trigger_on_ && !differential_) ? kLevelConfirmationDelay : 0;
    capacity_ = st_.capacity;
    ring_len_ = st_.pretrigger + delay_;
    k_ = std::max<uint16_t>(st_.avg_factor, 1);

    // One sample past the capacity is stored before the frame is declared full.
    if (capacity_ < 1 || static_cast<std::size_t>(capacity_) + 1 > kMaxChannelSamples)
        throw std::invalid_argument("stream frame capacity out of range");
    if (trigger_on_ && (st_.pretrigger < 0 || ring_len_ < 1 || ring_len_ > capacity_))
        throw std::invalid_argument("pre-trigger does not fit the stream frame");

    st_.pretrigger += delay_;
    st_.data_ready = false;
    st_.count_a = st_.count_b = 0;
    st_.trigger_a = st_.trigger_b = 0;
    if (trigger_on_) scratch_.resize(static_cast<std::size_t>(ring_len_));
}

uint32_t StreamAssembler::read_timeout_ms() const {
    return stream_read_timeout_ms(st_.command.td, both_);
}

std::size_t StreamAssembler::feed(const uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    if (data == nullptr) return 0;
    while (used < size && !done_) {
        if (pending_len_ == 0 && size - used >= ins::kGroupBytes) {
            process_group(data + used);
            used += ins::kGroupBytes;
            continue;
        }
        pending_[pending_len_++] = data[used++];
        if (pending_len_ == ins::kGroupBytes) {
            process_group(pending_);
            pending_len_ = 0;
        }
    }
    return used;
}

void StreamAssembler::process_group(const uint8_t* group) {
    // The usual case: nothing averaged, the trigger settled (fired or off)
    // and the frame not ending within this group. The samples go straight to
    // their places, as take_value and store would put them there (0 + v is
    // what the averaging sum holds for one value).
    if (k_ == 1 && (fired_ || !trigger_on_) && !done_) {
        uint16_t codes[ins::kGroupSamples];
        for (std::size_t i = 0; i < ins::kGroupSamples; ++i) {
            codes[i] = ins::group_code(group, i);
            if (eight_bit_) codes[i] = ins::eight_bit_code(codes[i]);
        }
        const auto at = static_cast<std::size_t>(pos_);
        if (!both_ && pos_ + static_cast<int>(ins::kGroupSamples) <= capacity_) {
            const bool b = use_b_ && !use_a_;
            double* out = (b ? st_.samples_b : st_.samples_a).data() + at;
            const double offset = b ? st_.offset_b : st_.offset_a;
            const double scale = b ? st_.scale_b : st_.scale_a;
            for (std::size_t i = 0; i < ins::kGroupSamples; ++i)
                out[i] = 0.0 + ins::code_to_volts(codes[i], offset, scale);
            pos_ += static_cast<int>(ins::kGroupSamples);
            return;
        }
        // Both channels: A, B, A, B (a group always starts with A).
        if (both_ && !next_is_b_ && pos_ + static_cast<int>(ins::kGroupSamples / 2) <= capacity_) {
            for (std::size_t i = 0; i < ins::kGroupSamples / 2; ++i) {
                st_.samples_a[at + i] =
                    0.0 + ins::code_to_volts(codes[2 * i], st_.offset_a, st_.scale_a);
                st_.samples_b[at + i] =
                    0.0 + ins::code_to_volts(codes[2 * i + 1], st_.offset_b, st_.scale_b);
            }
            pos_ += static_cast<int>(ins::kGroupSamples / 2);
            return;
        }
    }
    for (std::size_t i = 0; i < ins::kGroupSamples; ++i) {
        uint16_t code = ins::group_code(group, i);
        if (eight_bit_) code = ins::eight_bit_code(code);
        bool on_b = use_b_ && !use_a_;
        if (both_) {
            on_b = next_is_b_;
            next_is_b_ = !next_is_b_;
        }
        const double v = on_b ? ins::code_to_volts(code, st_.offset_b, st_.scale_b)
                              : ins::code_to_volts(code, st_.offset_a, st_.scale_a);
        take_value(v, on_b);
    }
}

void StreamAssembler::take_value(double v, bool channel_b) {
    if (done_) return;
    if (channel_b)
        sum_b_ += v;
    else
        sum_a_ += v;
    // With both channels one A and one B value make one step; A comes first.
    if (both_ && !channel_b) return;
    if (++steps_ < k_) return;
    // No division when nothing is averaged (the usual case): x / 1 == x.
    const double a = k_ == 1 ? sum_a_ : sum_a_ / k_;
    const double b = k_ == 1 ? sum_b_ : sum_b_ / k_;
    sum_a_ = sum_b_ = 0;
    steps_ = 0;
    store(a, b);
}

void StreamAssembler::store(double a, double b) {
    const auto at = static_cast<std::size_t>(pos_);
    if (use_a_) st_.samples_a[at] = a;
    if (use_b_) st_.samples_b[at] = b;

    if (!trigger_on_ || fired_) {
        if (++pos_ > capacity_) {
            if (fired_) rotate_ring();
            done_ = true;
            st_.data_ready = true;
        }
        return;
    }

    const double x = trigger_b_ ? b : a;
    if (++pos_ >= ring_len_) {
        pos_ = 0;
        ring_full_ = true;
    }
    if (ring_full_ && test_trigger(x)) {
        fired_ = true;
        // pos_ now names the oldest sample of the ring.
        trigger_pos_ = pos_;
        pos_ = ring_len_;
    }
    prev_ = x;
    has_prev_ = true;
}

bool StreamAssembler::test_trigger(double x) {
    if (differential_) {
        if (!has_prev_) return false;
        const double step = x - prev_;
        return rising_ ? step > threshold_ : step < -threshold_;
    }
    const bool beyond = rising_ ? x > threshold_ : x < threshold_;
    if (beyond)
        ++after_;
    else
        ++before_;
    if (before_ >= kCounterLimit) {
        before_ = 1;
        after_ = 0;
        return false;
    }
    if (after_ >= kCounterLimit) {
        if (before_ >= kBeforeNeeded) return true;
        before_ = 1;
        after_ = 0;
    }
    return false;
}

void StreamAssembler::rotate_ring() {
    const auto len = static_cast<std::size_t>(ring_len_);
    const auto start = static_cast<std::size_t>(trigger_pos_);
    for (std::vector<double>* arr : {&st_.samples_a, &st_.samples_b}) {
        if ((arr == &st_.samples_a && !use_a_) || (arr == &st_.samples_b && !use_b_)) continue;
        for (std::size_t j = 0; j < len; ++j) scratch_[j] = (*arr)[(start + j) % len];
        std::copy(scratch_.begin(), scratch_.end(), arr->begin());
    }
}

void StreamAssembler::finish() {
    if (finished_) return;
    finished_ = true;
    // The frame holds the samples below the final write position; the channel
    // that is off holds none (its position never moved).
    const int count = std::max(pos_ - 1, 0);
    st_.count_a = use_a_ ? count : 0;
    st_.count_b = use_b_ ? count : 0;
    st_.pretrigger -= delay_;
    const int index = trigger_on_ ? std::max(st_.pretrigger - 1, 0) : 0;
    st_.trigger_a = use_a_ ? index : 0;
    st_.trigger_b = use_b_ ? index : 0;
    // The instrument streams A, B, A, B with both on.
    set_channel_order(st_, use_a_ && use_b_, false);
}

}  // namespace bench::analog
