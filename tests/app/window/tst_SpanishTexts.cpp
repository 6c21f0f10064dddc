// Qt's own standard texts in Spanish whatever the locale: the buttons of a message box, the
// labels and buttons of the file dialogs (Qt's translation says "fichero") and the edit
// boxes' context menu, through the real widgets under the offscreen platform.
#include "StandardTexts.h"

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

namespace {

QString Plain(QString Text) { return Text.remove('&'); }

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
  void initTestCase() {
    // An English desktop: the window speaks Spanish all the same.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(LoadSpanishStandardTexts(*qApp));
  }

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
    Box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Box));
    QAbstractButton* Shown = Box.button(QMessageBox::StandardButton(Button));
    QVERIFY(Shown);
    QCOMPARE(Plain(Shown->text()), Text);
  }

  void saveDialog() {
    QFileDialog Dialog(nullptr, "Guardar Historial", QDir::tempPath());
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
    QVERIFY2(!Buttons.contains("Choose") && !Buttons.contains("Open"), qPrintable(Buttons.join('|')));
  }

  void editMenu() {
    QLineEdit Edit("texto");
    std::unique_ptr<QMenu> Menu(Edit.createStandardContextMenu());
    QStringList Items;
    for (QAction* A : Menu->actions())
      if (!A->isSeparator()) Items << Plain(A->text()).section('\t', 0, 0);
    QVERIFY2(Items.contains("Copiar"), qPrintable(Items.join('|')));
    QVERIFY2(Items.contains("Pegar"), qPrintable(Items.join('|')));
    QVERIFY2(!Items.contains("Copy") && !Items.contains("Select All"), qPrintable(Items.join('|')));
  }
};

QTEST_MAIN(TestSpanishTexts)
#include "tst_SpanishTexts.moc"
