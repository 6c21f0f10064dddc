// Everything the window asks of the user in a box of its own, or hands to the desktop:
// message boxes, the folder browser, the save and open dialogs, modal forms, the tray balloon
// and the browser. The window borrows one Dialogs; tests hand it a fake that answers without
// a modal loop. Window thread only.
#pragma once

#include <QString>
#include <QStringList>

class QDialog;
class QFileDialog;
class QSystemTrayIcon;
class QWidget;

enum class TMsgIcon { Error, Warning, Question, Information };

/// What the save dialog shows and proposes.
struct TSaveDialogOptions {
  QString Title;
  QString FileName;        // proposed name
  QStringList Filters;     // "Description (*.ext)"
  QString DefaultSuffix;   // added when the name typed has none
  QString Folder;          // where the dialog opens
};

class Dialogs {
public:
  virtual ~Dialogs() = default;
  /// A box with an OK button.
  virtual void Message(QWidget* Parent, const QString& Caption, const QString& Text, TMsgIcon Icon) = 0;
  /// Question icon, Yes and No, No the default. True for Yes.
  virtual bool Ask(QWidget* Parent, const QString& Caption, const QString& Text) = 0;
  /// The folder browser; an empty result means cancelled.
  virtual QString BrowseFolder(QWidget* Parent, const QString& Text, const QString& Start) = 0;
  /// The save dialog; an empty result means cancelled. An existing file is replaced without asking.
  virtual QString SaveFileName(QWidget* Parent, const TSaveDialogOptions& Options) = 0;
  /// Shows a form modally and returns its result.
  virtual int RunModal(QDialog& Form) = 0;
  /// The notice balloon of the notification-area icon.
  virtual void Balloon(QSystemTrayIcon& Icon, const QString& Title, const QString& Text, int Milliseconds) = 0;
  /// The open dialog for one existing file; an empty result means cancelled.
  virtual QString OpenFileName(QWidget* Parent, const QString& Title, const QStringList& Filters,
                               const QString& Folder) = 0;
  /// Hands an address to the desktop's browser; false when none started.
  virtual bool OpenUrl(const QString& Url) = 0;
};

/// Makes a file dialog Qt's own (its texts are translated; the desktop's own may speak
/// another language), with sizes, types and dates in Spanish and every column wide enough
/// for its header. Before the dialog is shown.
void MakeSpanishFileDialog(QFileDialog& Dialog);

/// The real boxes of the desktop.
class TQtDialogs : public Dialogs {
public:
  void Message(QWidget* Parent, const QString& Caption, const QString& Text, TMsgIcon Icon) override;
  bool Ask(QWidget* Parent, const QString& Caption, const QString& Text) override;
  QString BrowseFolder(QWidget* Parent, const QString& Text, const QString& Start) override;
  QString SaveFileName(QWidget* Parent, const TSaveDialogOptions& Options) override;
  int RunModal(QDialog& Form) override;
  void Balloon(QSystemTrayIcon& Icon, const QString& Title, const QString& Text, int Milliseconds) override;
  QString OpenFileName(QWidget* Parent, const QString& Title, const QStringList& Filters,
                       const QString& Folder) override;
  bool OpenUrl(const QString& Url) override;
};
