// The instrument's rotary knobs: TOscKnob, a stepped knob whose value is the
// selected scale position, and TDoubleKnob, the same knob with a fine cursor
// that sets the value continuously between the selected step and the
// previous one. Both are described by scale codes (see scale_code.h).
//
// changed() is raised after every change of position or fine value made by
// the user (mouse, keys, wheel, the linked combo box) or by
// TDoubleKnob::SetCurValueReal. The other setters are the program's own and
// stay silent, so settings can be replayed without running handlers twice.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <vector>

#include "benchscope/controls/knob_model.h"

// Drawing properties: a getter Name() and a setter SetName() that repaints.
#define BENCH_KNOB_LOOK(Type, Name)    \
public:                                \
    Type Name() const {                \
        return m_##Name;               \
    }                                  \
    void Set##Name(Type value) {       \
        if (m_##Name == value) return; \
        m_##Name = value;              \
        lookChanged();                 \
    }                                  \
                                       \
private:                               \
    Type m_##Name{};

namespace bench::controls {

class TOscKnob : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QStringList ScaleCode READ ScaleCode WRITE SetScaleCode)
    Q_PROPERTY(int IndexSelectData READ IndexSelectData WRITE SetIndexSelectData)
    Q_PROPERTY(int IndexMaxEnable READ IndexMaxEnable WRITE SetIndexMaxEnable)
    Q_PROPERTY(double CurValueReal READ GetCurValueReal)
    Q_PROPERTY(int X READ X WRITE SetX)
    Q_PROPERTY(int Y READ Y WRITE SetY)
    Q_PROPERTY(int RCirDown READ RCirDown WRITE SetRCirDown)
    Q_PROPERTY(int RCirUp READ RCirUp WRITE SetRCirUp)
    Q_PROPERTY(int RScaleIn READ RScaleIn WRITE SetRScaleIn)
    Q_PROPERTY(int RScaleOut READ RScaleOut WRITE SetRScaleOut)
    Q_PROPERTY(int RScaleOutSm READ RScaleOutSm WRITE SetRScaleOutSm)
    Q_PROPERTY(int RCursorIn READ RCursorIn WRITE SetRCursorIn)
    Q_PROPERTY(int HCursor READ HCursor WRITE SetHCursor)
    Q_PROPERTY(double AngleStartScale READ AngleStartScale WRITE SetAngleStartScale)
    Q_PROPERTY(double AngleStopScale READ AngleStopScale WRITE SetAngleStopScale)
    Q_PROPERTY(double Angle READ Angle WRITE SetAngle)
    Q_PROPERTY(double AngleCursor READ AngleCursor WRITE SetAngleCursor)
    Q_PROPERTY(double AngleFillCirDown READ AngleFillCirDown WRITE SetAngleFillCirDown)
    Q_PROPERTY(double AngleFillCirUp READ AngleFillCirUp WRITE SetAngleFillCirUp)
    Q_PROPERTY(QColor Color READ Color WRITE SetColor)
    Q_PROPERTY(QColor ColorSelect READ ColorSelect WRITE SetColorSelect)
    Q_PROPERTY(QColor Color1CirDown READ Color1CirDown WRITE SetColor1CirDown)
    Q_PROPERTY(QColor Color2CirDown READ Color2CirDown WRITE SetColor2CirDown)
    Q_PROPERTY(QColor Color1CirUp READ Color1CirUp WRITE SetColor1CirUp)
    Q_PROPERTY(QColor Color2CirUp READ Color2CirUp WRITE SetColor2CirUp)
    Q_PROPERTY(QColor ColorScale READ ColorScale WRITE SetColorScale)
    Q_PROPERTY(QColor ColorScaleSm READ ColorScaleSm WRITE SetColorScaleSm)
    Q_PROPERTY(QColor ColorCursor READ ColorCursor WRITE SetColorCursor)
    Q_PROPERTY(QColor ColorCursorMove READ ColorCursorMove WRITE SetColorCursorMove)
    Q_PROPERTY(bool CaptionDimHide READ CaptionDimHide WRITE SetCaptionDimHide)
    Q_PROPERTY(bool CaptionAvtoCenter READ CaptionAvtoCenter WRITE SetCaptionAvtoCenter)
    Q_PROPERTY(bool HintAvtoSet READ HintAvtoSet WRITE SetHintAvtoSet)
    Q_PROPERTY(QFont Font READ Font WRITE SetFont)

    BENCH_KNOB_LOOK(int, X)
    BENCH_KNOB_LOOK(int, Y)
    BENCH_KNOB_LOOK(int, RCirDown)
    BENCH_KNOB_LOOK(int, RCirUp)
    BENCH_KNOB_LOOK(int, RScaleIn)
    BENCH_KNOB_LOOK(int, RScaleOut)
    BENCH_KNOB_LOOK(int, RScaleOutSm)
    BENCH_KNOB_LOOK(int, RCursorIn)
    BENCH_KNOB_LOOK(int, HCursor)
    BENCH_KNOB_LOOK(double, AngleCursor)
    BENCH_KNOB_LOOK(double, AngleFillCirDown)
    BENCH_KNOB_LOOK(double, AngleFillCirUp)
    BENCH_KNOB_LOOK(QColor, Color)
    BENCH_KNOB_LOOK(QColor, ColorSelect)
    BENCH_KNOB_LOOK(QColor, Color1CirDown)
    BENCH_KNOB_LOOK(QColor, Color2CirDown)
    BENCH_KNOB_LOOK(QColor, Color1CirUp)
    BENCH_KNOB_LOOK(QColor, Color2CirUp)
    BENCH_KNOB_LOOK(QColor, ColorScale)
    BENCH_KNOB_LOOK(QColor, ColorScaleSm)
    BENCH_KNOB_LOOK(QColor, ColorCursor)
    BENCH_KNOB_LOOK(QColor, ColorCursorMove)
    BENCH_KNOB_LOOK(bool, CaptionDimHide)
    BENCH_KNOB_LOOK(bool, CaptionAvtoCenter)

public:
    explicit TOscKnob(QWidget* parent = nullptr);
    ~TOscKnob() override;

    // Scale codes, one per position (UTF-8 text as in the language files).
    QStringList ScaleCode() const;
    void SetScaleCode(const QStringList& codes);

    int IndexSelectData() const { return model_.index(); }
    void SetIndexSelectData(int index);
    int IndexMaxEnable() const { return model_.max_enable(); }
    void SetIndexMaxEnable(int max_enable);

    double AngleStartScale() const { return model_.start_angle(); }
    void SetAngleStartScale(double angle);
    double AngleStopScale() const { return model_.stop_angle(); }
    void SetAngleStopScale(double angle);
    // The cursor's angle: the selected position's, or the pointer's while the
    // knob is being turned with the mouse. Setting it selects the nearest
    // enabled position.
    double Angle() const;
    void SetAngle(double angle);

    // The scale labels' font (the widget's own font).
    QFont Font() const { return font(); }
    void SetFont(const QFont& f) {
        setFont(f);
        stateChanged(false);
    }

    bool HintAvtoSet() const { return hint_auto_; }
    void SetHintAvtoSet(bool on);

    // An optional combo box kept in step with the knob: an empty one is filled
    // with the position labels; choosing an item turns the knob.
    QComboBox* ComboBoxSelect() const { return combo_; }
    void SetComboBoxSelect(QComboBox* combo);

    virtual double GetCurValueReal() const;
    QString GetCurDimension() const;
    QString GetCurHint() const;
    int GetCurExp() const;
    double GetCurAngle() const;

    // The positions whose scale labels are drawn: those that fit beside
    // each other without touching, and always the selected one.
    QList<int> VisibleLabels() const;
    // Where position `index`'s label would be drawn (empty for none).
    QRectF LabelRect(int index) const;

    QString CaptionText() const;
    QLabel* CaptionLabel() const { return caption_; }
    const KnobModel& Model() const { return model_; }

    QSize sizeHint() const override;

signals:
    void changed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // TDoubleKnob turns on the fine cursor.
    void enableFineCursor() { fine_enabled_ = true; }
    bool fineEnabled() const { return fine_enabled_; }
    bool fineMode() const { return fine_mode_; }
    void setFineMode(bool on);
    KnobModel& model() { return model_; }
    // Caption, hint, combo box and repaint after a change of state; raises
    // changed() when `notify`.
    void stateChanged(bool notify);

private:
    struct LabelPlace {
        QFont font;
        QString text;
        QSizeF size;
        QPointF centre;
        double rotation = 0;  // degrees, clockwise on screen
        QRectF bounds;
    };
    std::optional<LabelPlace> labelPlace(int index) const;
    std::vector<bool> shownLabels() const;
    void lookChanged();
    void followPointer(QPointF pos);
    void syncCombo();
    void fillCombo();
    void onComboActivated(int index);

    KnobModel model_;
    QLabel* caption_ = nullptr;
    QPointer<QComboBox> combo_;
    QMetaObject::Connection combo_connection_;
    bool hint_auto_ = true;
    bool fine_enabled_ = false;
    bool fine_mode_ = false;
    bool dragging_ = false;
    bool drag_fine_ = false;
    double drag_angle_ = 0.0;
    int wheel_rest_ = 0;
};

class TDoubleKnob : public TOscKnob {
    Q_OBJECT
    Q_PROPERTY(double CurValueReal READ GetCurValueReal WRITE SetCurValueReal)
    Q_PROPERTY(double FineAngle READ FineAngle WRITE SetFineAngle)
    Q_PROPERTY(bool FineMode READ FineMode WRITE SetFineMode)

public:
    explicit TDoubleKnob(QWidget* parent = nullptr);

    // The fine value: the selected step's value moved towards the previous
    // step's value by the fine cursor.
    double GetCurValueReal() const override;
    // Selects the position whose interval holds `value` and sets the fine
    // cursor to match; raises changed() only when something changed.
    void SetCurValueReal(double value);

    double FineAngle() const { return Model().fine_angle(); }
    void SetFineAngle(double angle);
    bool FineMode() const { return fineMode(); }
    void SetFineMode(bool on) { setFineMode(on); }
};

}  // namespace bench::controls
