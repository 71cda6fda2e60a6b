// Qt's own texts (the Yes/No/OK/Cancel of message boxes, the file dialog,
// the editors' context menus) in Russian, as the rest of the window.
#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;
class QTranslator;

namespace desktop {

// Where Qt's translation files are looked for, first match wins: the
// "translations" folder beside the executable (the Windows package), then
// Qt's own folder.
QStringList qt_translation_folders();

// Installs Qt's Russian translations into `application` and hands back the
// translator (owned by `application`); none when no file was found (the
// window then shows Qt's English texts).
QTranslator* install_qt_translations(QCoreApplication& application);

}  // namespace desktop
