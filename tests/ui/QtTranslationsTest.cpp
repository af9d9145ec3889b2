/*
 * Checks that Qt's own dialog buttons come out in Russian once InstallQtTranslations() has put a
 * translator into the application.
 */
#include "ui/QtTranslations.h"

#include "fixtures/QtPrinting.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

namespace {

TEST(QtTranslations, StandardButtonsReadInRussian)
{
    QTranslator* translator = InstallQtTranslations(*QCoreApplication::instance());
    ASSERT_NE(translator, nullptr) << "Qt's Russian translations (qt6-translations-l10n) are missing";
    QDialogButtonBox buttons(QDialogButtonBox::Close | QDialogButtonBox::Cancel);
    // The texts are copied while the translator is in place, because taking it out sends a
    // language change to the widgets.
    QString close = buttons.button(QDialogButtonBox::Close)->text();
    QString cancel = buttons.button(QDialogButtonBox::Cancel)->text();
    // The rest of the suite expects Qt's own texts.
    QCoreApplication::removeTranslator(translator);
    delete translator;
    EXPECT_EQ(close.remove('&'), "Закрыть");
    EXPECT_EQ(cancel.remove('&'), "Отмена");
}

} // namespace
