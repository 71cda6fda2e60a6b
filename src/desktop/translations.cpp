#include "desktop/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace desktop {

QStringList qt_translation_folders() {
    return {QDir(QCoreApplication::applicationDirPath()).filePath("translations"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

QTranslator* install_qt_translations(QCoreApplication& application) {
    // Owned by the application object, which outlives every window.
    auto* translator = new QTranslator(&application);
    for (const QString& folder : qt_translation_folders()) {
        if (translator->load(QLocale(QLocale::Russian, QLocale::Russia), "qtbase", "_", folder)) {
            QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
            if (QCoreApplication::installTranslator(translator)) return translator;
            break;
        }
    }
    delete translator;
    return nullptr;
}

}  // namespace desktop
