// Qt's own standard texts in Spanish whatever the locale: the buttons of a message box, the
// labels and buttons of the file dialogs (Qt's translation says "fichero"), the file list's
// columns and dates, and the edit boxes' context menu, through the real widgets under the
// offscreen platform on a desktop whose language is C.
#include "Dialogs.h"
#include "StandardTexts.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QHeaderView>
#include <QTreeView>

#include <filesystem>
#include <functional>

namespace {

// Strips every '&', the mark of a keyboard mnemonic, so a button text such as "&Cancelar" compares
// equal to "Cancelar". The text comes by value, so the widget's own stays as it was.
QString Plain(QString Text) { return Text.remove('&'); }

// Searches all levels of children and takes hidden buttons too, so a check that an English text is
// absent also covers buttons not on screen. Tool buttons are no QPushButton and stay out.
QStringList ButtonTexts(const QWidget& Parent) {
  QStringList Out;
  for (auto* B : Parent.findChildren<QPushButton*>()) Out << Plain(B->text());
  return Out;
}

QStringList LabelTexts(const QWidget& Parent) {
  QStringList Out;
  for (auto* L : Parent.findChildren<QLabel*>()) Out << Plain(L->text());
  return Out;
}

} // namespace

class TestSpanishTexts : public QObject {
  Q_OBJECT

private slots:
  // Qt Test runs this before the other slots, and a failure here skips them all. The English
  // default goes in first, so Spanish found later can't come from the default locale the test
  // started with.
  void initTestCase() {
    // An English desktop: the window speaks Spanish all the same.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(LoadSpanishStandardTexts(*qApp));
  }

  // Feeds messageBoxButtons, which runs once per row. Column names and types must match its QFETCH
  // lines, hence the buttons travel as int and are cast back there.
  void messageBoxButtons_data() {
    QTest::addColumn<int>("Button");
    QTest::addColumn<QString>("Text");
    QTest::newRow("ok") << int(QMessageBox::Ok) << "Aceptar";
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << "Cancelar";
    QTest::newRow("yes") << int(QMessageBox::Yes) << QString::fromUtf8("Sí");
    QTest::newRow("no") << int(QMessageBox::No) << "No";
  }
  void messageBoxButtons() {
    QFETCH(int, Button);
    QFETCH(QString, Text);
    QMessageBox Box(QMessageBox::Question, "Tarvelo", "?", QMessageBox::StandardButton(Button));
    // show() returns at once, where exec() would block the test until someone answered the box.
    Box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Box));
    QAbstractButton* Shown = Box.button(QMessageBox::StandardButton(Button));
    QVERIFY(Shown);
    QCOMPARE(Plain(Shown->text()), Text);
  }

  void saveDialog() {
    QFileDialog Dialog(nullptr, "Guardar Historial", QDir::tempPath());
    // A native dialog would draw its own texts and have no child widgets for ButtonTexts and
    // LabelTexts to find.
    Dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    Dialog.setAcceptMode(QFileDialog::AcceptSave);
    Dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Dialog));
    const QStringList Buttons = ButtonTexts(Dialog);
    QVERIFY2(Buttons.contains("Guardar"), qPrintable(Buttons.join('|')));
    QVERIFY2(Buttons.contains("Cancelar"), qPrintable(Buttons.join('|')));
    const QStringList Labels = LabelTexts(Dialog);
    QVERIFY2(Labels.contains("Ver en:"), qPrintable(Labels.join('|')));
    QVERIFY2(Labels.contains("Nombre de fichero:"), qPrintable(Labels.join('|')));
    // Compares whole texts with the mnemonics already gone, so "&Save" would be caught, but a
    // longer text merely containing "Save" would not.
    for (const QString& Text : Buttons + Labels)
      for (const char* English : {"Save", "Cancel", "Look in:", "File name:", "Files of type:"})
        QVERIFY2(Text != English, English);
  }

  void folderDialog() {
    QFileDialog Dialog(nullptr, "Carpeta", QDir::tempPath());
    Dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    Dialog.setFileMode(QFileDialog::Directory);
    Dialog.setOption(QFileDialog::ShowDirsOnly, true);
    Dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Dialog));
    const QStringList Buttons = ButtonTexts(Dialog);
    QVERIFY2(Buttons.contains("Cancelar"), qPrintable(Buttons.join('|')));
    // Only the English names of the accept button are ruled out; its Spanish text is left open.
    QVERIFY2(!Buttons.contains("Choose") && !Buttons.contains("Open"), qPrintable(Buttons.join('|')));
  }

  void fileListColumnsInSpanish() {
    testsupport::TempDir Dir;
    std::filesystem::create_directory(Dir.Path() / "carpeta");
    // 704 is below 1024, so the size stays in plain bytes, with no rounding or decimal separator.
    Dir.Write("datos.bin", std::string(704, 'x'));
    QFile Data(QString::fromStdString((Dir.Path() / "datos.bin").string()));
    QVERIFY(Data.open(QIODevice::ReadWrite));
    // The time can be set only while the file is open. It is local time, so the hour expected
    // below doesn't depend on the time zone.
    QVERIFY(Data.setFileTime(QDateTime(QDate(2025, 12, 15), QTime(16, 30)), QFileDevice::FileModificationTime));
    Data.close();

    QFileDialog Dialog(nullptr, "Certificado", QString::fromStdString(Dir.Str()));
    MakeSpanishFileDialog(Dialog);
    Dialog.setViewMode(QFileDialog::Detail);
    Dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Dialog));
    // "treeView" is the object name Qt's own widget dialog gives its detail list.
    auto* List = Dialog.findChild<QTreeView*>("treeView");
    QVERIFY(List);
    QAbstractItemModel* Model = List->model();
    // Looks the name up anew on each call, since rows can move while the folder loads and sorts;
    // -1 means not listed yet.
    auto Row = [&](const QString& Name) {
      const QModelIndex Root = List->rootIndex();
      for (int R = 0; R < Model->rowCount(Root); ++R)
        if (Model->index(R, 0, Root).data().toString() == Name) return R;
      return -1;
    };
    // The file model fills in the background, so this keeps the event loop running until both
    // entries show. Cell must wait for it: with row -1 it would read an invalid index and give an
    // empty string.
    QTRY_VERIFY(Row("datos.bin") >= 0 && Row("carpeta") >= 0);
    auto Cell = [&](const QString& Name, int Column) {
      return Model->index(Row(Name), Column, List->rootIndex()).data().toString();
    };

    QStringList Titles;
    for (int C = 0; C < 4; ++C) Titles << Model->headerData(C, Qt::Horizontal).toString();
    QCOMPARE(Titles, QStringList({"Nombre", QString::fromUtf8("Tamaño"), "Tipo",
                                  QString::fromUtf8("Última modificación")}));
    // Every header shown whole: no section narrower than its text.
    QHeaderView* Header = List->header();
    // The margin is strict: a title 60 pixels wide needs a section of at least 69.
    for (int C = 0; C < 4; ++C)
      QVERIFY2(Header->sectionSize(C) > Header->fontMetrics().horizontalAdvance(Titles[C]) + 8,
               qPrintable(QString("%1: %2 px").arg(Titles[C]).arg(Header->sectionSize(C))));

    QCOMPARE(Cell("carpeta", 2), QString("Carpeta"));
    QCOMPARE(Cell("datos.bin", 1), QString("704 bytes"));
    // Day first, two-digit year and 24-hour clock; the English default set in initTestCase would
    // put the month first.
    QCOMPARE(Cell("datos.bin", 3), QString("15/12/25 16:30"));
    // A date and a size fit their columns.
    for (int C : {1, 3})
      QVERIFY2(List->fontMetrics().horizontalAdvance(Cell("datos.bin", C)) < Header->sectionSize(C),
               qPrintable(Cell("datos.bin", C)));
  }

  void everyFileDialogOfTheWindowIsOurs_data() {
    QTest::addColumn<QString>("Which");
    QTest::newRow("folder") << "folder";
    QTest::newRow("open") << "open";
    QTest::newRow("save") << "save";
  }
  void everyFileDialogOfTheWindowIsOurs() {
    QFETCH(QString, Which);
    TQtDialogs Boxes;
    bool Seen = false, Own = false, Spanish = false;
    // The calls below block in a modal dialog, so the timer is queued beforehand and fires inside
    // the dialog's own event loop. Findings go into flags because a failed QVERIFY here would
    // leave only the lambda, with the dialog still open.
    QTimer::singleShot(0, [&] {
      auto* Dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!Dialog) return;
      Seen = true;
      // A plain QFileDialog has no proxy model, so the two conditions together tell a specially
      // prepared dialog from a default one.
      Own = Dialog->testOption(QFileDialog::DontUseNativeDialog) && Dialog->proxyModel();
      Spanish = ButtonTexts(*Dialog).contains("Cancelar");
      Dialog->reject();
    });
    QString Chosen;
    if (Which == "folder") Chosen = Boxes.BrowseFolder(nullptr, "Carpeta", QDir::tempPath());
    else if (Which == "open") Chosen = Boxes.OpenFileName(nullptr, "Certificado", {"Todos (*)"}, QDir::tempPath());
    else Chosen = Boxes.SaveFileName(nullptr, {"Guardar Historial", "Historial.txt", {"Texto (*.txt)"}, "txt", QDir::tempPath()});
    QVERIFY(Seen);
    QVERIFY(Own);
    QVERIFY(Spanish);
    // reject() counts as a cancel, which must come back as an empty name for all three kinds.
    QVERIFY(Chosen.isEmpty());
  }

  void fileDialogColumnsShowWholeAtTheOpeningSize_data() {
    QTest::addColumn<QString>("Which");
    QTest::newRow("open") << "open";
    QTest::newRow("save") << "save";
  }
  void fileDialogColumnsShowWholeAtTheOpeningSize() {
    QFETCH(QString, Which);
    testsupport::TempDir Dir;
    const QString File = Which == "open" ? "servidor.pem" : "Historial.txt";
    Dir.Write(File.toStdString(), "-----BEGIN CERTIFICATE-----\n");
    TQtDialogs Boxes;
    QString Cut = "(no dialog)";
    QTimer::singleShot(0, [&] {
      auto* Dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!Dialog) return;
      auto* List = Dialog->findChild<QTreeView*>("treeView");
      Cut = List ? QString() : "(no list)";
      if (List) {
        // Measured as it opens: every column lies inside the visible part of the list.
        QHeaderView* Header = List->header();
        for (int C = 0; C < Header->count(); ++C) {
          const int Right = Header->sectionViewportPosition(C) + Header->sectionSize(C);
          if (!Header->isSectionHidden(C) && Right > Header->viewport()->width())
            Cut += QString("column %1 ends at %2 of %3 (dialog %4 px, name %5 px); ")
                     .arg(C).arg(Right).arg(Header->viewport()->width()).arg(Dialog->width()).arg(Header->sectionSize(0));
        }
        // And the file's own row fits: its size, type and date show whole.
        QAbstractItemModel* Model = List->model();
        auto Row = [&] {
          for (int R = 0; R < Model->rowCount(List->rootIndex()); ++R)
            if (Model->index(R, 0, List->rootIndex()).data().toString() == File) return R;
          return -1;
        };
        for (int Wait = 0; Wait < 100 && Row() < 0; ++Wait) QTest::qWait(50);
        if (Row() < 0) Cut += "(the file never showed)";
        for (int C = 1; Row() >= 0 && C < Header->count(); ++C) {
          const QString Text = Model->index(Row(), C, List->rootIndex()).data().toString();
          if (List->fontMetrics().horizontalAdvance(Text) + 8 > Header->sectionSize(C))
            Cut += QString("\"%1\" in %2 px; ").arg(Text).arg(Header->sectionSize(C));
        }
      }
      Dialog->reject();
    });
    const QString Folder = QString::fromStdString(Dir.Str());
    if (Which == "open") Boxes.OpenFileName(nullptr, "Certificado", {"Todos (*)"}, Folder);
    else Boxes.SaveFileName(nullptr, {"Guardar Historial", "Historial.txt", {"Texto (*.txt)"}, "txt", Folder});
    QVERIFY2(Cut.isEmpty(), qPrintable(Cut));
  }

  void editMenu() {
    QLineEdit Edit("texto");
    // The caller owns the menu createStandardContextMenu returns, so the unique_ptr deletes it.
    std::unique_ptr<QMenu> Menu(Edit.createStandardContextMenu());
    // Separators have no text to check. An action may carry its shortcut after a tab, so
    // "&Copiar\tCtrl+C" is cut down to "Copiar".
    QStringList Items;
    for (QAction* A : Menu->actions())
      if (!A->isSeparator()) Items << Plain(A->text()).section('\t', 0, 0);
    QVERIFY2(Items.contains("Copiar"), qPrintable(Items.join('|')));
    QVERIFY2(Items.contains("Pegar"), qPrintable(Items.join('|')));
    QVERIFY2(!Items.contains("Copy") && !Items.contains("Select All"), qPrintable(Items.join('|')));
  }
};

// The environment is set before QApplication exists, because Qt takes the system locale from it.
int main(int argc, char** argv) {
  // A desktop set to the C language: the window and its dialogs speak Spanish all the same.
  qputenv("LANG", "C");
  // LC_ALL outranks LANG and the single LC_ variables, so settings inherited from the shell can't
  // win.
  qputenv("LC_ALL", "C");
  qunsetenv("LANGUAGE");
  QApplication App(argc, argv);
  TestSpanishTexts Test;
  return QTest::qExec(&Test, argc, argv);
}
#include "tst_SpanishTexts.moc"
