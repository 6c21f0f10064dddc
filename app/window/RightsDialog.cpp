/*
 * Edits one user's folder rules in widgets and hands them back as a list. The constructor spreads
 * the rules over cbToda, which holds the one for "/", and the table, which holds the rest; the
 * buttons change those widgets and Rules() reads them back. There is no model beside the widgets,
 * so what they hold is the state. Rights travel as integers in the item data, and the names shown
 * are only for display.
 */
#include "RightsDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QString Q(const TResourceString& Text) { return QString::fromStdString(Text.Text()); }
// The length is passed along because a string_view need not end in a zero byte.
QString Q(std::string_view Text) { return QString::fromUtf8(Text.data(), qsizetype(Text.size())); }

// The order fixes the indexes in both combo boxes. Rules() takes a negative value as general, so
// no right listed here may convert to one.
constexpr TRight Given[] = {TRight::Read, TRight::Upload, TRight::Change};

void AddRightItems(QComboBox* Box) {
  for (TRight R : Given) Box->addItem(Q(RightName(R)), int(R));
}

} // namespace

// Only a null list gives the general text; an empty one still goes through RightAt. Rules for "/",
// "/a" and "/b" give the name of the right on "/" followed by " +2".
QString RightsCellText(const std::vector<TFolderRule>* Rules) {
  if (!Rules) return Q(SGeneralCell);
  const TRight Root = TAccessRules::RightAt(*Rules, "/", false);
  const auto Below = std::count_if(Rules->begin(), Rules->end(), [](const TFolderRule& R) { return R.Folder != "/"; });
  QString Text = Q(RightName(Root));
  if (Below > 0) Text += QString(" +%1").arg(Below);
  return Text;
}

// `Rules` is read only while the dialog is being built and the pointer is not kept.
TRightsDialog::TRightsDialog(QWidget* Parent, const QString& User, const std::vector<TFolderRule>* Rules)
    : QDialog(Parent) {
  setObjectName("frmPermisos");
  setWindowTitle(QString::fromStdString(FormatText(SRightsTitle, User.toStdString())));
  auto* Layout = new QVBoxLayout(this);

  Layout->addWidget(new QLabel(Q(SWholeShare), this));
  cbToda = new QComboBox(this);
  cbToda->setObjectName("cbToda");
  // The value -1 means no rule for the whole share. This item must stay at index 0, which the end
  // of the constructor tests for.
  cbToda->addItem(Q(SGeneralItem), -1);
  AddRightItems(cbToda);
  Layout->addWidget(cbToda);

  Layout->addWidget(new QLabel(Q(SFolderRights), this));
  tblCarpetas = new QTableWidget(0, 2, this);
  tblCarpetas->setObjectName("tblCarpetas");
  tblCarpetas->setHorizontalHeaderLabels({Q(SFolderColumn), Q(SRightsColumn)});
  tblCarpetas->horizontalHeader()->setStretchLastSection(true);
  tblCarpetas->setColumnWidth(0, 220);
  tblCarpetas->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblCarpetas->setSelectionMode(QAbstractItemView::SingleSelection);
  // Folder names typed here come in only through AddFolder, which normalizes them, and a right's
  // text cannot drift from the value stored in its cell.
  tblCarpetas->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblCarpetas->verticalHeader()->hide();
  Layout->addWidget(tblCarpetas);

  auto* Row = new QHBoxLayout;
  txtCarpeta = new QLineEdit(this);
  txtCarpeta->setObjectName("txtCarpeta");
  txtCarpeta->setPlaceholderText("/trabajo");
  cbPermiso = new QComboBox(this);
  cbPermiso->setObjectName("cbPermiso");
  AddRightItems(cbPermiso);
  // Index 2 is TRight::Change, the last entry of Given.
  cbPermiso->setCurrentIndex(2);
  btnAgregarCarpeta = new QPushButton(Q(SAddFolder), this);
  btnAgregarCarpeta->setObjectName("btnAgregarCarpeta");
  // Push buttons in a QDialog are auto-default, so one with the focus would become the button
  // Enter presses.
  btnAgregarCarpeta->setAutoDefault(false);
  btnQuitarCarpeta = new QPushButton(Q(SRemoveFolder), this);
  btnQuitarCarpeta->setObjectName("btnQuitarCarpeta");
  btnQuitarCarpeta->setAutoDefault(false);
  btnQuitarCarpeta->setEnabled(false);
  Row->addWidget(txtCarpeta, 1);
  Row->addWidget(cbPermiso);
  Row->addWidget(btnAgregarCarpeta);
  Row->addWidget(btnQuitarCarpeta);
  Layout->addLayout(Row);

  lblError = new QLabel(this);
  lblError->setObjectName("lblError");
  lblError->setStyleSheet("color: #b00020");
  lblError->hide();
  Layout->addWidget(lblError);
  auto* Help = new QLabel(Q(SRightsHelp), this);
  Help->setWordWrap(true);
  Layout->addWidget(Help);

  auto* Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  Buttons->button(QDialogButtonBox::Ok)->setText("Aceptar");
  Buttons->button(QDialogButtonBox::Cancel)->setText("Cancelar");
  Layout->addWidget(Buttons);
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(btnAgregarCarpeta, &QPushButton::clicked, this, &TRightsDialog::AddFolder);
  connect(txtCarpeta, &QLineEdit::returnPressed, this, &TRightsDialog::AddFolder);
  connect(btnQuitarCarpeta, &QPushButton::clicked, this, &TRightsDialog::RemoveFolder);
  connect(tblCarpetas, &QTableWidget::itemSelectionChanged, this,
          [this] { btnQuitarCarpeta->setEnabled(!tblCarpetas->selectedItems().isEmpty()); });

  // A null list leaves cbToda on general and the table empty. An empty list that is not null ends
  // on Read instead.
  if (Rules) {
    for (const TFolderRule& R : *Rules) {
      if (R.Folder == "/")
        cbToda->setCurrentIndex(cbToda->findData(int(R.Right)));
      else
        ShowFolder(R.Folder, R.Right);
    }
    // With rules but none for the whole share, the user reads there.
    if (cbToda->currentIndex() == 0) cbToda->setCurrentIndex(cbToda->findData(int(TRight::Read)));
  }
  resize(460, 360);
}

// Keeps the table sorted by name with one row per folder. The search stops at the first name not
// below the new one: with "/a" and "/c" listed, "/b" is inserted at row 1, while "/c" stops at row
// 1 too and only changes its right.
void TRightsDialog::ShowFolder(const std::string& Folder, TRight Right) {
  const QString Name = QString::fromStdString(Folder);
  int Row = 0;
  while (Row < tblCarpetas->rowCount() && tblCarpetas->item(Row, 0)->text() < Name) ++Row;
  if (Row < tblCarpetas->rowCount() && tblCarpetas->item(Row, 0)->text() == Name) {
    tblCarpetas->item(Row, 1)->setText(Q(RightName(Right)));
    // Text and value change together, since Rules() reads the value and the user sees the text.
    tblCarpetas->item(Row, 1)->setData(Qt::UserRole, int(Right));
    return;
  }
  tblCarpetas->insertRow(Row);
  tblCarpetas->setItem(Row, 0, new QTableWidgetItem(Name));
  auto* Cell = new QTableWidgetItem(Q(RightName(Right)));
  Cell->setData(Qt::UserRole, int(Right));
  tblCarpetas->setItem(Row, 1, Cell);
}

// A folder that NormalRuleFolder refuses shows the error and stays in the field for correction;
// the field is cleared only after success. "/" goes to cbToda, so the table does not get a row for
// it.
void TRightsDialog::AddFolder() {
  const std::optional<std::string> Folder = NormalRuleFolder(txtCarpeta->text().toStdString());
  const TRight Right = TRight(cbPermiso->currentData().toInt());
  if (!Folder) {
    lblError->setText(Q(SBadFolder));
    lblError->show();
    return;
  }
  lblError->hide();
  if (*Folder == "/")
    cbToda->setCurrentIndex(cbToda->findData(int(Right)));
  else
    ShowFolder(*Folder, Right);
  txtCarpeta->clear();
}

void TRightsDialog::RemoveFolder() {
  const QList<QTableWidgetItem*> Chosen = tblCarpetas->selectedItems();
  if (Chosen.isEmpty()) return;
  // Selection is by whole single rows, so the chosen cells share one row and the first is enough
  // to find it.
  tblCarpetas->removeRow(Chosen.first()->row());
}

// Puts the rule for "/" first, then the table's rows in order. General with an empty table gives
// an empty list; general with "/a" set to Change gives "/" with Read, then "/a" with Change.
std::vector<TFolderRule> TRightsDialog::Rules() const {
  std::vector<TFolderRule> Out;
  const int Whole = cbToda->currentData().toInt();
  if (Whole >= 0)
    Out.push_back({"/", TRight(Whole)});
  else if (tblCarpetas->rowCount() > 0)
    Out.push_back({"/", TRight::Read});   // folder rules without a rule for the rest: it is read
  for (int Row = 0; Row < tblCarpetas->rowCount(); ++Row)
    Out.push_back({tblCarpetas->item(Row, 0)->text().toStdString(),
                   TRight(tblCarpetas->item(Row, 1)->data(Qt::UserRole).toInt())});
  return Out;
}
