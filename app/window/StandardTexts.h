// Qt's own Spanish texts (standard buttons, file dialogs, edit menus) for this Spanish window,
// whatever the user's locale says. Window thread, before the first window.
#pragma once

class QCoreApplication;

/// Installs Qt's Spanish translation on `App`; false, and Qt's English stays, when the
/// translation files are not installed.
bool LoadSpanishStandardTexts(QCoreApplication& App);
