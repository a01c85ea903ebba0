// The five measuring pages of the main window, in tab order.
#pragma once

#include <QList>

namespace bench::page {
class BenchContext;
class MeasuringPage;
namespace ui {}
}  // namespace bench::page

namespace bench::shell {

// The shell works with the page interface under these short names.
using page::BenchContext;
using page::MeasuringPage;
namespace ui = page::ui;

// tsOsc, tsFFT, tsRec, tsLAN, tsMotorTester.
QList<MeasuringPage*> createPages(BenchContext& context);

}  // namespace bench::shell
