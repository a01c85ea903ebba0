// Qt's own texts (the buttons of file dialogs and message boxes) in the
// interface language. The interface's own texts are built in, in Russian.
#pragma once

#include <QString>

class QCoreApplication;

namespace bench::shell {

// Loads Qt's translation for `language` ("ru", "en", ...) from Qt's
// translations folder and installs it in the application. False when there is
// none (the package qt6-translations-l10n is not installed): Qt's texts then
// stay English.
bool install_qt_translations(QCoreApplication& app, const QString& language);

}  // namespace bench::shell
