#include "StandardTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

bool LoadSpanishStandardTexts(QCoreApplication& App) {
  QLocale::setDefault(SpanishLocale());
  // Parented to the application: installed for its whole life.
  auto* Texts = new QTranslator(&App);
  if (!Texts->load("qtbase_es", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete Texts;
    return false;
  }
  return QCoreApplication::installTranslator(Texts);
}
