#include "Dialogs.h"

#include "AppTexts.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>

namespace {
// The window's texts break lines with a carriage return; a label here wants a line feed.
QString ForDisplay(const QString& Text) { return QString::fromStdString(WithLineFeeds(Text.toStdString())); }
} // namespace

void TQtDialogs::Message(QWidget* Parent, const QString& Caption, const QString& Text, TMsgIcon Icon) {
  QMessageBox::Icon Kind = QMessageBox::Information;
  switch (Icon) {
  case TMsgIcon::Error: Kind = QMessageBox::Critical; break;
  case TMsgIcon::Warning: Kind = QMessageBox::Warning; break;
  case TMsgIcon::Question: Kind = QMessageBox::Question; break;
  case TMsgIcon::Information: Kind = QMessageBox::Information; break;
  }
  QMessageBox Box(Kind, Caption, ForDisplay(Text), QMessageBox::Ok, Parent);
  Box.exec();
}

bool TQtDialogs::Ask(QWidget* Parent, const QString& Caption, const QString& Text) {
  QMessageBox Box(QMessageBox::Question, Caption, ForDisplay(Text), QMessageBox::Yes | QMessageBox::No, Parent);
  Box.setDefaultButton(QMessageBox::No);
  return Box.exec() == QMessageBox::Yes;
}

QString TQtDialogs::BrowseFolder(QWidget* Parent, const QString& Text, const QString& Start) {
  return QFileDialog::getExistingDirectory(Parent, Text, Start);
}

QString TQtDialogs::SaveFileName(QWidget* Parent, const TSaveDialogOptions& Options) {
  QFileDialog Dialog(Parent, Options.Title, Options.Folder);
  Dialog.setAcceptMode(QFileDialog::AcceptSave);
  Dialog.setFileMode(QFileDialog::AnyFile);
  Dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  // "Description (*.TXT) (*.txt)" shows its description and matches the last pattern.
  Dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  Dialog.setNameFilters(Options.Filters);
  Dialog.setDefaultSuffix(Options.DefaultSuffix);
  Dialog.selectFile(Options.FileName);
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return {};
  return Dialog.selectedFiles().first();
}

int TQtDialogs::RunModal(QDialog& Form) { return Form.exec(); }

void TQtDialogs::Balloon(QSystemTrayIcon& Icon, const QString& Title, const QString& Text, int Milliseconds) {
  Icon.showMessage(Title, Text, QSystemTrayIcon::Information, Milliseconds);
}

QString TQtDialogs::OpenFileName(QWidget* Parent, const QString& Title, const QStringList& Filters,
                                 const QString& Folder) {
  QFileDialog Dialog(Parent, Title, Folder);
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  Dialog.setFileMode(QFileDialog::ExistingFile);
  Dialog.setNameFilters(Filters);
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return {};
  return Dialog.selectedFiles().first();
}

bool TQtDialogs::OpenUrl(const QString& Url) { return QDesktopServices::openUrl(QUrl(Url)); }
