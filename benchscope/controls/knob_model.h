// The state of a stepped rotary knob with an optional fine cursor: positions
// from scale codes, the selected position, the enabled limit and the fine
// value between steps. No user interface: the knob widgets only translate
// mouse, keys and wheel into these calls and draw the result.
//
// Angles are in degrees, 0 straight up, positive counter-clockwise; the first
// position sits at the start angle and the last at the stop angle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "benchscope/controls/scale_code.h"

namespace bench::controls {

enum class KnobStep { Previous, Next, First, Last };

// A scale label's box on the widget, in pixels.
struct LabelBox {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
};

// Which scale labels a knob draws so that each stays readable: one that
// would touch (within `gap` pixels) a label already kept, or that would be
// cut off by the widget's `area`, is left out. The first and last labels
// are kept first, then the others in scale order, so the pattern does not
// move as the knob turns; the label of the `selected` position is always
// drawn and pushes its neighbours out instead. `boxes` has one entry per
// position, empty for a position without a label.
std::vector<bool> readable_labels(const std::vector<std::optional<LabelBox>>& boxes, int selected,
                                  const LabelBox& area, double gap);

// Angle of a pointer offset (dx right, dy down, in pixels) from the centre.
double pointer_angle(double dx, double dy);

class KnobModel {
public:
    static constexpr double kDefaultStartAngle = 130.0;
    static constexpr double kDefaultStopAngle = -130.0;
    // Fine cursor movement per key press or wheel notch.
    static constexpr double kFineStepDegrees = 5.0;

    KnobModel() = default;

    // Replaces the scale. The selection is kept when still valid, else pulled
    // into range; the fine cursor returns to the step's own value.
    void set_codes(std::vector<std::string> codes);
    const std::vector<std::string>& codes() const { return codes_; }
    const std::vector<ScalePosition>& positions() const { return positions_; }
    int count() const { return static_cast<int>(positions_.size()); }

    int index() const { return index_; }
    // Selects a position, limited to the enabled ones; the fine cursor returns
    // to the step's own value. True when anything changed.
    bool set_index(int index);

    // Positions at or above `max_enable` are disabled; -1 enables all. A
    // selection beyond the new limit is pulled back. True when the selection
    // or fine cursor changed.
    bool set_max_enable(int max_enable);
    int max_enable() const { return max_enable_; }
    // Highest selectable position (0 for an empty scale).
    int last_enabled() const;
    bool enabled(int index) const;

    void set_scale_angles(double start, double stop);
    double start_angle() const { return start_; }
    double stop_angle() const { return stop_; }
    double position_angle(int index) const;
    double selected_angle() const { return position_angle(index_); }
    // Limits an angle to the scale; angles in the gap go to the nearer end.
    double clamp_angle(double angle) const;
    // Enabled position whose angle lies nearest `angle`.
    int nearest_position(double angle) const;

    // Key steps between positions; the fine cursor returns to the step value.
    bool step(KnobStep step);

    // Fine cursor: at the stop angle the value is the step's own value, at the
    // start angle (almost) the previous step's value.
    double fine_angle() const { return fine_angle_; }
    bool set_fine_angle(double angle);
    bool step_fine(KnobStep step);
    // (stop − fine) / (stop − start), 0 … 1.
    double fine_fraction() const;

    // Value of the selected position (0 for an empty scale).
    double step_value() const;
    // The fine value: between the selected step and the previous one.
    double fine_value() const;
    // Selects the position whose interval holds `value` and places the fine
    // cursor on it. False (nothing changed) when the value matches the current
    // state, lies on no interval, or is not finite.
    bool set_fine_value(double value);

    const ScalePosition* selected() const;
    // The caption: mantissa and unit of the step, or of the fine value when
    // `fine` and the cursor is off the step; the unit dropped when `hide_unit`.
    std::string caption(bool fine, bool hide_unit) const;

private:
    double value_at(int i) const { return positions_[static_cast<size_t>(i)].value; }
    // Step difference the fine value is measured against at position i.
    double step_difference(int i) const;

    std::vector<std::string> codes_;
    std::vector<ScalePosition> positions_;
    int index_ = 0;
    int max_enable_ = -1;
    double start_ = kDefaultStartAngle;
    double stop_ = kDefaultStopAngle;
    double fine_angle_ = kDefaultStopAngle;
};

}  // namespace bench::controls
