// The five measuring pages of the main window, in tab order.
#pragma once

#include <QList>

namespace bench::shell {

class BenchContext;
class MeasuringPage;

// tsOsc, tsFFT, tsRec, tsLAN, tsMotorTester.
QList<MeasuringPage*> createPages(BenchContext& context);

}  // namespace bench::shell
