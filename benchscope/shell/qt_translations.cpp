/*
 * Loads Qt's qtbase translation for a language code from Qt's translations folder and installs it
 * in the application, returning whether it took effect.
 */
#include "benchscope/shell/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace bench::shell {

bool install_qt_translations(QCoreApplication& app, const QString& language) {
    // The translator is parented to app, so once installed it lives as long as the application. A
    // failed load deletes it at once.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_") + language,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace bench::shell
