#include "Dialogs.h"

#include "WindowTexts.h"
#include "AppTexts.h"
#include "StandardTexts.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTreeView>
#include <QUrl>

#include <algorithm>

namespace {
// The window's texts break lines with a carriage return; a label here wants a line feed.
QString ForDisplay(const QString& Text) { return QString::fromStdString(WithLineFeeds(Text.toStdString())); }

// The file list's size, type and date columns, which Qt formats in the desktop's language
// (and names a folder in English whatever the translation), said again in Spanish.
class TSpanishFileColumns : public QIdentityProxyModel {
public:
  using QIdentityProxyModel::QIdentityProxyModel;
  // The order is that of QFileSystemModel's columns, 0 to 3: data and the width loop compare these
  // values with real column numbers.
  enum { NameColumn, SizeColumn, TypeColumn, DateColumn };

  QVariant data(const QModelIndex& Index, int Role) const override {
    const auto* Files = qobject_cast<const QFileSystemModel*>(sourceModel());
    // Only displayed text is replaced. Icons, alignment and the other roles, the name column, and
    // a source that is no QFileSystemModel keep the base answer.
    if (Role != Qt::DisplayRole || !Files || Index.column() == NameColumn)
      return QIdentityProxyModel::data(Index, Role);
    // Index belongs to this proxy, and the file model accepts only its own indexes, so it is
    // mapped first.
    const QFileInfo Info = Files->fileInfo(mapToSource(Index));
    const QLocale Spanish = SpanishLocale();
    switch (Index.column()) {
    case SizeColumn:
      return Info.isDir() ? QString() : Spanish.formattedDataSize(Info.size());
    case TypeColumn:
      // A folder takes its name from the replaceable texts; a file takes the description of its
      // MIME type.
      return Info.isDir() ? QString::fromStdString(SFolderType.Text()) : Mimes.mimeTypeForFile(Info).comment();
    case DateColumn:
      return Spanish.toString(Info.lastModified(), QLocale::ShortFormat);
    default:
      return QIdentityProxyModel::data(Index, Role);
    }
  }

private:
  QMimeDatabase Mimes;
};

/// Widens a file dialog as it is first shown, when its list is laid out, until every column
/// of the list shows whole.
class TWideEnoughForColumns : public QObject {
public:
  TWideEnoughForColumns(QTreeView* List, QObject* Parent) : QObject(Parent), List(List) {}

  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::Show || Done) return false;
    Done = true;
    auto* Dialog = static_cast<QWidget*>(Watched);
    QHeaderView* Header = List->header();
    int Columns = 0;
    for (int Column = 0; Column < Header->count(); ++Column)
      if (!Header->isSectionHidden(Column)) Columns += Header->sectionSize(Column);
    const int Missing = Columns - Header->viewport()->width();
    if (Missing <= 0) return false;
    int Width = Dialog->width() + Missing;
    if (QScreen* Screen = Dialog->screen()) Width = std::min(Width, Screen->availableGeometry().width());
    // On a narrow screen the names give up what is still missing, down to a short name.
    const int Left = Missing - (Width - Dialog->width());
    if (Left > 0) {
      const int Name = Header->sectionSize(0);
      const int Shortest = List->fontMetrics().horizontalAdvance(QString(16, 'n'));
      Header->resizeSection(0, std::max(std::min(Name, Shortest), Name - Left));
    }
    Dialog->resize(Width, Dialog->height());
    return false;
  }

private:
  QTreeView* List;
  bool Done = false;
};

} // namespace

void MakeSpanishFileDialog(QFileDialog& Dialog) {
  Dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  Dialog.setLocale(SpanishLocale());
  Dialog.setProxyModel(new TSpanishFileColumns(&Dialog));
  auto* List = Dialog.findChild<QTreeView*>("treeView");
  if (!List) return;
  QHeaderView* Header = List->header();
  const QFontMetrics HeaderFont(Header->font());
  const QFontMetrics RowFont(List->font());
  // Room for the sort arrow and the section's margins beside the text.
  const int Around = 2 * Header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, Header) +
                     Header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, Header) + 12;
  const QDateTime Widest(QDate(2000, 12, 28), QTime(23, 58));
  for (int Column = 0; Column < Header->count(); ++Column) {
    const QString Title = Dialog.proxyModel()->headerData(Column, Qt::Horizontal).toString();
    int Wanted = HeaderFont.horizontalAdvance(Title) + Around;
    if (Column == TSpanishFileColumns::SizeColumn)
      Wanted = std::max(Wanted, RowFont.horizontalAdvance(SpanishLocale().formattedDataSize(1023LL * 1024 * 1024)) + 16);
    if (Column == TSpanishFileColumns::DateColumn)
      Wanted = std::max(Wanted, RowFont.horizontalAdvance(SpanishLocale().toString(Widest, QLocale::ShortFormat)) + 16);
    if (Column == TSpanishFileColumns::TypeColumn) {
      // The types of the files the dialog opens on, read before it opens (the list fills
      // later), by their names alone; a few hundred are enough to see the long ones.
      Wanted = std::max(Wanted, RowFont.horizontalAdvance(QString(18, 'n')));
      const QMimeDatabase Mimes;
      QDirIterator Files(Dialog.directory().absolutePath(), QDir::Files | QDir::NoDotAndDotDot);
      for (int Seen = 0; Seen < 300 && Files.hasNext(); ++Seen) {
        const QString Type = Mimes.mimeTypeForFile(Files.nextFileInfo(), QMimeDatabase::MatchExtension).comment();
        Wanted = std::max(Wanted, RowFont.horizontalAdvance(Type) + 16);
      }
    }
    if (Header->sectionSize(Column) < Wanted) Header->resizeSection(Column, Wanted);
  }
  // Opened at its usual size the list would hide the last columns behind its right edge:
  // the dialog opens as much wider as the columns need.
  Dialog.installEventFilter(new TWideEnoughForColumns(List, &Dialog));
}

void TQtDialogs::Message(QWidget* Parent, const QString& Caption, const QString& Text, TMsgIcon Icon) {
  // Gives Kind a value even if Icon holds none of the enumerators.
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
  // Escape and the box's close button count as No, so true needs a press of Yes itself.
  return Box.exec() == QMessageBox::Yes;
}

QString TQtDialogs::BrowseFolder(QWidget* Parent, const QString& Text, const QString& Start) {
  QFileDialog Dialog(Parent, Text, Start);
  Dialog.setFileMode(QFileDialog::Directory);
  Dialog.setOption(QFileDialog::ShowDirsOnly, true);
  MakeSpanishFileDialog(Dialog);
  // The list is tested before first(), which must not be called on an empty one.
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return {};
  return Dialog.selectedFiles().first();
}

QString TQtDialogs::SaveFileName(QWidget* Parent, const TSaveDialogOptions& Options) {
  QFileDialog Dialog(Parent, Options.Title, Options.Folder);
  Dialog.setAcceptMode(QFileDialog::AcceptSave);
  Dialog.setFileMode(QFileDialog::AnyFile);
  Dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  // "Description (*.TXT) (*.txt)" shows its description and matches the last pattern.
  Dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  Dialog.setNameFilters(Options.Filters);
  // Applied by Qt to a typed name without an extension: with "txt", "Historial" comes back as
  // "Historial.txt".
  Dialog.setDefaultSuffix(Options.DefaultSuffix);
  Dialog.selectFile(Options.FileName);
  MakeSpanishFileDialog(Dialog);
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return {};
  return Dialog.selectedFiles().first();
}

int TQtDialogs::RunModal(QDialog& Form) { return Form.exec(); }

void TQtDialogs::Balloon(QSystemTrayIcon& Icon, const QString& Title, const QString& Text, int Milliseconds) {
  // The time is a hint: a desktop may show the balloon for longer or shorter.
  Icon.showMessage(Title, Text, QSystemTrayIcon::Information, Milliseconds);
}

QString TQtDialogs::OpenFileName(QWidget* Parent, const QString& Title, const QStringList& Filters,
                                 const QString& Folder) {
  QFileDialog Dialog(Parent, Title, Folder);
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Limits the choice to a single file that exists, so the first entry is the whole answer.
  Dialog.setFileMode(QFileDialog::ExistingFile);
  Dialog.setNameFilters(Filters);
  MakeSpanishFileDialog(Dialog);
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return {};
  return Dialog.selectedFiles().first();
}

bool TQtDialogs::OpenUrl(const QString& Url) { return QDesktopServices::openUrl(QUrl(Url)); }
