// A page whose mode is not built yet: shows its title.
#pragma once

#include "benchscope/page/measuring_page.h"

namespace bench::shell {

class PlaceholderPage final : public page::MeasuringPage {
    Q_OBJECT
public:
    explicit PlaceholderPage(QString title, QWidget* parent = nullptr);
    QString pageTitle() const override { return title_; }

private:
    QString title_;
};

}  // namespace bench::shell
