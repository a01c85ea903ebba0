#include "benchscope/controls/knob_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "benchscope/controls/standard_scales.h"

namespace bench::controls {
namespace {

constexpr int kVoltsCount = 11;
constexpr int kTimeCount = 12;

KnobModel volts_knob() {
    KnobModel m;
    m.set_codes(volts_div_scale());
    return m;
}

KnobModel time_knob() {
    KnobModel m;
    m.set_codes(osc_time_div_scale());
    return m;
}

TEST(KnobModel, StandardScalesHoldTheInstrumentSteps) {
    KnobModel t = time_knob();
    ASSERT_EQ(t.count(), kTimeCount);
    const double time_steps[] = {1,     0.5,  0.2,  0.1,  50e-3,  20e-3,
                                 10e-3, 5e-3, 2e-3, 1e-3, 0.5e-3, 0.2e-3};
    for (int i = 0; i < kTimeCount; ++i) EXPECT_NEAR(t.positions()[i].value, time_steps[i], 1e-12);

    KnobModel v = volts_knob();
    ASSERT_EQ(v.count(), kVoltsCount);
    const double volt_steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20};
    for (int i = 0; i < kVoltsCount; ++i) EXPECT_NEAR(v.positions()[i].value, volt_steps[i], 1e-12);
}

TEST(KnobModel, FirstStepFineValueIsCappedAtNineTenths) {
    KnobModel t = time_knob();
    // 1.5 s lies on the first position's interval [1 s, 2 × 1 − 0.5 s], but
    // the cursor can move the value by only 0.9 of the first step.
    EXPECT_TRUE(t.set_fine_value(1.5));
    EXPECT_EQ(t.index(), 0);
    EXPECT_NEAR(t.fine_value(), 1.45, 1e-12);
}

TEST(KnobModel, PositionsSpreadFromStartToStop) {
    KnobModel v = volts_knob();
    EXPECT_DOUBLE_EQ(v.position_angle(0), 130.0);
    EXPECT_DOUBLE_EQ(v.position_angle(10), -130.0);
    EXPECT_DOUBLE_EQ(v.position_angle(5), 0.0);
    EXPECT_EQ(v.nearest_position(1.0), 5);
    EXPECT_EQ(v.nearest_position(-200.0), 10);
}

TEST(KnobModel, PointerAngleAndGapClamping) {
    EXPECT_NEAR(pointer_angle(0, -10), 0.0, 1e-12);   // straight up
    EXPECT_NEAR(pointer_angle(-10, 0), 90.0, 1e-12);  // left
    EXPECT_NEAR(pointer_angle(10, 0), -90.0, 1e-12);  // right
    KnobModel v = volts_knob();
    EXPECT_DOUBLE_EQ(v.clamp_angle(40.0), 40.0);
    // Below the centre, slightly left goes to the start, slightly right to the stop.
    EXPECT_DOUBLE_EQ(v.clamp_angle(pointer_angle(-1, 10)), 130.0);
    EXPECT_DOUBLE_EQ(v.clamp_angle(pointer_angle(1, 10)), -130.0);
    EXPECT_DOUBLE_EQ(v.clamp_angle(150.0), 130.0);
    EXPECT_DOUBLE_EQ(v.clamp_angle(-140.0), -130.0);
}

TEST(KnobModel, StepsStopAtTheEnabledLimit) {
    KnobModel v = volts_knob();
    v.set_max_enable(8);
    EXPECT_TRUE(v.step(KnobStep::Last));
    EXPECT_EQ(v.index(), 7);
    EXPECT_FALSE(v.step(KnobStep::Next));
    EXPECT_EQ(v.index(), 7);
    EXPECT_TRUE(v.step(KnobStep::First));
    EXPECT_EQ(v.index(), 0);
    EXPECT_FALSE(v.step(KnobStep::Previous));
    EXPECT_EQ(v.nearest_position(-130.0), 7);
    EXPECT_FALSE(v.enabled(8));
    EXPECT_TRUE(v.enabled(7));

    // Narrowing the limit pulls the selection back; widening keeps it.
    v.set_index(7);
    EXPECT_TRUE(v.set_max_enable(3));
    EXPECT_EQ(v.index(), 2);
    EXPECT_FALSE(v.set_max_enable(-1));
    EXPECT_EQ(v.index(), 2);
    // A limit of 0 still leaves the first position.
    v.set_max_enable(0);
    EXPECT_EQ(v.index(), 0);
    EXPECT_EQ(v.last_enabled(), 0);
}

TEST(KnobModel, FineValueHalfwayOnTheLastTimeStep) {
    KnobModel t = time_knob();
    t.set_index(11);  // 0.2 ms, the previous step is 0.5 ms
    EXPECT_DOUBLE_EQ(t.fine_value(), 0.2e-3);
    for (int i = 0; i < 26; ++i) t.step_fine(KnobStep::Previous);  // 26 × 5° = half of 260°
    EXPECT_NEAR(t.fine_fraction(), 0.5, 1e-12);
    EXPECT_NEAR(t.fine_value(), 0.35e-3, 1e-7);
    EXPECT_EQ(t.caption(true, false), "0,35мс");
    EXPECT_EQ(t.caption(true, true), "0,35");
    EXPECT_EQ(t.caption(false, false), "0,2мс");
}

TEST(KnobModel, FineCursorEnds) {
    KnobModel v = volts_knob();
    v.set_index(5);  // 0.5 V after 0.2 V
    v.step_fine(KnobStep::First);
    EXPECT_DOUBLE_EQ(v.fine_angle(), 130.0);
    EXPECT_NEAR(v.fine_value(), 0.5 - 0.9999 * 0.3, 1e-12);
    EXPECT_FALSE(v.step_fine(KnobStep::Previous));  // already at the start
    v.step_fine(KnobStep::Last);
    EXPECT_DOUBLE_EQ(v.fine_value(), 0.5);

    // On the first position the cursor moves away from the second step, by
    // at most 0.9 of the first step.
    v.set_index(0);
    v.step_fine(KnobStep::First);
    EXPECT_NEAR(v.fine_value(), 0.01 - 0.9 * 0.01, 1e-12);

    // A step change returns the fine cursor to the step's own value.
    v.set_index(4);
    v.step_fine(KnobStep::Previous);
    EXPECT_TRUE(v.step(KnobStep::Next));
    EXPECT_DOUBLE_EQ(v.fine_value(), 0.5);
}

TEST(KnobModel, SetFineValueRoundTrips) {
    struct Case {
        bool time;
        double value;
        int index;
    };
    for (const Case& c : {Case{false, 0.015, 1}, Case{false, 0.3, 5}, Case{false, 7.0, 9},
                          Case{false, 0.5, 5}, Case{false, 0.005, 0}, Case{true, 0.35e-3, 11},
                          Case{true, 0.75, 1}, Case{true, 75e-3, 4}, Case{true, 1.4, 0}}) {
        KnobModel m = c.time ? time_knob() : volts_knob();
        m.set_index(3);
        EXPECT_TRUE(m.set_fine_value(c.value)) << c.value;
        EXPECT_EQ(m.index(), c.index) << c.value;
        EXPECT_NEAR(m.fine_value(), c.value, std::fabs(c.value) * 1e-3) << c.value;
    }
}

TEST(KnobModel, SetFineValueOnAStepSelectsThatStep) {
    KnobModel v = volts_knob();
    EXPECT_TRUE(v.set_fine_value(2.0));
    EXPECT_EQ(v.index(), 7);
    EXPECT_DOUBLE_EQ(v.fine_angle(), v.stop_angle());
    EXPECT_EQ(v.caption(true, false), "2В");
}

TEST(KnobModel, SetFineValueReportsOnlyChanges) {
    KnobModel v = volts_knob();
    ASSERT_TRUE(v.set_fine_value(0.3));
    double angle = v.fine_angle();
    EXPECT_FALSE(v.set_fine_value(0.3));
    for (double outside : {100.0, -1.0, double(NAN), double(INFINITY)}) {
        EXPECT_FALSE(v.set_fine_value(outside)) << outside;
        EXPECT_EQ(v.index(), 5);
        EXPECT_DOUBLE_EQ(v.fine_angle(), angle);
    }
}

TEST(KnobModel, SetFineValueBeyondTheEnabledStepsTakesTheLastOne) {
    KnobModel v = volts_knob();
    v.set_max_enable(8);
    EXPECT_TRUE(v.set_fine_value(7.0));
    EXPECT_EQ(v.index(), 7);
    EXPECT_DOUBLE_EQ(v.fine_value(), 2.0);
}

TEST(KnobModel, EmptyAndSingleScalesAreSafe) {
    KnobModel m;
    m.set_codes({});
    EXPECT_EQ(m.count(), 0);
    EXPECT_FALSE(m.step(KnobStep::Last));
    EXPECT_EQ(m.fine_value(), 0.0);
    EXPECT_FALSE(m.set_fine_value(1.0));
    EXPECT_EQ(m.caption(true, false), "");
    EXPECT_EQ(m.selected(), nullptr);

    m.set_codes({"#v=3 #d=В"});
    m.step_fine(KnobStep::First);
    EXPECT_EQ(m.fine_value(), 3.0);
    EXPECT_TRUE(m.set_fine_value(3.0));  // the cursor returns to the step
    EXPECT_FALSE(m.set_fine_value(3.0));
    EXPECT_FALSE(m.set_fine_value(2.0));

    // Shrinking the scale keeps the selection inside it.
    KnobModel v = volts_knob();
    v.set_index(10);
    v.set_codes({"#v=1", "#v=2"});
    EXPECT_EQ(v.index(), 1);
}

TEST(KnobLabels, KeepsTheEndsThenTheRestInOrderAndAlwaysTheSelected) {
    // Five labels in a row, each 10 wide, 8 apart: every second one fits.
    std::vector<std::optional<LabelBox>> row;
    for (int i = 0; i < 5; ++i) row.push_back(LabelBox{8.0 * i, 0, 10, 5});
    const LabelBox area{0, 0, 100, 100};
    struct Case {
        int selected;
        std::vector<bool> shown;
    };
    const Case cases[] = {
        {-1, {true, false, true, false, true}},
        {0, {true, false, true, false, true}},
        {2, {true, false, true, false, true}},
        // The selected label pushes its neighbours out; the rest stay put.
        {1, {false, true, false, false, true}},
        {3, {true, false, false, true, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readable_labels(row, c.selected, area, 0), c.shown) << c.selected;

    // A label without text, and one cut off by the widget, are not drawn
    // unless selected.
    std::vector<std::optional<LabelBox>> edge = {LabelBox{-5, 0, 10, 5}, std::nullopt,
                                                 LabelBox{40, 0, 10, 5}};
    EXPECT_EQ(readable_labels(edge, 2, area, 1), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(readable_labels(edge, 0, area, 1), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(readable_labels({}, 0, area, 1), std::vector<bool>{});
}

}  // namespace
}  // namespace bench::controls
