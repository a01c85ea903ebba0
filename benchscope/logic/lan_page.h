// The page "Логический анализатор" (tsLAN): the rate knob and the reading
// kind, the trigger, the run, the chart of bus A and B with its markers,
// zoom and scroll, the search panel, the statistics window, the pattern
// generator's table (drawn with the mouse, filled from a capture, its file)
// and the VCD export. The decisions live in the plain classes of this
// folder; the page wires them to widgets.
#pragma once

#include <QPointer>
#include <array>
#include <memory>

#include "benchscope/logic/lan_data.h"
#include "benchscope/logic/lan_envelope.h"
#include "benchscope/logic/lan_export.h"
#include "benchscope/logic/lan_runner.h"
#include "benchscope/logic/lan_search.h"
#include "benchscope/logic/lan_settings.h"
#include "benchscope/logic/lan_stat.h"
#include "benchscope/page/measuring_page.h"

class QAction;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QRadioButton;
class QScrollBar;
class QToolButton;

namespace bench::page {
class BenchContext;
}
namespace bench::controls {
class TOscKnob;
}
namespace bench::decoders {
class DecoderHost;
}

namespace bench::logic {

class GeneratorPanel;
class TfmLANSetup;

class LanPage final : public page::MeasuringPage {
    Q_OBJECT
public:
    explicit LanPage(page::BenchContext& context, QWidget* parent = nullptr);
    ~LanPage() override;

    QString pageTitle() const override { return QStringLiteral("Логический анализатор"); }
    QAbstractButton* singleRunButton() const override;
    QAbstractButton* cyclicRunButton() const override;
    controls::ScopeChart* chart() const override { return chLAN_; }
    void stopRun() override;
    bool isRunning() const override;
    void clearView() override;
    void loadSettings(ini::IniFile& f) override;
    void saveSettings(ini::IniFile& f) const override;
    QList<QMenu*> pageMenus() const override { return {menu_}; }

    const LanData& data() const { return data_; }
    LanData& data() { return data_; }
    const LanOptions& options() const { return options_; }
    void setOptions(const LanOptions& o);
    LanRunner& runner() { return *runner_; }
    QDialog* statisticsWindow() const { return stat_; }
    // Marker 1 or 2 time in chart units.
    double markerTime(int marker) const;
    // Moves a marker to a time (chart units) on channel ch's trace.
    void set_marker(int ch, int marker, double time);
    // The chart's visible span in chart units.
    double visibleSpan() const;
    // Writes the capture as VCD with the channel names; an error text or empty.
    QString exportVcd(const QString& file) const;
    // The generator file; an error text or empty (the table is kept then).
    QString openGeneratorFile(const QString& file);
    QString saveGeneratorFile(const QString& file) const;
    void fillGeneratorFrom(bool bus_b);
    const LanChannelNames& channelNames() const { return names_; }
    const LanChannels& channels() const { return channels_; }
    // Stores a channel's name, colour and flag and shows them everywhere.
    void setChannel(int ch, const LanChannel& channel);
    // The channel-setup file; an error text or empty (nothing changes then).
    QString openChannelSetup(const QString& file);
    QString saveChannelSetup(const QString& file) const;
    // lbLANChA0CaptionClick: the channel dialog for channel ch (0..15).
    void lbLANChCaptionClick(int ch);
    TfmLANSetup* channelDialog() const { return setup_; }
    GeneratorPanel* generatorPanel() const { return gen_; }
    // Patch mode ("Режим склейки").
    const LanPatch& patch() const { return patch_; }
    // spbtPatchClick: glues the patch into the capture; an error text or empty.
    QString gluePatch();
    // select_by_marker: the generator rows between the two markers.
    void select_by_marker();

    // end_thread_lan's work on a capture: summary, view, statistics.
    void showCapture(LanCapture capture);
    // Redraws the traces of the visible span.
    void redrawTraces();
    // Shows the decoder window "UART" (0) or "SPI" (1), made on first use.
    QDialog* showDecoder(int which);
    // change_ch_name of the open decoder windows: call after a channel name
    // changed.
    void change_decoder_names();

    // knLANFrecDivChange: resolves the reading kind and the controls.
    void knLANFrecDivChange();
    void draw_lan();
    void setup_lan_view();
    void show_lan_param_marker();

signals:
    // The view was redrawn (after a capture, a zoom, a scroll).
    void viewChanged();

private:
    void buildControls();
    void buildSearch(QWidget* panel);
    void buildMenu();
    void buildStatistics();
    LanRunInputs runInputs() const;
    void sbLANRunClick(bool down);
    void end_thread_lan();
    void runFinished();
    void refreshStatistics();
    void findClick(bool forward);
    void convertFindFields(FindValue::Field source);
    TFindParam findParam(std::span<const uint8_t>& data) const;
    void applyZoom();
    void scrollMoved(int value);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void drawGeneratorBit(double x, double y, bool first);
    // Names, colours and choosers after a channel change.
    void applyChannels();
    void placeCaptions();
    // Entering or leaving generator mode (request 9 on leaving).
    void generatorModeChanged(bool on);
    void generatorTableChanged(int first, int last);
    void clear_lan_patch();
    void showPatchButtons(bool on);
    // "Fд=": the external frequency field's value applied and written back.
    void applyExtFrequency();
    double extFrequencyHz() const;

    page::BenchContext& context_;
    LanOptions options_;
    LanData data_;
    LanChannels channels_ = default_lan_channels();
    LanChannelNames names_ = default_lan_channel_names();
    std::array<QLabel*, kLanChannels> captions_{};
    TfmLANSetup* setup_ = nullptr;
    int setup_ch_ = -1;
    GeneratorPanel* gen_ = nullptr;
    bool generator_mode_ = false;
    QAction* miLANCG_ = nullptr;
    QAction* miLANCGSized_ = nullptr;
    QAction* miLANKeepOUT_ = nullptr;
    QAction* miLANPatch_ = nullptr;
    LanPatch patch_;
    std::array<LanLevelSummary, 2> patch_summary_;
    QToolButton* spbtPatch_ = nullptr;
    QToolButton* spbtPatchLeft_ = nullptr;
    QToolButton* spbtPatchRight_ = nullptr;
    QToolButton* sbLANExtSampling_ = nullptr;
    QToolButton* sbLANExtEdgeRising_ = nullptr;
    QToolButton* sbLANExtEdgeFailling_ = nullptr;
    QToolButton* sbLANExtFrec_ = nullptr;
    QLineEdit* edLANExtFrec_ = nullptr;
    double ext_khz_ = 100;
    std::array<LanLevelSummary, 2> summary_;
    LanFinder finder_;
    FindValue find_value_;
    std::unique_ptr<LanRunner> runner_;
    LanReading reading_;

    controls::TOscKnob* knLANFrecDiv_ = nullptr;
    QLabel* pnLANViewReadType_ = nullptr;
    QToolButton* sbLANRun_ = nullptr;
    QToolButton* sbLANModeBusA_ = nullptr;
    QToolButton* sbLANModeBusG_ = nullptr;
    QToolButton* sbLANTrigger_ = nullptr;
    QToolButton* sbLANTriggerMask_ = nullptr;
    QToolButton* sbLANTriggerEdgeRising_ = nullptr;
    QToolButton* sbLANTriggerMaskOnBusB_ = nullptr;
    QLineEdit* edLANTriggerMask_ = nullptr;
    QComboBox* cbLANTriggerEdgeCh_ = nullptr;
    QComboBox* cbLANZoom_ = nullptr;
    QScrollBar* scbrLAN_ = nullptr;
    QLabel* lbLANTimeUnit_ = nullptr;
    QLabel* lbLANMarkers_ = nullptr;
    controls::ScopeChart* chLAN_ = nullptr;
    int marker_[2] = {-1, -1};
    QLineEdit* edLANFindBIN_ = nullptr;
    QLineEdit* edLANFindHEX_ = nullptr;
    QLineEdit* edLANFindDEC_ = nullptr;
    QRadioButton* rbLANFindSourceBusA_ = nullptr;
    QRadioButton* rbLANFindSourceBusB_ = nullptr;
    QRadioButton* rbLANFindSourceEdgeRising_ = nullptr;
    QRadioButton* rbLANFindSourceEdgeFailling_ = nullptr;
    QRadioButton* rbLANFindSourceEdgeFall_ = nullptr;
    QComboBox* cbLANFindCh_ = nullptr;
    QMenu* menu_ = nullptr;
    QDialog* stat_ = nullptr;
    double centre_ = 0;  // scroll position: centre of the visible span
    bool drawing_ = false;
    int draw_bit_ = -1;
    bool draw_value_ = false;
    int last_row_ = -1;
    bool in_redraw_ = false;
    std::unique_ptr<decoders::DecoderHost> decoder_host_;
    QPointer<QDialog> decoders_[2];
};

}  // namespace bench::logic
