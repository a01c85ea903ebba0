/*
 * Drives the knob widgets with real Qt events, namely key clicks, wheel and mouse events sent
 * through QApplication::sendEvent, and combo box activations. It then checks the selected
 * position, the fine cursor, the caption and tool tip, and how often the changed signal fires. Two
 * fixtures load the standard volts-per-division and time-per-division scales. The time fixture
 * starts on the last step, so its fine cursor has a previous step to move toward. The label tests
 * shape knobs the way the pages do, turn them, and verify that the drawn labels neither overlap
 * nor leave the widget.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <numbers>

#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/standard_scales.h"

namespace bench::controls {
namespace {

// Converts the std::string codes of the standard scales into the QStringList that SetScaleCode
// takes, keeping their order.
QStringList to_list(const std::vector<std::string>& codes) {
    QStringList out;
    for (const std::string& c : codes) out << QString::fromStdString(c);
    return out;
}

// Builds a vertical wheel event at (45, 35), the default knob centre checked in
// DefaultsAndDrawing. The delta is in eighths of a degree, so 120 is one notch and 60 is half a
// notch.
void wheel(QWidget* w, int delta) {
    QPointF pos(45, 35);
    QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

void mouse(QWidget* w, QEvent::Type type, QPointF pos,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // A move reports no changed button but the left button still held. A release reports the left
    // button as changed and none held, which matches a drag as Qt delivers it.
    Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, modifiers);
    QApplication::sendEvent(w, &e);
}

// A point on the knob in the direction of `angle` (0 up, counter-clockwise).
QPointF at_angle(const TOscKnob& k, double angle, double radius = 10) {
    // Angle 0 puts the point straight above the centre (smaller y), and positive angles swing it
    // left. For example, 90 gives (X − radius, Y), consistent with pointer_angle(-10, 0) being 90.
    double r = angle * std::numbers::pi / 180.0;
    return {k.X() - std::sin(r) * radius, k.Y() - std::cos(r) * radius};
}

class VoltsKnob : public ::testing::Test {
protected:
    // Replaces the six default codes with the eleven volts-per-division steps, 0.01 to 20.
    void SetUp() override { knob.SetScaleCode(to_list(volts_div_scale())); }
    TOscKnob knob;
};

class TimeKnob : public ::testing::Test {
protected:
    void SetUp() override {
        knob.SetScaleCode(to_list(osc_time_div_scale()));
        // Index 11 is 0.2 ms and the previous step is 0.5 ms, so a fine cursor moved halfway reads
        // 0.35 ms in the tests below.
        knob.SetIndexSelectData(11);
    }
    TDoubleKnob knob;
};

TEST_F(VoltsKnob, KeysStepBetweenPositions) {
    struct Case {
        Qt::Key key;
        int index;
    };
    // Each case starts from index 3. PageDown, Left and Down move to 2; PageUp, Right and Up move
    // to 4; Home and End jump to 0 and 10. Each key must raise changed exactly once.
    for (Case c : {Case{Qt::Key_PageDown, 2}, Case{Qt::Key_Left, 2}, Case{Qt::Key_Down, 2},
                   Case{Qt::Key_PageUp, 4}, Case{Qt::Key_Right, 4}, Case{Qt::Key_Up, 4},
                   Case{Qt::Key_Home, 0}, Case{Qt::Key_End, 10}}) {
        knob.SetIndexSelectData(3);
        QSignalSpy spy(&knob, &TOscKnob::changed);
        QTest::keyClick(&knob, c.key);
        EXPECT_EQ(knob.IndexSelectData(), c.index) << c.key;
        EXPECT_EQ(spy.count(), 1) << c.key;
    }
    // The stepped knob has no fine cursor: Alt steps like the plain key.
    knob.SetIndexSelectData(3);
    // This knob has no fine cursor, so Alt+PageDown still moves from 3 to 2.
    QTest::keyClick(&knob, Qt::Key_PageDown, Qt::AltModifier);
    EXPECT_EQ(knob.IndexSelectData(), 2);
}

TEST_F(VoltsKnob, EndStopsBeforeTheDisabledPositions) {
    // With positions from 8 up disabled, End stops at 7, whose value is 2.
    knob.SetIndexMaxEnable(8);  // an instrument other than orvx2: at most 2 V
    QSignalSpy spy(&knob, &TOscKnob::changed);
    QTest::keyClick(&knob, Qt::Key_End);
    EXPECT_EQ(knob.IndexSelectData(), 7);
    EXPECT_DOUBLE_EQ(knob.GetCurValueReal(), 2.0);
    EXPECT_EQ(spy.count(), 1);
    // Right and a wheel notch at the last enabled position change nothing, so the count stays at
    // 1: changed fires only on a real change.
    QTest::keyClick(&knob, Qt::Key_Right);
    wheel(&knob, 120);
    EXPECT_EQ(knob.IndexSelectData(), 7);
    EXPECT_EQ(spy.count(), 1);  // nothing changed, nothing raised

    // Program settings stay silent and are limited too.
    knob.SetIndexSelectData(10);
    EXPECT_EQ(knob.IndexSelectData(), 7);
    knob.SetIndexMaxEnable(5);
    EXPECT_EQ(knob.IndexSelectData(), 4);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(VoltsKnob, WheelNotchIsOnePosition) {
    knob.SetIndexSelectData(3);
    QSignalSpy spy(&knob, &TOscKnob::changed);
    wheel(&knob, 120);
    EXPECT_EQ(knob.IndexSelectData(), 4);
    // −240 is two notches down, so the index goes from 4 to 2. The half notch that follows changes
    // nothing until a second half completes the step, giving three signals in all.
    wheel(&knob, -240);
    EXPECT_EQ(knob.IndexSelectData(), 2);
    // Parts of a notch from a fine wheel add up.
    wheel(&knob, 60);
    EXPECT_EQ(knob.IndexSelectData(), 2);
    wheel(&knob, 60);
    EXPECT_EQ(knob.IndexSelectData(), 3);
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(VoltsKnob, MouseDragSnapsToTheNearestEnabledPosition) {
    const KnobModel& m = knob.Model();
    QSignalSpy spy(&knob, &TOscKnob::changed);
    // The press alone selects position 2, since it is only 4° off. The move selects 6, while the
    // drawn angle follows the pointer exactly until release snaps it onto position 6.
    mouse(&knob, QEvent::MouseButtonPress, at_angle(knob, m.position_angle(2) - 4));
    EXPECT_EQ(knob.IndexSelectData(), 2);
    mouse(&knob, QEvent::MouseMove, at_angle(knob, m.position_angle(6) + 5));
    EXPECT_EQ(knob.IndexSelectData(), 6);
    // While turning, the cursor follows the pointer.
    EXPECT_NEAR(knob.Angle(), m.position_angle(6) + 5, 1e-6);
    mouse(&knob, QEvent::MouseButtonRelease, at_angle(knob, m.position_angle(6) + 5));
    EXPECT_DOUBLE_EQ(knob.Angle(), m.position_angle(6));
    EXPECT_EQ(spy.count(), 2);

    knob.SetIndexMaxEnable(8);
    // With the limit at 8, a press on position 10 lands on the last enabled position, 7.
    mouse(&knob, QEvent::MouseButtonPress, at_angle(knob, m.position_angle(10)));
    EXPECT_EQ(knob.IndexSelectData(), 7);
    // Straight below the centre, a little to the left: the start of the scale.
    mouse(&knob, QEvent::MouseMove, QPointF(knob.X() - 1, knob.Y() + 10));
    EXPECT_EQ(knob.IndexSelectData(), 0);
    mouse(&knob, QEvent::MouseButtonRelease, QPointF(knob.X() - 1, knob.Y() + 10));

    // A press outside the knob does nothing.
    spy.clear();
    mouse(&knob, QEvent::MouseButtonPress, QPointF(88, 2));
    mouse(&knob, QEvent::MouseButtonRelease, QPointF(88, 2));
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(VoltsKnob, CaptionHintAndUnit) {
    // Each code gives the value (#v, with a decimal comma), the unit (#d) and the hint (#h), plus
    // an optional exponent (#e) that GetCurExp reports. With two positions, the second sits at the
    // stop angle, −130.
    knob.SetScaleCode({"#v=1 #d=В #h=Один вольт", "#v=0,2 #e=-3 #d=мс #h=Две десятых"});
    EXPECT_EQ(knob.CaptionText(), QString("1В"));
    EXPECT_EQ(knob.CaptionLabel()->text(), knob.CaptionText());
    EXPECT_EQ(knob.toolTip(), QString("Один вольт"));
    knob.SetIndexSelectData(1);
    EXPECT_EQ(knob.toolTip(), QString("Две десятых"));
    EXPECT_EQ(knob.GetCurDimension(), QString("мс"));
    EXPECT_EQ(knob.GetCurHint(), QString("Две десятых"));
    EXPECT_EQ(knob.GetCurExp(), -3);
    EXPECT_DOUBLE_EQ(knob.GetCurAngle(), -130.0);
    // Hiding the unit leaves only the number on the caption label.
    knob.SetCaptionDimHide(true);
    EXPECT_EQ(knob.CaptionLabel()->text(), QString("0,2"));
    // With automatic hints off, a tool tip set by hand survives a change of position.
    knob.SetHintAvtoSet(false);
    knob.setToolTip("свой");
    knob.SetIndexSelectData(0);
    EXPECT_EQ(knob.toolTip(), QString("свой"));
}

TEST_F(VoltsKnob, ComboBoxFollowsAndTurnsTheKnob) {
    QComboBox combo;
    knob.SetIndexSelectData(2);
    // Attaching fills the combo with one item per position, captioned like the knob, and keeps its
    // current index in step with the knob. Activating an item turns the knob and raises changed
    // once.
    knob.SetComboBoxSelect(&combo);
    ASSERT_EQ(combo.count(), 11);
    EXPECT_EQ(combo.itemText(0), QString("10мВ"));
    EXPECT_EQ(combo.itemText(3), QString("0,1В"));
    EXPECT_EQ(combo.currentIndex(), 2);

    QTest::keyClick(&knob, Qt::Key_End);
    EXPECT_EQ(combo.currentIndex(), 10);

    QSignalSpy spy(&knob, &TOscKnob::changed);
    emit combo.activated(4);
    EXPECT_EQ(knob.IndexSelectData(), 4);
    EXPECT_EQ(spy.count(), 1);

    knob.SetIndexMaxEnable(8);
    // After the limit, items past it are disabled in the combo's standard item model. Activating
    // disabled item 9 is clamped to 7, and the combo is set back to 7.
    auto* items = qobject_cast<QStandardItemModel*>(combo.model());
    ASSERT_NE(items, nullptr);
    EXPECT_TRUE(items->item(7)->isEnabled());
    EXPECT_FALSE(items->item(9)->isEnabled());
    combo.setCurrentIndex(9);
    emit combo.activated(9);
    EXPECT_EQ(knob.IndexSelectData(), 7);
    EXPECT_EQ(combo.currentIndex(), 7);

    // Detaching with nullptr stops updates, so Home no longer moves the combo.
    knob.SetComboBoxSelect(nullptr);
    QTest::keyClick(&knob, Qt::Key_Home);
    EXPECT_EQ(combo.currentIndex(), 7);
}

TEST_F(TimeKnob, AltKeysMoveTheFineCursorHalfway) {
    QSignalSpy spy(&knob, &TOscKnob::changed);
    // Each Alt+PageDown turns the fine cursor 5° toward the previous step without changing the
    // index. 26 × 5° = 130°, half the 260° span, so the value is halfway between 0.2 ms and 0.5
    // ms. Each press signals, giving 26.
    for (int i = 0; i < 26; ++i) QTest::keyClick(&knob, Qt::Key_PageDown, Qt::AltModifier);
    EXPECT_EQ(knob.IndexSelectData(), 11);
    EXPECT_TRUE(knob.FineMode());
    EXPECT_NEAR(knob.GetCurValueReal(), 0.35e-3, 1e-7);
    EXPECT_EQ(knob.CaptionText(), QString("0,35мс"));
    EXPECT_EQ(spy.count(), 26);

    // In fine mode the wheel turns the fine cursor by 5° per notch.
    double angle = knob.FineAngle();
    // In fine mode, a +120 notch turns the fine angle by −5° and leaves the index alone.
    wheel(&knob, 120);
    EXPECT_NEAR(knob.FineAngle(), angle - 5, 1e-9);
    EXPECT_EQ(knob.IndexSelectData(), 11);

    // Alt+End puts the cursor back on the step's value. Alt+Home moves it to the start end, which
    // reads 0.2 ms + 0.9999 × 0.3 ms, just short of the previous step.
    QTest::keyClick(&knob, Qt::Key_End, Qt::AltModifier);
    EXPECT_DOUBLE_EQ(knob.GetCurValueReal(), 0.2e-3);
    QTest::keyClick(&knob, Qt::Key_Home, Qt::AltModifier);
    EXPECT_NEAR(knob.GetCurValueReal(), 0.2e-3 + 0.9999 * 0.3e-3, 1e-12);

    // A plain key leaves fine mode and steps with the cursor back on the step.
    QTest::keyClick(&knob, Qt::Key_Left);
    EXPECT_FALSE(knob.FineMode());
    EXPECT_EQ(knob.IndexSelectData(), 10);
    EXPECT_DOUBLE_EQ(knob.GetCurValueReal(), 0.5e-3);
    wheel(&knob, -120);
    EXPECT_EQ(knob.IndexSelectData(), 9);
}

TEST_F(TimeKnob, AltDragMovesOnlyTheFineCursor) {
    QSignalSpy spy(&knob, &TOscKnob::changed);
    // An Alt press at 0°, the middle of the dial, only sets the fine angle, which is halfway and
    // so reads 0.35 ms.
    mouse(&knob, QEvent::MouseButtonPress, at_angle(knob, 0.0), Qt::AltModifier);
    EXPECT_EQ(knob.IndexSelectData(), 11);
    EXPECT_NEAR(knob.FineAngle(), 0.0, 1e-9);
    EXPECT_NEAR(knob.GetCurValueReal(), 0.35e-3, 1e-7);
    // In the gap below the centre, left of the middle: the start end.
    mouse(&knob, QEvent::MouseMove, at_angle(knob, 160.0), Qt::AltModifier);
    EXPECT_DOUBLE_EQ(knob.FineAngle(), 130.0);
    mouse(&knob, QEvent::MouseButtonRelease, at_angle(knob, 160.0), Qt::AltModifier);
    EXPECT_EQ(spy.count(), 2);

    // A plain press snaps to a position and returns the fine cursor.
    mouse(&knob, QEvent::MouseButtonPress, at_angle(knob, -130.0));
    mouse(&knob, QEvent::MouseButtonRelease, at_angle(knob, -130.0));
    EXPECT_EQ(knob.IndexSelectData(), 11);
    EXPECT_DOUBLE_EQ(knob.FineAngle(), -130.0);
    EXPECT_DOUBLE_EQ(knob.GetCurValueReal(), 0.2e-3);
}

TEST_F(TimeKnob, SetCurValueRealRaisesOnlyOnChange) {
    knob.SetIndexSelectData(3);
    QSignalSpy spy(&knob, &TOscKnob::changed);
    // Unlike SetIndexSelectData, this setter signals. Starting from index 3, it picks index 11 and
    // moves the fine cursor halfway.
    knob.SetCurValueReal(0.35e-3);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(knob.IndexSelectData(), 11);
    EXPECT_NEAR(knob.GetCurValueReal(), 0.35e-3, 1e-7);
    EXPECT_EQ(knob.CaptionText(), QString("0,35мс"));

    knob.SetCurValueReal(0.35e-3);
    EXPECT_EQ(spy.count(), 1);
    // 5 s lies beyond the first step's fine range, which is capped at 1.45 s by the model tests.
    // Like NaN, it is rejected: the index stays put and nothing is raised.
    knob.SetCurValueReal(5.0);  // longer than the slowest time base
    knob.SetCurValueReal(std::nan(""));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(knob.IndexSelectData(), 11);

    // 75 ms lies between 50 ms (index 4) and 0.1 s, so it selects index 4 with the fine cursor
    // between them. The CurValueReal property reads the value back.
    knob.SetCurValueReal(0.075);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(knob.IndexSelectData(), 4);
    EXPECT_EQ(knob.CaptionText(), QString("75мс"));
    EXPECT_NEAR(knob.property("CurValueReal").toDouble(), 0.075, 1e-5);

    // The program's own setters do not raise the event.
    knob.SetIndexSelectData(2);
    knob.SetFineAngle(0.0);
    EXPECT_EQ(spy.count(), 2);
}

TEST(Knob, DefaultsAndDrawing) {
    TDoubleKnob knob;
    // Defaults: a 90×60 widget centred at (45, 35), and a scale running from 130° on the left to
    // −130° on the right.
    EXPECT_EQ(knob.size(), QSize(90, 60));
    EXPECT_EQ(knob.X(), 45);
    EXPECT_EQ(knob.Y(), 35);
    EXPECT_EQ(knob.ScaleCode().size(), 6);
    EXPECT_DOUBLE_EQ(knob.AngleStartScale(), 130.0);
    EXPECT_DOUBLE_EQ(knob.AngleStopScale(), -130.0);
    EXPECT_DOUBLE_EQ(knob.AngleCursor(), 10.0);
    EXPECT_DOUBLE_EQ(knob.AngleFillCirDown(), 45.0);
    EXPECT_DOUBLE_EQ(knob.AngleFillCirUp(), 225.0);
    EXPECT_EQ(knob.font().family(), QString("Arial"));
    EXPECT_EQ(knob.CaptionLabel()->font().pointSize(), 7);
    EXPECT_TRUE(knob.CaptionAvtoCenter());
    EXPECT_TRUE(knob.HintAvtoSet());

    // Every kind of scale code, disabled positions, degenerate geometry and an
    // empty scale all draw.
    knob.SetScaleCode({"#v=1 #r", "#v=2 #s #p", "#v=5 #f=+3 #x=4 #y=-2", "#v=10 #f=1", "#v=x"});
    knob.SetIndexMaxEnable(2);
    knob.SetFineAngle(10);
    QFont small(QStringLiteral("Arial"));
    small.setPixelSize(9);
    knob.setProperty("Font", small);
    EXPECT_EQ(knob.Font().pixelSize(), 9);
    EXPECT_FALSE(knob.grab().isNull());
    knob.setEnabled(false);
    EXPECT_FALSE(knob.grab().isNull());
    // Degenerate geometry: a zero radius, a negative cursor height, a zero-width scale, and
    // finally an empty scale, which leaves the caption empty.
    knob.SetRCirDown(0);
    knob.SetHCursor(-5);
    knob.SetAngleStartScale(0);
    knob.SetAngleStopScale(0);
    knob.SetScaleCode({});
    EXPECT_FALSE(knob.grab().isNull());
    EXPECT_EQ(knob.CaptionText(), QString());
}

// ---- scale labels ----

// The logic analyser's rate knob: 37 positions from 1 kHz to 8 MHz.
QStringList rate_scale() {
    QStringList codes;
    const double khz[] = {1,   2,   2.5, 3,   4,    5,    6,    7,    8,    9,    10,  20,  25,
                          30,  40,  50,  60,  70,   80,   90,   100,  200,  250,  300, 400, 500,
                          600, 700, 800, 900, 1000, 2000, 2600, 3000, 4000, 6000, 8000};
    // Frequencies from 1000 kHz up are written in MHz with a decimal comma, so 2600 kHz becomes
    // 2,6 MHz.
    for (double k : khz) {
        const bool mega = k >= 1000;
        codes << QStringLiteral("#v=%1 #d=%2")
                     .arg(QString::number(mega ? k / 1000 : k).replace('.', ','),
                          mega ? QStringLiteral("МГц") : QStringLiteral("кГц"));
    }
    return codes;
}

// Shaped as the pages shape their knobs (page_widgets.cpp).
void shape(TOscKnob& knob, QSize size, int radius, int points) {
    knob.setFixedSize(size);
    knob.SetX(size.width() / 2);
    // The centre sits 4 px above the middle. The scale rings lie 2, 4 and 6 px outside the knob
    // radius. The upper circle uses integer three quarters of the radius, so 17 gives 12.
    knob.SetY(size.height() / 2 - 4);
    knob.SetRCirDown(radius);
    knob.SetRCirUp(radius * 3 / 4);
    knob.SetRScaleIn(radius + 2);
    knob.SetRScaleOutSm(radius + 4);
    knob.SetRScaleOut(radius + 6);
    knob.SetFont(QFont(QStringLiteral("Arial"), points));
}

// The labels drawn do not overlap, stay on the widget (the selected one
// may be cut off, the read-out below the knob tells it anyway), and the
// selected one is among them.
void expect_readable(const TOscKnob& knob, int at_least) {
    const QList<int> shown = knob.VisibleLabels();
    SCOPED_TRACE(knob.CaptionText().toStdString());
    EXPECT_TRUE(shown.contains(knob.IndexSelectData()));
    EXPECT_GE(shown.size(), at_least);
    for (int i : shown) {
        // Shrinking each rectangle by 1 px per side lets labels that merely touch pass. Only the
        // selected label may be cut off by the widget, and each pair is compared once via k > i.
        const QRectF r = knob.LabelRect(i).adjusted(1, 1, -1, -1);
        if (i != knob.IndexSelectData()) {
            EXPECT_TRUE(QRectF(knob.rect()).contains(r)) << i;
        }
        for (int k : shown) {
            if (k > i) {
                EXPECT_FALSE(r.intersects(knob.LabelRect(k).adjusted(1, 1, -1, -1)))
                    << i << " and " << k;
            }
        }
    }
}

TEST(KnobLabels, CrowdedScalesDrawOnlyLabelsThatDoNotTouch) {
    struct Case {
        const char* name;
        QStringList codes;
        QSize size;
        int radius;
        int points;
        int selected;
        int at_least;
    };
    // Each case gives the widget size, knob radius, font size, starting selection and the fewest
    // labels that must stay visible.
    const Case cases[] = {
        {"logic analyser rate", rate_scale(), {150, 150}, 40, 7, 30, 8},
        {"oscilloscope time base", to_list(osc_time_div_scale()), {200, 130}, 22, 7, 9, 6},
        {"volts per division", to_list(volts_div_scale()), {150, 116}, 17, 7, 6, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOscKnob knob;
        knob.SetScaleCode(c.codes);
        shape(knob, c.size, c.radius, c.points);
        knob.SetIndexSelectData(c.selected);
        knob.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&knob));
        expect_readable(knob, c.at_least);
        // Turned with the wheel, notch by notch, and with keys to the ends:
        // the highlighted value is always drawn.
        for (int notch = 0; notch < 6; ++notch) {
            // Lets pending events, such as repaints and label layout, run before the next notch.
            QTest::qWait(0);
            const QPointF at(knob.X(), knob.Y());
            // −120 is one notch toward the start, lowering the index by one, so six notches cross
            // several labels.
            QWheelEvent e(at, knob.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(&knob, &e);
            expect_readable(knob, c.at_least);
        }
        QTest::keyClick(&knob, Qt::Key_Home);
        EXPECT_EQ(knob.IndexSelectData(), 0);
        expect_readable(knob, c.at_least);
        QTest::keyClick(&knob, Qt::Key_End);
        // No limit is set, so End reaches the last code, at count − 1.
        EXPECT_EQ(knob.IndexSelectData(), c.codes.size() - 1);
        expect_readable(knob, c.at_least);
        EXPECT_FALSE(knob.grab().isNull());
    }
}

}  // namespace
}  // namespace bench::controls
