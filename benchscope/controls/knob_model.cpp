/*
 * Holds a stepped knob's state as plain numbers: positions parsed from scale codes, the selected
 * index, an enabled limit, the scale's start and stop angles, and a fine cursor angle between
 * them. Most setters report whether the selection or the fine angle moved. Each step change puts
 * the fine cursor back on the stop angle, where the fine value equals the step's own value.
 * fine_value and set_fine_value map the cursor's fraction of the arc onto the interval from the
 * previous step's value to the selected one. readable_labels separately picks which label boxes to
 * draw without overlap.
 */
#include "benchscope/controls/knob_model.h"

#include <algorithm>
#include <cmath>

namespace bench::controls {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Angles closer than this are the same cursor position.
constexpr double kAngleEpsilon = 1e-9;

// Angular separation in 0 … 180 degrees, ignoring whole turns: 170 and −130 differ by 300, which
// std::remainder folds to −60, so the result is 60.
double circular_distance(double a, double b) {
    return std::fabs(std::remainder(a - b, 360.0));
}

}  // namespace

double pointer_angle(double dx, double dy) {
    // With no offset there is no direction, and straight up is returned. Otherwise the negated,
    // swapped atan2 arguments make up (dx 0, dy −1) give 0 and left (dx −1, dy 0) give 90,
    // matching the counter-clockwise convention.
    if (dx == 0.0 && dy == 0.0) return 0.0;
    return std::atan2(-dx, -dy) * 180.0 / kPi;
}

void KnobModel::set_codes(std::vector<std::string> codes) {
    codes_ = std::move(codes);
    positions_ = parse_scale_codes(codes_);
    // This must run after positions_ is replaced, because last_enabled depends on count().
    index_ = std::clamp(index_, 0, last_enabled());
    fine_angle_ = stop_;
}

int KnobModel::last_enabled() const {
    int last = count() - 1;
    // Example: six positions with max_enable 3 give min(5, 2) = 2. With max_enable 0 the floor of
    // 0 keeps index 0 selectable, while enabled(0) reports false.
    if (max_enable_ >= 0) last = std::min(last, max_enable_ - 1);
    return std::max(last, 0);
}

bool KnobModel::enabled(int index) const {
    return index >= 0 && index < count() && (max_enable_ < 0 || index < max_enable_);
}

bool KnobModel::set_index(int index) {
    index = std::clamp(index, 0, last_enabled());
    // Returning to the same index still counts as a change when the fine cursor was off the stop
    // angle.
    bool changed = index != index_ || std::fabs(fine_angle_ - stop_) > kAngleEpsilon;
    index_ = index;
    fine_angle_ = stop_;
    return changed;
}

bool KnobModel::set_max_enable(int max_enable) {
    max_enable_ = max_enable < 0 ? -1 : max_enable;
    // When the selection stays valid, the fine cursor is left where it is and false is returned.
    if (index_ <= last_enabled()) return false;
    index_ = last_enabled();
    fine_angle_ = stop_;
    return true;
}

void KnobModel::set_scale_angles(double start, double stop) {
    if (!std::isfinite(start) || !std::isfinite(stop)) return;
    // The fine cursor keeps its fraction of the arc. At 0 between 130 and −130 the fraction is
    // 0.5, so after a change to 150 and −150 it lands on 0 again.
    double fraction = fine_fraction();
    start_ = start;
    stop_ = stop;
    fine_angle_ = stop_ - fraction * (stop_ - start_);
}

double KnobModel::position_angle(int index) const {
    if (count() <= 1) return start_;
    // Positions are spread evenly: six between 130 and −130 step by −52, so index 2 sits at 26. A
    // single position sits at the start angle.
    return start_ + (stop_ - start_) * index / (count() - 1);
}

double KnobModel::clamp_angle(double angle) const {
    if (!std::isfinite(angle)) return stop_;
    double lo = std::min(start_, stop_);
    double hi = std::max(start_, stop_);
    // A pointer angle from atan2 lies in −180 … 180, while the scale may reach beyond that range.
    // Trying one turn either way finds the form of the angle that lies inside [lo, hi].
    for (double a : {angle, angle - 360.0, angle + 360.0}) {
        if (a >= lo && a <= hi) return a;
    }
    // In the gap, the end nearer by circular distance wins: with ends −130 and 130, an angle of
    // 170 is 60 from −130 and 40 from 130, so it becomes 130.
    return circular_distance(angle, lo) < circular_distance(angle, hi) ? lo : hi;
}

int KnobModel::nearest_position(double angle) const {
    int best = 0;
    double best_distance = INFINITY;
    // Only enabled positions compete, and the strict < lets the lower index win a tie.
    for (int i = 0; i <= last_enabled(); ++i) {
        double d = std::fabs(position_angle(i) - angle);
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

bool KnobModel::step(KnobStep step) {
    int target = index_;
    switch (step) {
        case KnobStep::Previous:
            target = index_ - 1;
            break;
        case KnobStep::Next:
            target = index_ + 1;
            break;
        case KnobStep::First:
            target = 0;
            break;
        case KnobStep::Last:
            // Last aims at the final position, and set_index then pulls it back to last_enabled,
            // just as Previous from 0 is clamped to 0.
            target = count() - 1;
            break;
    }
    return set_index(target);
}

bool KnobModel::set_fine_angle(double angle) {
    if (!std::isfinite(angle)) return false;
    // This is plain clamping with no wrap, so the fine cursor stays within the scale's own arc.
    angle = std::clamp(angle, std::min(start_, stop_), std::max(start_, stop_));
    bool changed = std::fabs(angle - fine_angle_) > kAngleEpsilon;
    fine_angle_ = angle;
    return changed;
}

bool KnobModel::step_fine(KnobStep step) {
    // Next always moves toward the stop angle, that is toward the step's own value, whichever way
    // the scale runs.
    double towards_stop = stop_ >= start_ ? kFineStepDegrees : -kFineStepDegrees;
    switch (step) {
        case KnobStep::Previous:
            return set_fine_angle(fine_angle_ - towards_stop);
        case KnobStep::Next:
            return set_fine_angle(fine_angle_ + towards_stop);
        case KnobStep::First:
            return set_fine_angle(start_);
        case KnobStep::Last:
            return set_fine_angle(stop_);
    }
    return false;
}

double KnobModel::fine_fraction() const {
    // A zero-length arc counts as the cursor sitting on the step.
    if (stop_ == start_) return 0.0;
    return std::clamp((stop_ - fine_angle_) / (stop_ - start_), 0.0, 1.0);
}

double KnobModel::step_value() const {
    return count() == 0 ? 0.0 : value_at(index_);
}

double KnobModel::step_difference(int i) const {
    if (count() < 2) return 0.0;
    return i >= 1 ? value_at(i) - value_at(i - 1) : value_at(1) - value_at(0);
}

double KnobModel::fine_value() const {
    if (count() == 0) return 0.0;
    double a = fine_fraction();
    // Example with values 1, 2, 5 and index 2: a = 0.5 gives 5 − 0.9999 × 0.5 × 3 = 3.50015. At
    // the start angle, a = 1 gives 2.0003, just above the previous step, so that value is never
    // reached exactly.
    if (index_ >= 1) return value_at(index_) - 0.9999 * a * step_difference(index_);
    // The first position has no previous step: the cursor moves away from the
    // second position's value, by at most 0.9 of the first step.
    return value_at(0) - std::min(a, 0.9) * step_difference(0);
}

bool KnobModel::set_fine_value(double value) {
    if (!std::isfinite(value) || count() == 0) return false;
    int found = -1;
    for (int i = 0; i < count() && found < 0; ++i) {
        double a = value_at(i);
        // Each position's interval runs from the previous value to its own; position 0 gets an
        // interval of the same width mirrored below it. With values 1, 2, 5 the intervals are [0,
        // 1], [1, 2] and [2, 5]. The first match wins, so a shared endpoint such as 1 belongs to
        // the lower position.
        double b = i >= 1 ? value_at(i - 1) : (count() >= 2 ? 2 * value_at(0) - value_at(1) : a);
        if (value >= std::min(a, b) && value <= std::max(a, b)) found = i;
    }
    if (found < 0) return false;

    int index = found;
    double angle = stop_;
    if (index > last_enabled()) {
        // Beyond the enabled positions: the last enabled step itself.
        index = last_enabled();
    } else {
        double d = step_difference(index);
        if (d != 0.0) {
            // t is 1 at the step's own value and 0 at the previous one. For 3.5 in [2, 5], t = 1 −
            // 1.5 / 3 = 0.5, which puts the cursor midway between start and stop.
            double t = 1.0 - (value_at(index) - value) / d;
            angle = start_ + (stop_ - start_) * std::clamp(t, 0.0, 1.0);
        }
    }
    bool changed = index != index_ || std::fabs(angle - fine_angle_) > kAngleEpsilon;
    index_ = index;
    fine_angle_ = angle;
    return changed;
}

const ScalePosition* KnobModel::selected() const {
    return count() == 0 ? nullptr : &positions_[static_cast<size_t>(index_)];
}

std::string KnobModel::caption(bool fine, bool hide_unit) const {
    const ScalePosition* pos = selected();
    if (pos == nullptr) return {};
    std::string unit = hide_unit ? std::string() : pos->unit;
    if (!fine || !pos->has_value || std::fabs(fine_angle_ - stop_) <= kAngleEpsilon) {
        return pos->mantissa_text + unit;
    }
    // The decimal separator follows the one in the code's mantissa text; without a dot, a comma is
    // used.
    char separator = pos->mantissa_text.find('.') != std::string::npos ? '.' : ',';
    // Example: an exponent of −3 turns a fine value of 0.0035 into the mantissa 3.5.
    double mantissa = fine_value() / std::pow(10.0, pos->exponent);
    return format_mantissa(mantissa, separator) + unit;
}

namespace {

bool touches(const LabelBox& a, const LabelBox& b, double gap) {
    // The comparisons are strict after widening by gap, so a box ending at 10 and another starting
    // at 11 do not touch with a gap of 1.
    return a.left < b.right() + gap && b.left < a.right() + gap && a.top < b.bottom() + gap &&
           b.top < a.bottom() + gap;
}

// Edges lying exactly on the area's border count as inside.
bool inside(const LabelBox& box, const LabelBox& area) {
    return box.left >= area.left && box.top >= area.top && box.right() <= area.right() &&
           box.bottom() <= area.bottom();
}

}  // namespace

std::vector<bool> readable_labels(const std::vector<std::optional<LabelBox>>& boxes, int selected,
                                  const LabelBox& area, double gap) {
    // The selection is greedy: each candidate is checked against every label already kept, so the
    // visiting order decides which of two clashing labels survives.
    const int n = static_cast<int>(boxes.size());
    std::vector<bool> shown(boxes.size(), false);
    const auto box = [&](int i) -> const LabelBox& { return *boxes[static_cast<size_t>(i)]; };
    const auto fits = [&](int i) {
        // Positions without a box never fit.
        if (!boxes[static_cast<size_t>(i)] || !inside(box(i), area)) return false;
        for (int k = 0; k < n; ++k)
            if (shown[static_cast<size_t>(k)] && touches(box(i), box(k), gap)) return false;
        return true;
    };
    // The ends first, then the rest in order.
    std::vector<int> order;
    // first and last are the lowest and highest positions that have a box. With none, both stay
    // −1, and every index is visited and rejected.
    int first = -1;
    int last = -1;
    for (int i = 0; i < n; ++i) {
        if (!boxes[static_cast<size_t>(i)]) continue;
        if (first < 0) first = i;
        last = i;
    }
    if (first >= 0) order.push_back(first);
    // A single labelled position is added only once.
    if (last > first) order.push_back(last);
    for (int i = 0; i < n; ++i)
        if (i != first && i != last) order.push_back(i);
    for (int i : order)
        if (fits(i)) shown[static_cast<size_t>(i)] = true;
    // The selected label wins over whatever it would touch.
    if (selected >= 0 && selected < n && boxes[static_cast<size_t>(selected)]) {
        for (int k = 0; k < n; ++k)
            if (shown[static_cast<size_t>(k)] && touches(box(selected), box(k), gap))
                shown[static_cast<size_t>(k)] = false;
        // The selected label is shown even when it falls outside the area.
        shown[static_cast<size_t>(selected)] = true;
    }
    return shown;
}

}  // namespace bench::controls
