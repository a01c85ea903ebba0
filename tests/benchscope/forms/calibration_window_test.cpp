// The two calibration windows against the virtual instrument.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "benchscope/forms/auto_calibration_window.h"
#include "benchscope/forms/coefficient_calibration_window.h"
#include "benchscope/instrument/calibration.h"
#include "benchscope/instrument/device_binding.h"
#include "benchscope/instrument/device_session.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"
#include "platform/com/runtime.h"
#include "simulator/bench.h"

namespace {

namespace fs = std::filesystem;
namespace ins = bench::instrument;
namespace ui = bench::page::ui;
using bench::forms::TfmAutoClbr;
using bench::forms::TfmClbr;

// Copies the simulator's stored calibration bytes for serial `id` into a value-initialised
// CalibrationBlock. Tests then compare what the instrument holds with what a window wrote or what
// the program uses.
ins::CalibrationBlock committed(const std::string& id) {
    const auto bytes = sim::Bench::instance().calibration(id);
    ins::CalibrationBlock block{};
    std::copy(bytes.begin(), bytes.end(), block.begin());
    return block;
}

// Every test runs inside one COM apartment for the suite. Each test also gets its own runtime and
// cache directories, and UI hooks that answer every dialog without a person.
class CalibrationWindowTest : public ::testing::Test {
protected:
    // S_OK is required exactly, so an apartment that was already initialised (S_FALSE) fails the
    // whole suite.
    static void SetUpTestSuite() {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    // Balances the suite's single CoInitializeEx.
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Both environment values are captured once, on the first SetUp. Later tests see the
        // per-test value written by setenv below and would otherwise nest one test's directory
        // inside another's.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        static const std::string cache = std::getenv("XDG_CACHE_HOME");
        // Example: for AutomaticCalibrationRoundTrip the runtime directory becomes <original
        // XDG_RUNTIME_DIR>/AutomaticCalibrationRoundTrip. It is made private with mode 0700 before
        // being published through the variable.
        const fs::path run = fs::path(runtime) / name;
        fs::create_directories(run);
        chmod(run.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        dir_ = fs::path(cache) / name;
        // The cache directory is emptied first, so a file saved by an earlier run cannot satisfy
        // checks such as the exists test on koef_000403.txt.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ui::Hooks h;
        // Every message text is recorded. Yes/No questions are answered Yes and everything else
        // Ok, so confirmations go ahead and tests can assert on exactly which messages appeared.
        h.message = [this](QWidget*, const ui::Message& m) {
            messages.push_back(m.text);
            return m.buttons == ui::Buttons::YesNo ? ui::Answer::Yes : ui::Answer::Ok;
        };
        // Both file dialogs hand back nextFile verbatim, so a test sets it before clicking Save or
        // Open.
        h.save_file = [this](QWidget*, const ui::FileDialog&) { return nextFile; };
        h.open_file = [this](QWidget*, const ui::FileDialog&) { return nextFile; };
        // The hooks stay installed until TearDown resets hooks_.
        hooks_ = std::make_unique<ui::ScopedHooks>(h);
    }
    void TearDown() override {
        // The context is destroyed first, while the recording hooks are still installed.
        context.reset();
        hooks_.reset();
    }

    // One device, opened as start-up opens it, with its flash loaded.
    void open(const nlohmann::json& device) {
        // "speed" max and a device list of exactly one entry. The entry carries the serial and
        // optional "signals" or "calibration" settings for the simulator.
        sim::Bench::instance().configure(nlohmann::json{{"speed", "max"}, {"devices", {device}}});
        context = std::make_unique<bench::page::BenchContext>();
        ASSERT_TRUE(context->session().device_open());
        // Mirrors start-up: the flash block read at open is kept in the context. It is decoded
        // with the layout for the device kind into the tables in use, with the old-board flag off.
        context->calibrationBlock = *context->session().calibration_flash();
        ins::load_calibration(ins::calibration_layout(context->deviceKind()),
                              context->calibrationBlock, false, context->calibration);
        // Connected only after the start-up load, so the counter sees only emissions caused by the
        // window under test.
        QObject::connect(context.get(), &bench::page::BenchContext::calibrationChanged,
                         [this] { ++calibrationChanges; });
    }

    // Per-test directory under the cache root; file save/open tests write here.
    fs::path dir_;
    std::unique_ptr<ui::ScopedHooks> hooks_;
    std::unique_ptr<bench::page::BenchContext> context;
    // Texts of every message shown through the hooks, in order.
    std::vector<QString> messages;
    QString nextFile;
    // How many times calibrationChanged fired since open(); 1 means the window pushed its result
    // exactly once.
    int calibrationChanges = 0;
};

// Grounded inputs: "Калибровать" measures every range's zero and commits
// offsets that read 0 V; the instrument keeps them across a new open.
TEST_F(CalibrationWindowTest, AutomaticCalibrationRoundTrip) {
    // Both inputs are held at 0 V DC, so every range's measured zero is the grounded reading.
    const char* id = "orvx2_000401";
    open({{"serial", id},
          {"signals",
           {{"A", {{"type", "dc"}, {"value", 0}}}, {"B", {{"type", "dc"}, {"value", 0}}}}}});
    TfmAutoClbr w(*context);
    w.btnClbrClick();
    // The streamed front() is evaluated only on failure, that is, only when messages is non-empty.
    ASSERT_TRUE(messages.empty()) << messages.front().toStdString();

    const ins::CalibrationTables& t = w.tables();
    for (int i = 0; i < ins::kRangeCount; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const QString adcA = w.grid()->item(i, TfmAutoClbr::kAdcA)->text();
        ASSERT_FALSE(adcA.isEmpty());
        // A grounded input reads 0 V with the new offset.
        EXPECT_NEAR(t.offset_a[u] - adcA.toInt() * t.scale_a[u] * 64, 0, 1e-9) << i;
        // Automatic calibration leaves every scale at its reference and moves only offsets.
        EXPECT_DOUBLE_EQ(t.scale_a[u], ins::orvx2_reference_scale(i));
        // Offsets must stay within the reference tolerance, or the next start would reject the
        // block as implausible.
        EXPECT_TRUE(ins::within_reference(t.offset_a[u], ins::orvx2_reference_offset(i))) << i;
        EXPECT_TRUE(ins::within_reference(t.offset_b[u], ins::orvx2_reference_offset(i))) << i;
    }
    // Committed to flash, and taken into use.
    EXPECT_EQ(committed(id), w.block());
    EXPECT_EQ(context->calibrationBlock, w.block());
    EXPECT_EQ(context->calibration, t);
    EXPECT_EQ(calibrationChanges, 1);

    // A new open reads back what was committed.
    context->session().device_close();
    // A fresh session opened after closing the old one reads the flash again. This shows the block
    // persisted in the instrument, not only in the context.
    ins::DeviceSession again;
    ASSERT_TRUE(again.device_open());
    EXPECT_EQ(*again.calibration_flash(), w.block());
}

TEST_F(CalibrationWindowTest, EraseThenWriteStoresNaNWhichTheNextLoadRejects) {
    const char* id = "orvx2_000402";
    open({{"serial", id}});
    TfmAutoClbr w(*context);
    // Erase fills the tables with NaN, and the grid shows it as the text "NaN".
    w.btnEraseClick();
    EXPECT_EQ(w.grid()->item(0, TfmAutoClbr::kZeroA)->text(), QStringLiteral("NaN"));
    // The write itself succeeds even though every value is NaN.
    ASSERT_TRUE(w.btnWriteClick());
    const ins::CalibrationBlock stored = committed(id);
    EXPECT_TRUE(std::isnan(ins::block_double(stored, 0)));
    ins::CalibrationTables tables;
    // The stored block is refused on load. Per the expectation below, the tables in use are the
    // reference tables, not the NaNs.
    EXPECT_FALSE(
        ins::load_calibration(ins::CalibrationLayout::Orvx2, stored, false, tables).plausible);
    // The program keeps working with the reference values.
    EXPECT_EQ(context->calibration, ins::orvx2_reference_tables(false));
}

TEST_F(CalibrationWindowTest, ReadDefaultAndFiles) {
    const char* id = "orvx2_000403";
    open({{"serial", id}, {"calibration", {{"spread", 0.05}}}});
    TfmAutoClbr w(*context);
    // Default must give the reference tables; Read must give exactly the flash block and the
    // tables decoded from it.
    w.btnDefaultClick();
    EXPECT_EQ(w.tables(), ins::orvx2_reference_tables(false));
    w.btnReadClick();
    EXPECT_EQ(w.block(), committed(id));
    EXPECT_EQ(w.tables(), ins::orvx2_tables_from_block(committed(id), false));
    // Nothing reaches the program before a write.
    EXPECT_EQ(calibrationChanges, 0);

    const ins::CalibrationTables read = w.tables();
    // Save is given a name without an extension and must create name + ".txt".
    nextFile = QString::fromStdString((dir_ / "koef_000403").string());
    w.btnSaveClick();
    ASSERT_TRUE(fs::exists(dir_ / "koef_000403.txt"));
    w.btnDefaultClick();
    // The open hook returns nextFile as is, so the full name with ".txt" is needed here.
    nextFile += QStringLiteral(".txt");
    w.btnOpenClick();
    EXPECT_EQ(w.tables(), read);
    EXPECT_TRUE(messages.empty());

    // A file of the other layout is refused.
    const fs::path other = dir_ / "older.txt";
    {
        // An older-layout window saves its coefficients to `other`. The scope destroys it before
        // the orvx2 window opens the file.
        TfmClbr older(*context);
        nextFile = QString::fromStdString(other.string());
        older.btnSaveClick();
    }
    // Opening a file of the other layout gives exactly one message and leaves the window's tables
    // as they were.
    w.btnOpenClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(w.tables(), read);
}

TEST_F(CalibrationWindowTest, AWriteTheInstrumentDoesNotAcknowledgeIsNotCommitted) {
    const char* id = "orvx2_000404";
    open({{"serial", id}});
    const ins::CalibrationBlock before = committed(id);
    const ins::CalibrationTables tablesBefore = context->calibration;
    // A Drop reply fault is registered for this device so that the write goes unacknowledged.
    sim::Bench::instance().addReplyFault(id, {8, sim::ReplyFaultKind::Drop, 0, -1});
    TfmAutoClbr w(*context);
    w.btnDefaultClick();
    // The write reports failure and shows one message starting with the text checked below.
    EXPECT_FALSE(w.btnWriteClick());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith(
        QStringLiteral("Не удалось записать коэффициенты калибровки в прибор.")));
    // Neither the flash nor the tables in use change when the instrument does not acknowledge.
    EXPECT_EQ(committed(id), before);
    EXPECT_EQ(context->calibration, tablesBefore);
}

TEST_F(CalibrationWindowTest, NoInstrumentIsSaidSo) {
    // An empty device list means no instrument can be opened.
    sim::Bench::instance().configure(
        nlohmann::json{{"speed", "max"}, {"devices", nlohmann::json::array()}});
    context = std::make_unique<bench::page::BenchContext>();
    TfmAutoClbr w(*context);
    // Calibrate reports exactly the "not connected" message.
    w.btnClbrClick();
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("Прибор не подключен.")});
    TfmClbr c(*context);
    // The coefficient window's Write reports too, bringing the count to two.
    c.btnWriteKClick();
    EXPECT_EQ(messages.size(), 2u);
}

TEST_F(CalibrationWindowTest, ExtraButtonsOnlyWithTheSwitch) {
    sim::Bench::instance().configure(
        nlohmann::json{{"speed", "max"}, {"devices", nlohmann::json::array()}});
    context = std::make_unique<bench::page::BenchContext>();
    TfmAutoClbr w(*context);
    // By default Erase is hidden while Calibrate is shown; setExtraButtonsVisible(true) reveals
    // Erase.
    EXPECT_TRUE(w.button(QStringLiteral("btnErase"))->isHidden());
    EXPECT_FALSE(w.button(QStringLiteral("btnClbr"))->isHidden());
    w.setExtraButtonsVisible(true);
    EXPECT_FALSE(w.button(QStringLiteral("btnErase"))->isHidden());
}

// The coefficients read in full in a window of ordinary size, and Escape
// closes either window, as a technician expects of a small tool window.
TEST_F(CalibrationWindowTest, CoefficientsReadInFullAndEscapeCloses) {
    open({{"serial", "orvx2_000403"}});
    // Values with many significant digits are put into the tables in use before the window is
    // built, so the grid must show them in full.
    context->calibration.offset_a[3] = -3.71326e-06;
    context->calibration.scale_b[5] = -0.000123456789012;
    TfmAutoClbr w(*context);
    // An ordinary window size; the columns must fit their text without the test widening them.
    w.resize(520, 420);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QTableWidget* grid = w.grid();
    const QFontMetrics metrics(grid->font());
    const int coefficientColumns[] = {TfmAutoClbr::kZeroA, TfmAutoClbr::kZeroB, TfmAutoClbr::kKumnA,
                                      TfmAutoClbr::kKumnB};
    // The header sizes its sections once the event loop runs.
    auto cutOff = [&] {
        // Collects every coefficient cell whose text, measured with the grid's font, is wider than
        // its column.
        std::vector<std::string> cut;
        for (int row = 0; row < grid->rowCount(); ++row)
            for (int col : coefficientColumns) {
                const QString text = grid->item(row, col)->text();
                if (grid->columnWidth(col) < metrics.horizontalAdvance(text))
                    cut.push_back(text.toStdString());
            }
        return cut;
    };
    (void)QTest::qWaitFor([&] { return cutOff().empty(); }, 2000);
    // The wait result is ignored on purpose; this expectation reports any cells still cut off
    // after up to 2 s.
    EXPECT_EQ(cutOff(), std::vector<std::string>{});
    // The text matches the stored value exactly, with no rounding beyond six significant digits.
    EXPECT_EQ(grid->item(3, TfmAutoClbr::kZeroA)->text(), QStringLiteral("-3.71326e-06"));

    // Escape goes to the grid, which holds focus in the window, and must hide the whole window.
    QTest::keyClick(w.grid(), Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());

    TfmClbr c(*context);
    c.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
    // In the coefficient window, Escape typed into the U0 line edit closes the window.
    QTest::keyClick(c.newU0(), Qt::Key_Escape);
    EXPECT_FALSE(c.isVisible());
}

// Older devices: pairs set in the window are used at once and written with
// the device's type and number.
TEST_F(CalibrationWindowTest, CoefficientWindowSetWriteAndRead) {
    // An older-layout device, identified by its serial prefix.
    const char* id = "oltde_000411";
    open({{"serial", id}});
    TfmClbr w(*context);
    // Channel A's high pair is the one used for range 10.
    EXPECT_EQ(w.pair(TfmClbr::kAHigh).u0, context->calibration.offset_a[10]);

    w.select(TfmClbr::kBLow);
    // A decimal comma is accepted: "2,6" is stored as 2.6.
    w.newU0()->setText(QStringLiteral("2,6"));
    w.newK()->setText(QStringLiteral("7.5e-05"));
    // Set applies the pair at once. The B low pair lands in range 0's offset_b and scale_b, with
    // one change signal.
    w.btnSetClick();
    EXPECT_EQ(w.pair(TfmClbr::kBLow), (ins::CoefficientPair{2.6, 7.5e-05}));
    EXPECT_DOUBLE_EQ(context->calibration.offset_b[0], 2.6);
    EXPECT_DOUBLE_EQ(context->calibration.scale_b[0], 7.5e-05);
    EXPECT_EQ(calibrationChanges, 1);

    // "\/" copies channel A's pair of the selected range to channel B.
    w.select(TfmClbr::kAHigh);
    // Copy-down takes the selected range's channel A pair into channel B.
    w.btnCopyDownClick();
    EXPECT_EQ(w.pair(TfmClbr::kBHigh), w.pair(TfmClbr::kAHigh));

    // Type 3 and number 42 must land in the block's two identity bytes.
    w.setDeviceIdentity(3, 42);
    ASSERT_TRUE(w.btnWriteKClick());
    const ins::CalibrationBlock stored = committed(id);
    EXPECT_EQ(ins::older_coefficients_from_block(stored), w.coefficients());
    EXPECT_EQ(stored[ins::kOlderDeviceTypeByte], 3);
    EXPECT_EQ(stored[ins::kOlderDeviceNumberByte], 42);
    const ins::OlderCoefficients written = w.coefficients();

    w.btnDefaultKClick();
    EXPECT_EQ(w.coefficients(), ins::older_reference_coefficients());
    // The identity is overwritten with 255 and 0, so Read has to bring back 3 and 42 from the
    // flash.
    w.setDeviceIdentity(255, 0);
    w.btnReadKClick();
    EXPECT_EQ(w.coefficients(), written);
    EXPECT_EQ(w.deviceType(), 3);
    EXPECT_EQ(w.deviceNumber(), 42);
    EXPECT_TRUE(messages.empty());
}

TEST_F(CalibrationWindowTest, CoefficientFitFromTheTable) {
    open({{"serial", "oltde_000412"}});
    TfmClbr w(*context);
    w.select(TfmClbr::kAHigh);
    const ins::CoefficientPair used = w.pair(TfmClbr::kAHigh);
    // The "true" pair is the used one shifted by +3% in offset and −3% in slope.
    const ins::CoefficientPair truth{used.u0 * 1.03, used.k * 0.97};
    // What BenchScope showed with `used` for codes whose true voltage the
    // reference meter gives.
    int row = 0;
    // Both voltages are linear in the code, so an exact fit exists. For example, code 2000 gives
    // measured = used.u0 − 2000·used.k and reference = 1.03·used.u0 − 2000·0.97·used.k.
    for (double code : {2000.0, 12000.0, 22000.0, 32000.0, 42000.0}) {
        const double measured = used.u0 - code * used.k;
        const double reference = truth.u0 - code * truth.k;
        // Values are printed with 6 decimals, which is why the fit is checked to 0.01 and 1e-6
        // rather than exactly.
        w.setRow(row++, QString::number(measured, 'f', 6), QString::number(reference, 'f', 6));
    }
    // setRow also fills the Code column from the measured value.
    EXPECT_FALSE(w.grid()->item(0, TfmClbr::kCode)->text().isEmpty());
    w.btnCalcClick();
    ASSERT_TRUE(w.fit().has_value());
    EXPECT_NEAR(w.fit()->pair.u0, truth.u0, 0.01);
    EXPECT_NEAR(w.fit()->pair.k, truth.k, 1e-6);
    EXPECT_TRUE(w.errorMeasuredLabel()->text().startsWith(QStringLiteral("dUиз = ")));
    EXPECT_TRUE(w.errorCorrectedLabel()->text().startsWith(QStringLiteral("dUиз` кр= ")));
    EXPECT_FALSE(w.grid()->item(0, TfmClbr::kCorrected)->text().isEmpty());
    // Correcting with the fitted pair must shrink the error.
    EXPECT_LT(w.fit()->error_corrected, w.fit()->error_measured);

    // Take makes the fitted pair current for A high and writes it into range 10 of the tables in
    // use.
    w.btnTakeClick();
    EXPECT_EQ(w.pair(TfmClbr::kAHigh), w.fit()->pair);
    EXPECT_DOUBLE_EQ(context->calibration.offset_a[10], w.fit()->pair.u0);

    // Too few rows: the fit error message.
    w.btnClrAllClick();
    // A single row is too few points to fit. Calc shows only "Ошибка калибровки" and clears the
    // previous fit.
    w.setRow(0, QStringLiteral("1"), QStringLiteral("1"));
    w.btnCalcClick();
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("Ошибка калибровки")});
    EXPECT_FALSE(w.fit().has_value());
}

TEST_F(CalibrationWindowTest, UconstTakesTheMeanIntoTheCurrentRow) {
    open({{"serial", "oltde_000413"}});
    TfmClbr w(*context);
    int asked = -1;
    // The stub records which channel was asked for and always supplies a mean of 1.5.
    w.setMeanSource([&asked](int channel, double* v) {
        asked = channel;
        *v = 1.5;
        return true;
    });
    w.select(TfmClbr::kBLow);
    // Row 3 is current, so Uconst must fill row 3 and then move on.
    w.grid()->setCurrentCell(3, TfmClbr::kMeasured);
    w.btnUconstClick();
    // With a B pair selected, the mean is requested for channel 1.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(w.grid()->item(3, TfmClbr::kMeasured)->text(), QStringLiteral("1.50000"));
    const ins::CoefficientPair p = w.pair(TfmClbr::kBLow);
    // The code is derived from 1.5 V with the selected pair and shown with 3 decimals.
    EXPECT_EQ(w.grid()->item(3, TfmClbr::kCode)->text(),
              QString::number(ins::coefficient_code(1.5, p), 'f', 3));
    EXPECT_EQ(w.grid()->currentRow(), 4);

    // With no mean source, Uconst shows one message.
    w.setMeanSource({});
    w.btnUconstClick();
    EXPECT_EQ(messages.size(), 1u);
}

}  // namespace
