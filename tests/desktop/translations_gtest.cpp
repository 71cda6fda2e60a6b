// Qt's standard dialogs speak Russian once the translations are installed.
#include "desktop/translations.h"

#include "desktop/support/qt_app.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

namespace {

TEST(QtTranslations, MessageBoxAndFileDialogButtonsAreRussian) {
    desktop_test::ensure_application();
    const QLocale before;
    QTranslator* translator = desktop::install_qt_translations(*QCoreApplication::instance());
    ASSERT_NE(translator, nullptr) << "qtbase_ru.qm in none of "
                                   << desktop::qt_translation_folders().join(", ").toStdString();

    QMessageBox box(QMessageBox::Question, "Удалить запуск?", "Удалить?", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove('&'), "Да");
    EXPECT_EQ(box.button(QMessageBox::No)->text().remove('&'), "Нет");
    QMessageBox ok(QMessageBox::Information, "Экспорт", "Файл готов", QMessageBox::Ok);
    EXPECT_EQ(ok.button(QMessageBox::Ok)->text().remove('&'), "OK");

    QFileDialog dialog(nullptr, "Сохранить экспорт");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QStringList texts;
    for (auto* b : buttons->buttons()) texts << b->text().remove('&');
    EXPECT_TRUE(texts.contains("Сохранить")) << texts.join(", ").toStdString();
    EXPECT_TRUE(texts.contains("Отмена")) << texts.join(", ").toStdString();

    QCoreApplication::removeTranslator(translator);
    delete translator;
    QLocale::setDefault(before);
}

}  // namespace
