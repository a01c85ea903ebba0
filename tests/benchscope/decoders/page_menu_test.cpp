// The decoder windows opened from the logic-analyser page's menu: they read
// the page's capture and move its markers.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <cstdlib>
#include <string>

#include "benchscope/decoders/decoder_windows.h"
#include "benchscope/logic/lan_page.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"
#include "platform/ini/IniFile.h"
#include "tests/benchscope/decoders/wave.h"

namespace bench::decoders {
namespace {

// Drives the logic-analyser page headlessly with real input events. A synthetic UART capture is
// shown and the UART decoder window is opened from the menu, decoded and double-clicked to move a
// marker. New channel names from an ini file then refill the open window's chooser, and the SPI
// window opens. Every message box is captured and must stay empty.
TEST(LanPageDecoders, MenuOpensWindowsThatReadThePageAndMoveItsMarkers) {
    QStringList messages;
    // Each message box's text is recorded and answered Ok so no dialog blocks the run.
    page::ui::ScopedHooks hooks(page::ui::Hooks{[&](QWidget*, const page::ui::Message& m) {
                                                    messages << m.text;
                                                    return page::ui::Answer::Ok;
                                                },
                                                nullptr, nullptr, nullptr, nullptr});
    page::BenchContext context;
    logic::LanPage page(context);
    page.resize(1200, 700);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    testing::UartWave w;
    w.fd = 1e6;
    w.lead = 0.0002;
    logic::LanCapture c;
    // The three frames sit on bit 4 of bus A, so the RxD chooser below must reach index 4 (A.4).
    c.a = w.samples({0x31, 0x32, 0x33}, nullptr, 4);
    c.td = 1e-6;
    page.showCapture(c);

    QAction* uart = page.findChild<QAction*>(QStringLiteral("miLANUART"));
    ASSERT_NE(uart, nullptr);
    uart->trigger();
    auto* win = page.findChild<TfmLAN_UART*>();
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(win->isVisible());
    // A second trigger must reuse the open window, not create another.
    uart->trigger();  // the same window again
    EXPECT_EQ(page.findChildren<TfmLAN_UART*>().size(), 1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win));

    win->cbChRxD()->setFocus();
    while (win->cbChRxD()->currentIndex() < 4) QTest::keyClick(win->cbChRxD(), Qt::Key_Down);
    QTest::mouseClick(win->spbtDeCode(), Qt::LeftButton);
    QTableWidget* t = win->table();
    // Row index 2, column 2 holds the third byte, 0x33, in hex.
    EXPECT_EQ(t->item(2, 2)->text(), "33");
    ASSERT_EQ(win->rxdTimes().size(), 3u);

    const QRect r = t->visualItemRect(t->item(1, 2));
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, r.center());
    // Marker times are in chart units, so dividing by the multiplier gives seconds to compare with
    // byte 2's start.
    EXPECT_NEAR(page.markerTime(1) / page.data().multiplier, win->rxdTimes()[1], 1e-9);

    // New channel names reach the open window: its chooser refills and the
    // keyword rule picks the renamed channel.
    const std::string ini = std::string(std::getenv("HOME")) + "/decoder_names.ini";
    {
        ini::IniFile f(ini);
        // Renaming A.6 to hold "RxD" should override the user's earlier pick of index 4 once the
        // chooser refills.
        f.WriteString("ch", "name_a6", "RxD датчика");
        page.loadSettings(f);
    }
    EXPECT_EQ(win->cbChRxD()->itemText(6), "RxD датчика");
    EXPECT_EQ(win->cbChRxD()->currentIndex(), 6);

    QAction* spi = page.findChild<QAction*>(QStringLiteral("miLANSPI"));
    ASSERT_NE(spi, nullptr);
    spi->trigger();
    EXPECT_NE(page.findChild<TfmLAN_SPI*>(), nullptr);
    // No step may have raised a message box; any that did are printed.
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

}  // namespace
}  // namespace bench::decoders
