#pragma once

class QCoreApplication;
class QTranslator;

// Loads Qt's own Russian texts (standard buttons, text field menus, file dialogs) into the whole
// process, so that the applications the launcher hosts show them too. The translator belongs to
// `app`; null when Qt's translations are not installed.
QTranslator* InstallQtTranslations(QCoreApplication& app);
