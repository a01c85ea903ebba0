/*
 * Builds the list of measuring pages the main window turns into tabs, in tab order. Modes that
 * have no page yet get a PlaceholderPage that shows only its caption.
 */
#include "benchscope/shell/pages.h"

#include "benchscope/analog/fft_page.h"
#include "benchscope/analog/osc_page.h"
#include "benchscope/logic/lan_page.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/shell/placeholder_page.h"

namespace bench::shell {

// The pages are created without a parent, so the caller owns them and must parent or delete them.
QList<MeasuringPage*> createPages(BenchContext& context) {
    // Each mode replaces its placeholder here once its page exists.
    return {
        new analog::OscPage(context),
        new analog::FftPage(context),
        new PlaceholderPage(QStringLiteral("Самописец")),
        new logic::LanPage(context),
        new PlaceholderPage(QStringLiteral("Мотор-тестер")),
    };
}

}  // namespace bench::shell
