/*
 * Draws a stepped knob as a Qt widget around a KnobModel, and turns mouse drags, arrow and page
 * keys, the wheel and an optional linked combo box into model calls. Each of these paths ends in
 * stateChanged, which sizes and places the caption label, refreshes the tooltip and combo,
 * repaints and, for user input, emits changed(). Drag state, fine_mode_ and wheel_rest_ carry
 * input between events. Scale labels are placed by labelPlace and thinned through shownLabels and
 * readable_labels. TDoubleKnob turns on the fine cursor and reports the fine value instead of the
 * step value.
 */
#include "benchscope/controls/osc_knob.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QTransform>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <optional>

namespace bench::controls {
namespace {

constexpr double kPi = 3.14159265358979323846;
// One wheel notch in the units of QWheelEvent::angleDelta.
constexpr int kWheelNotch = 120;
// This grey is used for ticks and labels of disabled positions, and for the whole scale while the
// widget is disabled.
const QColor kDisabledColor(160, 160, 160);

// Unit vector of a knob angle on screen (0 up, counter-clockwise positive).
QPointF direction(double degrees) {
    // Screen y grows downward, so 0 degrees gives (0, −1), straight up, and 90 gives (−1, 0), to
    // the left. This is the same convention pointer_angle produces.
    double r = degrees * kPi / 180.0;
    return {-std::sin(r), -std::cos(r)};
}

// Page, arrow, Home and End keys map to knob steps; any other key yields nothing and falls through
// to QWidget.
std::optional<KnobStep> key_step(int key) {
    switch (key) {
        case Qt::Key_PageDown:
        case Qt::Key_Left:
        case Qt::Key_Down:
            return KnobStep::Previous;
        case Qt::Key_PageUp:
        case Qt::Key_Right:
        case Qt::Key_Up:
            return KnobStep::Next;
        case Qt::Key_Home:
            return KnobStep::First;
        case Qt::Key_End:
            return KnobStep::Last;
        default:
            return std::nullopt;
    }
}

QLinearGradient circle_gradient(QPointF centre, double radius, double angle, const QColor& c1,
                                const QColor& c2) {
    // The gradient runs across the circle from c1 at the rim point in the direction of angle to c2
    // at the opposite rim, so a fill angle of 45 puts c1 at the upper left.
    QPointF d = direction(angle) * radius;
    QLinearGradient g(centre + d, centre - d);
    g.setColorAt(0.0, c1);
    g.setColorAt(1.0, c2);
    return g;
}

}  // namespace

TOscKnob::TOscKnob(QWidget* parent) : QWidget(parent) {
    // The geometry fields are pixel distances: m_X, m_Y is the knob centre inside the widget, and
    // the radii measured from it define the two circles, the tick ring and the cursor wedge.
    m_X = 45;
    m_Y = 35;
    m_RCirDown = 13;
    m_RCirUp = 10;
    m_RScaleIn = 14;
    m_RScaleOutSm = 16;
    m_RScaleOut = 17;
    m_RCursorIn = 3;
    m_HCursor = 7;
    m_AngleCursor = 10.0;
    m_AngleFillCirDown = 45.0;
    m_AngleFillCirUp = 225.0;
    m_Color = palette().color(QPalette::Window);
    m_ColorSelect = QColor(220, 0, 0);
    m_Color1CirDown = QColor(250, 250, 250);
    m_Color2CirDown = QColor(80, 80, 80);
    m_Color1CirUp = QColor(235, 235, 235);
    m_Color2CirUp = QColor(130, 130, 130);
    m_ColorScale = QColor(0, 0, 0);
    m_ColorScaleSm = QColor(90, 90, 90);
    m_ColorCursor = QColor(20, 20, 20);
    m_ColorCursorMove = QColor(0, 0, 200);
    m_CaptionDimHide = false;
    m_CaptionAvtoCenter = true;

    resize(90, 60);
    // Wheel focus lets the knob take keyboard focus from tab, click and wheel, which keyPressEvent
    // relies on.
    setFocusPolicy(Qt::WheelFocus);
    setFont(QFont(QStringLiteral("Arial"), 12));

    caption_ = new QLabel(this);
    caption_->setObjectName(QStringLiteral("caption"));
    QFont caption_font = caption_->font();
    caption_font.setPointSize(7);
    caption_->setFont(caption_font);
    caption_->setAlignment(Qt::AlignCenter);
    // The caption is placed below the lower circle. Letting mouse events pass through means a
    // press on it is delivered to the knob's own handlers.
    caption_->setAttribute(Qt::WA_TransparentForMouseEvents);

    // A default scale lets a fresh widget draw something, and stateChanged then sizes the caption
    // for it.
    model_.set_codes({"#v=1", "#v=2", "#v=5", "#v=10", "#v=20", "#v=50"});
    stateChanged(false);
}

TOscKnob::~TOscKnob() = default;

QSize TOscKnob::sizeHint() const {
    return {90, 60};
}

QStringList TOscKnob::ScaleCode() const {
    QStringList out;
    for (const std::string& code : model_.codes()) out << QString::fromStdString(code);
    return out;
}

void TOscKnob::SetScaleCode(const QStringList& codes) {
    std::vector<std::string> list;
    list.reserve(static_cast<size_t>(codes.size()));
    for (const QString& code : codes) list.push_back(code.toStdString());
    model_.set_codes(std::move(list));
    // The combo is refilled before stateChanged, so syncCombo selects within the new list.
    fillCombo();
    stateChanged(false);
}

void TOscKnob::SetIndexSelectData(int index) {
    // Programmatic setters pass false to stateChanged, so they never emit changed().
    model_.set_index(index);
    stateChanged(false);
}

void TOscKnob::SetIndexMaxEnable(int max_enable) {
    model_.set_max_enable(max_enable);
    // The combo is refilled so its items' enabled state follows the new limit.
    fillCombo();
    stateChanged(false);
}

void TOscKnob::SetAngleStartScale(double angle) {
    // Only a repaint is needed, because the model keeps the fine cursor's fraction of the arc and
    // so the values stay the same.
    model_.set_scale_angles(angle, model_.stop_angle());
    update();
}

void TOscKnob::SetAngleStopScale(double angle) {
    model_.set_scale_angles(model_.start_angle(), angle);
    update();
}

double TOscKnob::Angle() const {
    // During a coarse drag the cursor follows the raw pointer angle instead of snapping to a
    // position; once the drag ends, the selected position's angle is returned again.
    return dragging_ && !drag_fine_ ? drag_angle_ : model_.selected_angle();
}

void TOscKnob::SetAngle(double angle) {
    // Any angle, even one in the scale's gap, is clamped first and then snapped to the nearest
    // enabled position.
    model_.set_index(model_.nearest_position(model_.clamp_angle(angle)));
    stateChanged(false);
}

void TOscKnob::SetHintAvtoSet(bool on) {
    hint_auto_ = on;
    if (on) setToolTip(GetCurHint());
}

double TOscKnob::GetCurValueReal() const {
    return model_.step_value();
}

QString TOscKnob::GetCurDimension() const {
    const ScalePosition* pos = model_.selected();
    return pos ? QString::fromStdString(pos->unit) : QString();
}

QString TOscKnob::GetCurHint() const {
    const ScalePosition* pos = model_.selected();
    return pos ? QString::fromStdString(pos->hint) : QString();
}

int TOscKnob::GetCurExp() const {
    const ScalePosition* pos = model_.selected();
    return pos ? pos->exponent : 0;
}

double TOscKnob::GetCurAngle() const {
    return model_.selected_angle();
}

QString TOscKnob::CaptionText() const {
    // Fine values appear only in knobs that have the fine cursor enabled.
    return QString::fromStdString(model_.caption(fine_enabled_, m_CaptionDimHide));
}

void TOscKnob::setFineMode(bool on) {
    // Fine mode cannot be entered without the fine cursor. fine_mode_ decides whether the wheel
    // moves the fine cursor or steps, and how the fine pointer is coloured.
    on = on && fine_enabled_;
    if (fine_mode_ == on) return;
    fine_mode_ = on;
    update();
}

void TOscKnob::lookChanged() {
    stateChanged(false);
}

void TOscKnob::stateChanged(bool notify) {
    QString text = CaptionText();
    caption_->setText(text);
    QFontMetrics fm(caption_->font());
    int h = fm.height();
    // The width is the text plus 6 pixels, capped at the widget width. With width 90 and an
    // advance of 30, w = 36, and centring gives left = 45 − 18 = 27.
    int w = std::min(fm.horizontalAdvance(text) + 6, std::max(width(), 1));
    // The caption sits just below the lower circle (35 + 13 + 1 = 49 with the defaults) and is
    // pulled up when the widget is too short for the whole line.
    int top = std::clamp(m_Y + m_RCirDown + 1, 0, std::max(height() - h, 0));
    int left = m_CaptionAvtoCenter ? m_X - w / 2 : m_X - m_RCirDown;
    // The caption is also kept inside the widget horizontally.
    left = std::clamp(left, 0, std::max(width() - w, 0));
    caption_->setGeometry(left, top, w, h);

    if (hint_auto_) setToolTip(GetCurHint());
    syncCombo();
    update();
    if (notify) emit changed();
}

void TOscKnob::resizeEvent(QResizeEvent* event) {
    // Caption placement depends on width() and height(), so it is recomputed on every resize.
    QWidget::resizeEvent(event);
    stateChanged(false);
}

// ---- combo box ----

void TOscKnob::SetComboBoxSelect(QComboBox* combo) {
    // The previous combo's connection is dropped so only the current combo drives the knob;
    // passing null just unlinks.
    if (combo_connection_) disconnect(combo_connection_);
    combo_ = combo;
    if (combo == nullptr) return;
    fillCombo();
    syncCombo();
    // activated fires on user choices only, not on the setCurrentIndex call in syncCombo.
    combo_connection_ = connect(combo, &QComboBox::activated, this, &TOscKnob::onComboActivated);
}

void TOscKnob::fillCombo() {
    if (!combo_) return;
    // Signals are blocked while items change, so rebuilding the list cannot feed back into the
    // knob.
    QSignalBlocker block(combo_.data());
    // Items are rebuilt only when the combo holds fewer entries than the scale. A longer list is
    // kept as it is, and its extra rows stay enabled below.
    if (combo_->count() < model_.count()) {
        combo_->clear();
        for (const ScalePosition& pos : model_.positions()) {
            combo_->addItem(QString::fromStdString(pos.label()));
        }
    }
    // Disabling single items works only with QComboBox's standard item model; any other model is
    // left untouched.
    if (auto* items = qobject_cast<QStandardItemModel*>(combo_->model())) {
        for (int i = 0; i < items->rowCount(); ++i) {
            if (QStandardItem* item = items->item(i)) {
                item->setEnabled(i >= model_.count() || model_.enabled(i));
            }
        }
    }
}

void TOscKnob::syncCombo() {
    // The combo is touched only when its index differs from the model's.
    if (!combo_ || combo_->currentIndex() == model_.index()) return;
    QSignalBlocker block(combo_.data());
    combo_->setCurrentIndex(model_.index());
}

void TOscKnob::onComboActivated(int index) {
    if (index < 0) return;
    // A disabled index is clamped by the model, and changed() is emitted only when the selection
    // or fine cursor actually moved.
    stateChanged(model_.set_index(index));
}

// ---- user input ----

void TOscKnob::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    QPointF d = event->position() - QPointF(m_X, m_Y);
    // Presses beyond the largest radius are ignored, so they propagate to the parent.
    int reach = std::max({m_RCirDown, m_RCirUp, m_RScaleOut});
    if (std::hypot(d.x(), d.y()) > reach) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    dragging_ = true;
    // Holding Alt at press time selects the fine cursor for the whole drag.
    drag_fine_ = fine_enabled_ && (event->modifiers() & Qt::AltModifier);
    setFineMode(drag_fine_);
    // The knob jumps to the press point at once instead of waiting for the first move.
    followPointer(event->position());
    event->accept();
}

void TOscKnob::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    followPointer(event->position());
    event->accept();
}

void TOscKnob::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_ || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    // The repaint snaps the cursor from the drag angle back to the selected position and drops its
    // drag colour.
    update();
    event->accept();
}

void TOscKnob::followPointer(QPointF pos) {
    QPointF d = pos - QPointF(m_X, m_Y);
    if (std::hypot(d.x(), d.y()) < 1.0) return;  // no direction at the very centre
    // Pointer angles are limited to the scale first, so dragging through the gap holds the nearer
    // end.
    double angle = model_.clamp_angle(pointer_angle(d.x(), d.y()));
    bool changed = false;
    if (drag_fine_) {
        changed = model_.set_fine_angle(angle);
    } else {
        // The raw angle is kept for Angle(), so the coarse cursor tracks the pointer between
        // positions.
        drag_angle_ = angle;
        changed = model_.set_index(model_.nearest_position(angle));
    }
    stateChanged(changed);
}

void TOscKnob::keyPressEvent(QKeyEvent* event) {
    std::optional<KnobStep> step = key_step(event->key());
    if (!step) {
        QWidget::keyPressEvent(event);
        return;
    }
    bool changed = false;
    // Alt with the fine cursor enabled makes the keys move the fine cursor. Plain keys leave fine
    // mode, which also changes what the wheel does next.
    if (fine_enabled_ && (event->modifiers() & Qt::AltModifier)) {
        setFineMode(true);
        changed = model_.step_fine(*step);
    } else {
        setFineMode(false);
        changed = model_.step(*step);
    }
    stateChanged(changed);
    event->accept();
}

void TOscKnob::wheelEvent(QWheelEvent* event) {
    int delta = event->angleDelta().y();
    // With no vertical movement the horizontal delta is used, as from tilting the wheel.
    if (delta == 0) delta = event->angleDelta().x();
    // High-resolution wheels report parts of a notch; they add up.
    wheel_rest_ += delta;
    bool changed = false;
    // Each whole notch is one step, and the sign picks the direction; the remainder is kept for
    // the next event. Example: three events of 40 give one Next on the third, and one event of
    // −250 gives two Previous steps and leaves −10.
    while (wheel_rest_ >= kWheelNotch || wheel_rest_ <= -kWheelNotch) {
        KnobStep step = wheel_rest_ > 0 ? KnobStep::Next : KnobStep::Previous;
        wheel_rest_ += wheel_rest_ > 0 ? -kWheelNotch : kWheelNotch;
        // The step is called before the || so a change from an earlier notch cannot skip it.
        changed = (fine_mode_ ? model_.step_fine(step) : model_.step(step)) || changed;
    }
    stateChanged(changed);
    event->accept();
}

// ---- drawing ----

void TOscKnob::paintEvent(QPaintEvent*) {
    // Painting runs back to front: background, lower and upper circles, ticks, labels, cursor
    // wedge, fine pointer, then the focus ring.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (m_Color.isValid()) p.fillRect(rect(), m_Color);

    const QPointF c(m_X, m_Y);
    p.setPen(Qt::NoPen);
    p.setBrush(
        circle_gradient(c, m_RCirDown, m_AngleFillCirDown, m_Color1CirDown, m_Color2CirDown));
    p.drawEllipse(c, m_RCirDown, m_RCirDown);
    p.setBrush(circle_gradient(c, m_RCirUp, m_AngleFillCirUp, m_Color1CirUp, m_Color2CirUp));
    p.drawEllipse(c, m_RCirUp, m_RCirUp);

    const QColor text_color = palette().color(QPalette::WindowText);
    // A knob locked during a run draws its whole scale grey.
    const bool unlocked = isEnabled();
    const auto& positions = model_.positions();
    for (int i = 0; i < model_.count(); ++i) {
        const ScalePosition& pos = positions[static_cast<size_t>(i)];
        QPointF d = direction(model_.position_angle(i));
        bool on = unlocked && model_.enabled(i);
        // Minor ticks are thinner, shorter and lighter, and disabled ticks are grey regardless.
        QColor tick = !on ? kDisabledColor : pos.minor_tick ? m_ColorScaleSm : m_ColorScale;
        double outer = pos.minor_tick ? m_RScaleOutSm : m_RScaleOut;
        p.setPen(QPen(tick, pos.minor_tick ? 1.0 : 1.5));
        p.drawLine(c + d * m_RScaleIn, c + d * outer);
    }
    // This is the same selection VisibleLabels reports, so the drawn labels and that list agree.
    const std::vector<bool> shown = shownLabels();
    for (int i = 0; i < model_.count(); ++i) {
        if (!shown[static_cast<size_t>(i)]) continue;
        const std::optional<LabelPlace> place = labelPlace(i);
        if (!place) continue;
        const bool on = unlocked && model_.enabled(i);
        p.setFont(place->font);
        // The selected label is highlighted only while the widget is enabled.
        p.setPen(i == model_.index() && unlocked ? m_ColorSelect
                 : on                            ? text_color
                                                 : kDisabledColor);
        // save and restore keep each label's translation and rotation from carrying over to the
        // next label.
        p.save();
        p.translate(place->centre);
        p.rotate(place->rotation);
        p.drawText(
            QRectF(QPointF(-place->size.width() / 2, -place->size.height() / 2), place->size),
            Qt::AlignCenter, place->text);
        p.restore();
    }

    // The cursor: a wedge on the upper circle.
    double a = Angle();
    double half = m_AngleCursor / 2;
    double r1 = m_RCursorIn;
    double r2 = m_RCursorIn + m_HCursor;
    QPolygonF wedge;
    // The wedge is m_AngleCursor degrees wide and runs from radius m_RCursorIn to m_RCursorIn +
    // m_HCursor. With the defaults that is 10 degrees from radius 3 to 10, the edge of the upper
    // circle.
    wedge << c + direction(a + half) * r1 << c + direction(a + half) * r2
          << c + direction(a - half) * r2 << c + direction(a - half) * r1;
    p.setPen(Qt::NoPen);
    // The cursor takes a different colour while a coarse drag is in progress.
    p.setBrush(dragging_ && !drag_fine_ ? m_ColorCursorMove : m_ColorCursor);
    p.drawPolygon(wedge);

    if (fine_enabled_) {
        // The fine cursor: a small pointer between the two circles.
        double fa = model_.fine_angle();
        QPolygonF pointer;
        // The tip lies just outside the upper circle and the base spans 16 degrees on the lower
        // circle's rim, so the pointer sits in the ring between the two circles.
        pointer << c + direction(fa) * (m_RCirUp + 1) << c + direction(fa + 8) * m_RCirDown
                << c + direction(fa - 8) * m_RCirDown;
        p.setBrush(fine_mode_ ? m_ColorCursorMove : m_ColorSelect);
        p.drawPolygon(pointer);
    }

    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // The dotted ring is drawn just outside the lower circle, only while the knob has focus.
        p.drawEllipse(c, m_RCirDown + 1.5, m_RCirDown + 1.5);
    }
}

// ---- scale labels ----

std::optional<TOscKnob::LabelPlace> TOscKnob::labelPlace(int i) const {
    if (i < 0 || i >= model_.count()) return std::nullopt;
    const ScalePosition& pos = model_.positions()[static_cast<size_t>(i)];
    // Positions marked tick-only draw a tick but no label.
    if (pos.tick_only) return std::nullopt;
    LabelPlace place;
    place.font = font();
    if (pos.has_font) {
        // pointSizeF is not positive for a font sized in pixels, so the pixel size becomes the
        // base instead.
        bool points = place.font.pointSizeF() > 0;
        double base = points ? place.font.pointSizeF() : place.font.pixelSize();
        // A relative size adds to the widget font, so 12 pt with −3 gives 9 pt. A result below 1
        // leaves the font unchanged.
        double size = pos.font_relative ? base + pos.font_size : pos.font_size;
        if (size >= 1.0) {
            if (points) {
                place.font.setPointSizeF(size);
            } else {
                place.font.setPixelSize(static_cast<int>(size));
            }
        }
    }
    place.text = QString::fromStdString(pos.label());
    QFontMetricsF fm(place.font);
    place.size = QSizeF(fm.horizontalAdvance(place.text), fm.height());
    const double angle = model_.position_angle(i);
    const QPointF c(m_X, m_Y);
    const QPointF d = direction(angle);
    // offset is the code's own nudge and is added after either placement. For an upright label at
    // 90 degrees, d is (−1, 0), so its centre moves half its width further left and its right edge
    // meets radius m_RScaleOut + 2.
    const QPointF offset(pos.label_dx, pos.label_dy);
    if (pos.rotated) {
        // A rotated label sits along the radius, with its centre half a line height beyond
        // m_RScaleOut + 2. Rotating by −angle turns the text's top away from the centre, so a
        // label at 90 degrees reads from bottom to top.
        place.centre = c + d * (m_RScaleOut + 2 + place.size.height() / 2) + offset;
        place.rotation = -angle;
    } else {
        // The label's box touches the circle outside the scale on the side
        // facing the centre.
        place.centre = c + d * (m_RScaleOut + 2) +
                       QPointF(d.x() * place.size.width() / 2, d.y() * place.size.height() / 2) +
                       offset;
    }
    QTransform t;
    // bounds is the axis-aligned box around the label after rotation, which is what the overlap
    // and fit tests use.
    t.translate(place.centre.x(), place.centre.y());
    t.rotate(place.rotation);
    place.bounds =
        t.mapRect(QRectF(QPointF(-place.size.width() / 2, -place.size.height() / 2), place.size));
    return place;
}

std::vector<bool> TOscKnob::shownLabels() const {
    std::vector<std::optional<LabelBox>> boxes;
    boxes.reserve(static_cast<size_t>(model_.count()));
    for (int i = 0; i < model_.count(); ++i) {
        const std::optional<LabelPlace> place = labelPlace(i);
        if (!place) {
            // An empty entry keeps boxes aligned with the position indices.
            boxes.emplace_back();
            continue;
        }
        // Glyphs rarely fill their line: a pixel off each side still reads.
        const QRectF b = place->bounds.adjusted(1, 1, -1, -1);
        boxes.push_back(LabelBox{b.left(), b.top(), b.width(), b.height()});
    }
    // The selected position's label always wins, and labels are tested against the widget's own
    // rectangle with a one-pixel gap.
    return readable_labels(boxes, model_.index(), LabelBox{0, 0, double(width()), double(height())},
                           1.0);
}

QList<int> TOscKnob::VisibleLabels() const {
    QList<int> out;
    const std::vector<bool> shown = shownLabels();
    for (size_t i = 0; i < shown.size(); ++i)
        if (shown[i]) out << static_cast<int>(i);
    return out;
}

QRectF TOscKnob::LabelRect(int index) const {
    const std::optional<LabelPlace> place = labelPlace(index);
    // Positions without a label, or out of range, give an empty rectangle.
    return place ? place->bounds : QRectF();
}

// ---- TDoubleKnob ----

TDoubleKnob::TDoubleKnob(QWidget* parent) : TOscKnob(parent) {
    // The fine cursor is switched on after the base constructor has run, so stateChanged runs
    // again to refresh the caption and drawing.
    enableFineCursor();
    stateChanged(false);
}

double TDoubleKnob::GetCurValueReal() const {
    // The result is the fine value between the previous and selected steps, not the step value the
    // base class reports.
    return Model().fine_value();
}

void TDoubleKnob::SetCurValueReal(double value) {
    // Unlike the other setters, this one emits changed(), and only when the model moved. A value
    // that lies on no interval leaves the knob unchanged and silent.
    if (model().set_fine_value(value)) stateChanged(true);
}

void TDoubleKnob::SetFineAngle(double angle) {
    // The model clamps the angle to the scale, and no changed() is emitted.
    model().set_fine_angle(angle);
    stateChanged(false);
}

}  // namespace bench::controls
