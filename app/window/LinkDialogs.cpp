/*
 * Builds the two modal boxes for share links and the menu items that open them. A menu click asks
 * the window for a fresh context, the box reads or changes the links in the settings file, and its
 * questions, messages and folder browser go through the borrowed Dialogs. Making a link takes two
 * stages: the first box stores the link's path and closes, then ShowMakeLinkDialog puts a server
 * address before it and shows the result as a QR code, or as text when that cannot be done. The
 * list box keeps no links of its own and reads them again after a confirmed revocation.
 */
#include "LinkDialogs.h"

#include "Dialogs.h"
#include "QrCode.h"
#include "QrCodeDialog.h"
#include "ShareLinks.h"

#include <QAction>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <iterator>

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }
QString Q(const TResourceString& R) { return QString::fromStdString(R.Text()); }

inline const TResourceString SLinkCaption{"SLinkCaption", "Compartir enlace"};
inline const TResourceString SLinkListCaption{"SLinkListCaption", "Enlaces compartidos"};
// `%1` takes the bare path while the server is stopped, or the full address when no QR code can
// hold it.
inline const TResourceString SLinkMade{"SLinkMade",
  "Enlace creado. Su dirección, que no se vuelve a mostrar, es:\n\n%1\n\n"
  "Se abre en el puerto del servidor cuando esté en marcha."};
inline const TResourceString SLinkRevokeAsk{"SLinkRevokeAsk", "¿Retirar el enlace %1? Dejará de servir enseguida."};
inline const TResourceString SLinkRevokeGone{"SLinkRevokeGone", "El enlace %1 ya no existe."};
inline const TResourceString SLinkNoneChosen{"SLinkNoneChosen", "Elija primero un enlace de la lista."};

/// The expiry choices, as "--expires" names them.
struct TExpiryChoice {
  const char* Label;
  // Read by ParseLinkExpiry. Make dereferences the result without testing it, so a new entry needs
  // a span that function accepts.
  const char* Span;
};
constexpr TExpiryChoice ExpiryChoices[] = {
  {"1 hora", "1h"}, {"1 día", "1d"}, {"7 días", "7d"}, {"30 días", "30d"}};
// An index into ExpiryChoices: 2 is "7 días". It has to follow when the table is reordered.
constexpr int DefaultExpiryChoice = 2;

} // namespace

TMakeLinkDialog::TMakeLinkDialog(Dialogs& ADialogs, TLinkContext AContext, QWidget* Parent)
    : QDialog(Parent), Dlg(ADialogs), Context(std::move(AContext)) {
  setObjectName("frmCompartirEnlace");
  setWindowTitle(Q(SLinkCaption));
  auto* Form = new QFormLayout;
  edtRuta = new QLineEdit(Q(Context.Root), this);
  edtRuta->setObjectName("edtRuta");
  edtRuta->setMinimumWidth(320);
  btnElegir = new QPushButton(QString::fromUtf8("Elegir…"), this);
  btnElegir->setObjectName("btnElegir");
  auto* Path = new QHBoxLayout;
  Path->addWidget(edtRuta, 1);
  Path->addWidget(btnElegir);
  Form->addRow(QString::fromUtf8("Carpeta o archivo:"), Path);

  cboTipo = new QComboBox(this);
  cboTipo->setObjectName("cboTipo");
  // The order of these two items carries meaning: Make takes index 1 as upload-only, and the
  // download limit is enabled only at index 0.
  cboTipo->addItem(QString::fromUtf8("Solo lectura: ver y descargar"));
  cboTipo->addItem(QString::fromUtf8("Solo para subir archivos, sin verlos"));
  Form->addRow(QString::fromUtf8("Tipo:"), cboTipo);

  cboCaduca = new QComboBox(this);
  cboCaduca->setObjectName("cboCaduca");
  // Filled in table order, so the box's index is also the index into ExpiryChoices that Make uses.
  for (const TExpiryChoice& C : ExpiryChoices) cboCaduca->addItem(QString::fromUtf8(C.Label));
  cboCaduca->setCurrentIndex(DefaultExpiryChoice);
  Form->addRow(QString::fromUtf8("Caduca en:"), cboCaduca);

  spnDescargas = new QSpinBox(this);
  spnDescargas->setObjectName("spnDescargas");
  spnDescargas->setRange(0, 1000000);
  // Qt shows this text in place of the minimum, here 0, which is the value that stands for no
  // limit.
  spnDescargas->setSpecialValueText(QString::fromUtf8("Sin límite"));
  Form->addRow(QString::fromUtf8("Descargas como mucho:"), spnDescargas);

  btnCrear = new QPushButton(QString::fromUtf8("Crear enlace"), this);
  btnCrear->setObjectName("btnCrear");
  btnCrear->setDefault(true);
  btnCancelar = new QPushButton(QString::fromUtf8("Cancelar"), this);
  btnCancelar->setObjectName("btnCancelar");
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  Buttons->addWidget(btnCrear);
  Buttons->addWidget(btnCancelar);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Form);
  Layout->addLayout(Buttons);

  // The browser opens at the path now in the field. A cancelled choice comes back empty and leaves
  // the typed path as it was.
  connect(btnElegir, &QPushButton::clicked, this, [this] {
    const QString Chosen = Dlg.BrowseFolder(this, QString::fromUtf8("Carpeta que compartir"), edtRuta->text());
    if (!Chosen.isEmpty()) edtRuta->setText(Chosen);
  });
  connect(btnCrear, &QPushButton::clicked, this, &TMakeLinkDialog::Make);
  connect(btnCancelar, &QPushButton::clicked, this, &QDialog::reject);
  // An upload-only link counts no downloads.
  connect(cboTipo, &QComboBox::currentIndexChanged, this, [this](int Index) { spnDescargas->setEnabled(Index == 0); });
}

// Turns the fields into a link and closes the box only when that worked. On an exception the box
// stays open with its entries, so the user can correct them and try again.
void TMakeLinkDialog::Make() {
  const TLinkKind Kind = cboTipo->currentIndex() == 1 ? TLinkKind::UploadOnly : TLinkKind::ReadOnly;
  const int64_t Now = int64_t(std::time(nullptr));
  // A combo box with nothing selected reports -1; the clamp turns that into 0, the one-hour
  // choice, and keeps the index inside the table.
  const int Choice = std::clamp(cboCaduca->currentIndex(), 0, int(std::size(ExpiryChoices)) - 1);
  const int64_t Expires = *ParseLinkExpiry(ExpiryChoices[Choice].Span, Now);
  try {
    // The limit box is only disabled for upload-only links and keeps its number: with 5 entered
    // and the kind then changed, the link still gets 0.
    const TNewLink New = MakeShareLink(*Context.Settings, Context.Root, edtRuta->text().toStdString(), Kind, Expires,
                                       Kind == TLinkKind::ReadOnly ? spnDescargas->value() : 0);
    // Stored before accept(), because the caller reads Address() as soon as the modal run returns.
    MadeAddress = Q(LinkAddress(New.Token, New.Link));
    accept();
  } catch (const std::exception& E) {   // ELinkError, or the settings file refused the write
    Dlg.Message(this, Q(SLinkCaption), Q(E.what()), TMsgIcon::Error);
  }
}

TLinkListDialog::TLinkListDialog(Dialogs& ADialogs, TLinkContext AContext, QWidget* Parent)
    : QDialog(Parent), Dlg(ADialogs), Context(std::move(AContext)) {
  setObjectName("frmEnlacesCompartidos");
  setWindowTitle(Q(SLinkListCaption));
  lstEnlaces = new QTreeWidget(this);
  lstEnlaces->setObjectName("lstEnlaces");
  lstEnlaces->setRootIsDecorated(false);
  lstEnlaces->setHeaderLabels({QString::fromUtf8("Código"), QString::fromUtf8("Tipo"), QString::fromUtf8("Estado"),
                               QString::fromUtf8("Caduca"), QString::fromUtf8("Descargas"), QString::fromUtf8("Ruta")});
  lstEnlaces->setMinimumWidth(640);
  btnRetirar = new QPushButton(QString::fromUtf8("Retirar"), this);
  btnRetirar->setObjectName("btnRetirar");
  btnCerrar = new QPushButton(QString::fromUtf8("Cerrar"), this);
  btnCerrar->setObjectName("btnCerrar");
  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(btnRetirar);
  Buttons->addStretch(1);
  Buttons->addWidget(btnCerrar);
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(lstEnlaces, 1);
  Layout->addLayout(Buttons);
  connect(btnRetirar, &QPushButton::clicked, this, &TLinkListDialog::Revoke);
  connect(btnCerrar, &QPushButton::clicked, this, &QDialog::accept);
  // Comes last because it fills the list and sets the state of btnRetirar, so both must exist.
  Refresh();
}

// Rebuilds all rows from the settings file. The clock is read once, so every link's state is
// judged at the same moment.
void TLinkListDialog::Refresh() {
  lstEnlaces->clear();
  // Download counts are kept apart from the links, in a file whose name is derived from that of
  // the settings file.
  const std::string Counts = LinkCountsFile(Context.Settings->FileName());
  const int64_t Now = int64_t(std::time(nullptr));
  for (const TShareLink& L : ReadShareLinks(*Context.Settings)) {
    const int Downloads = DownloadsOf(Counts, L.Id);
    std::string Count = std::to_string(Downloads);
    // With 3 downloads and a limit of 10 the cell reads "3 de 10"; without a limit it reads "3".
    if (L.MaxDownloads > 0) Count += " de " + std::to_string(L.MaxDownloads);
    auto* Row = new QTreeWidgetItem(lstEnlaces, {Q(L.Id), Q(LinkKindText(L.Kind)),
                                                 Q(LinkStateText(LinkStateOf(L, Downloads, Now))),
                                                 Q(LinkTimeText(L.Expires)), Q(Count), Q(L.Path)});
    // Revoke takes the id from here, so it does not depend on what the first column displays.
    Row->setData(0, Qt::UserRole, Q(L.Id));
  }
  // Done after the rows are in, since the widths come from their contents.
  for (int C = 0; C < lstEnlaces->columnCount(); ++C) lstEnlaces->resizeColumnToContents(C);
  // clear() dropped the earlier selection; choosing the first row gives "Retirar" a target at
  // once.
  if (lstEnlaces->topLevelItemCount() > 0) lstEnlaces->setCurrentItem(lstEnlaces->topLevelItem(0));
  btnRetirar->setEnabled(lstEnlaces->topLevelItemCount() > 0);
}

// Asks first, then revokes by id. A false result means the id was no longer among the links, for
// instance because it was removed while the box was open.
void TLinkListDialog::Revoke() {
  QTreeWidgetItem* Row = lstEnlaces->currentItem();
  if (!Row) {
    Dlg.Message(this, Q(SLinkListCaption), Q(SLinkNoneChosen), TMsgIcon::Information);
    return;
  }
  // Copied out of the row, which Refresh deletes further down.
  const QString Id = Row->data(0, Qt::UserRole).toString();
  if (!Dlg.Ask(this, Q(SLinkListCaption), Q(SLinkRevokeAsk).arg(Id))) return;
  try {
    if (!RevokeShareLink(*Context.Settings, Id.toStdString()))
      Dlg.Message(this, Q(SLinkListCaption), Q(SLinkRevokeGone).arg(Id), TMsgIcon::Information);
  } catch (const std::exception& E) {
    Dlg.Message(this, Q(SLinkListCaption), Q(E.what()), TMsgIcon::Error);
  }
  // Runs after success, a missing link and an error alike, so the list shows what the settings
  // file now holds.
  Refresh();
}

// Runs the making box, then shows the address. By the second stage the link already exists, so
// each way out from there shows its address, which cannot be seen again later.
void ShowMakeLinkDialog(Dialogs& Dlg, const TLinkContext& Context, QWidget* Parent,
                        const std::function<void(const QString&)>& OpenUrl) {
  TMakeLinkDialog Box(Dlg, Context, Parent);
  // The empty test covers a Dialogs that answers Accepted without Make having run, as a fake may.
  if (Dlg.RunModal(Box) != QDialog::Accepted || Box.Address().isEmpty()) return;
  if (Context.ServerUrls.isEmpty()) {
    Dlg.Message(Parent, Q(SLinkCaption), Q(SLinkMade).arg(Box.Address()), TMsgIcon::Information);
    return;
  }
  QString Base = Context.ServerUrls.first();
  while (Base.endsWith('/')) Base.chop(1);
  try {
    TQrCodeDialog Qr(Base + Box.Address(), Parent);
    Qr.setWindowTitle(Q(SLinkCaption));
    // Set before the modal run, which does not return until the box closes.
    Qr.OnOpen = OpenUrl;
    Dlg.RunModal(Qr);
  } catch (const EQrCodeError&) {
    // The QR box throws from its constructor when the address does not fit a code; the address is
    // then shown as text.
    Dlg.Message(Parent, Q(SLinkCaption), Q(SLinkMade).arg(Base + Box.Address()), TMsgIcon::Information);
  }
}

void ShowLinkListDialog(Dialogs& Dlg, const TLinkContext& Context, QWidget* Parent) {
  // The box lives on the stack, so RunModal must not return while it is still in use.
  TLinkListDialog Box(Dlg, Context, Parent);
  Dlg.RunModal(Box);
}

// Context is a function so that each click sees the settings, root and server addresses of that
// moment. `Dlg` is captured by reference and must outlive the connections, which end with
// `Parent`; the two functions are copied into the handlers.
void AddLinkItems(QMenu& Menu, Dialogs& Dlg, QWidget* Parent, std::function<TLinkContext()> Context,
                  std::function<void(const QString&)> OpenUrl) {
  QAction* Make = Menu.addAction(Q(SMakeLinkItem));
  Make->setObjectName("CompartirEnlace1");
  QAction* List = Menu.addAction(Q(SLinkListItem));
  List->setObjectName("EnlacesCompartidos1");
  QObject::connect(Make, &QAction::triggered, Parent, [&Dlg, Parent, Context, OpenUrl] {
    ShowMakeLinkDialog(Dlg, Context(), Parent, OpenUrl);
  });
  QObject::connect(List, &QAction::triggered, Parent, [&Dlg, Parent, Context] {
    ShowLinkListDialog(Dlg, Context(), Parent);
  });
}
