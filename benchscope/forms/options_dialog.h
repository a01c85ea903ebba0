// TfmOptions ("Настройка"): the options of the analog pages and of the logic
// analyser ("opt" section). OK copies the controls into BenchContext::options
// and BenchContext::lanOptions and tells the pages;
// Cancel, or closing the dialog any other way, puts the controls back to the
// options in force.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QSpinBox;
class QTabWidget;

namespace bench::page {
class BenchContext;
}
namespace bench::shell {
struct AnalogOptions;
}  // namespace bench::shell
namespace bench::logic {
struct LanOptions;
}

namespace bench::forms {

class TfmOptions : public QDialog {
    Q_OBJECT
public:
    enum class Page { Oscilloscope, Spectrum, Recorder, Logic };

    explicit TfmOptions(page::BenchContext& context, QWidget* parent = nullptr);

    void showPage(Page page);
    Page currentPage() const;
    // "-MOTOR" hides the spectrum page.
    void setSpectrumVisible(bool visible);

    // Options -> controls, and back.
    void loadControls();
    void storeControls(shell::AnalogOptions& options) const;
    void storeLanControls(logic::LanOptions& options) const;

    void btnOkClick();
    void btnCancelClick();

    // For tests and the language files.
    QComboBox* oscPipeSize() const { return cbOscSamplePipe_; }
    QComboBox* fftPipeSize() const { return cbFFTSamplePipe_; }
    QSpinBox* oscPreTriggerBuffer() const { return udOscPassSampleBuf_; }
    QSpinBox* oscPreTriggerPipe() const { return udOscPassSamplePipe_; }
    QCheckBox* checkBox(const QString& key) const;
    // The logic analyser's page.
    QComboBox* lanThreshold() const { return cbLANIndexBuf_; }
    QComboBox* lanDepth() const { return cbLANMemSize_; }
    QComboBox* lanExtClockChannel() const { return cbLANChExtSmpl_; }
    QSpinBox* lanPreTriggerBuffer() const { return udLANPreTrgBuf_; }
    QSpinBox* lanPreTriggerPipe() const { return udLANPreTrgPipe_; }
    // Bus A channel k drawn after a streamed capture (lan_use_ch_mask).
    QCheckBox* lanUseChannel(int k) const { return chbLANUseCh_[k]; }

public slots:
    void reject() override;

private:
    QCheckBox* addCheck(QWidget* page, const char* key, const QString& text);
    void buildLanPage();

    page::BenchContext& context_;
    QTabWidget* tabs_ = nullptr;
    QWidget* tsOsc_ = nullptr;
    QWidget* tsFFT_ = nullptr;
    QWidget* tsRec_ = nullptr;
    QComboBox* cbOscIndexBuf_ = nullptr;
    QComboBox* cbOscSamplePipe_ = nullptr;
    QSpinBox* udOscPassSampleBuf_ = nullptr;
    QSpinBox* udOscPassSamplePipe_ = nullptr;
    QComboBox* cbFFTIndexBuf_ = nullptr;
    QComboBox* cbFFTSamplePipe_ = nullptr;
    QSpinBox* udFFTCountKniHam_ = nullptr;
    QSpinBox* udRecIndexDisable_ = nullptr;
    QSpinBox* udRecIndexHide_ = nullptr;
    QWidget* tsLAN_ = nullptr;
    QComboBox* cbLANIndexBuf_ = nullptr;
    QSpinBox* udLANPreTrgBuf_ = nullptr;
    QComboBox* cbLANMemSize_ = nullptr;
    QSpinBox* udLANPreTrgPipe_ = nullptr;
    QComboBox* cbLANChExtSmpl_ = nullptr;
    QCheckBox* chbLANUseCh_[8] = {};
    std::vector<std::pair<QString, QCheckBox*>> checks_;
};

}  // namespace bench::forms
