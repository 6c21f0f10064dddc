// Qt's own Spanish texts (standard buttons, file dialogs, edit menus) for this Spanish window,
// whatever the user's locale says. Window thread, before the first window.
#pragma once

#include <QLocale>

class QCoreApplication;

/// The window's language for what it formats itself (dates, numbers), whatever the desktop's.
inline QLocale SpanishLocale() { return QLocale(QLocale::Spanish, QLocale::Spain); }

/// Makes Spanish the default locale (Qt's dialogs format their dates and sizes with it) and
/// installs Qt's Spanish translation on `App`; false, and Qt's English texts stay, when the
/// translation files are not installed.
bool LoadSpanishStandardTexts(QCoreApplication& App);
