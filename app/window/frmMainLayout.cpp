// Where the main window's controls and menus go, and what they say.
#include "frmMainUnit.h"

#include "LinkDialogs.h"
#include "RightsDialog.h"

#include "frmMainShared.h"
#include "SessionAutostart.h"
#include "WindowTexts.h"
#include "AnnounceTexts.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>

#include <algorithm>

using namespace window;

namespace {

// The look SetFlatMenus gives the menus. Colours are palette roles, so they follow the desktop's.
// An item has a transparent 1-pixel border even when it is not selected, so the visible border of
// the selected one does not shift its text. The 30 pixels on the left hold the check mark, which
// ends at 6 + 13 = 19, and the icon, which ends at 4 + 16 = 20; the separator starts at 28, just
// before the text.
const char* const FlatMenuSheet =
  "QMenu { background: palette(window); border: 1px solid palette(mid); padding: 2px; }"
  "QMenu::item { padding: 3px 24px 3px 30px; border: 1px solid transparent; color: palette(text); }"
  "QMenu::item:selected { border: 1px solid palette(highlight); background: palette(alternate-base); }"
  "QMenu::item:disabled { color: palette(mid); }"
  "QMenu::icon { padding-left: 4px; width: 16px; }"
  "QMenu::indicator { width: 13px; height: 13px; left: 6px; }"
  "QMenu::separator { height: 1px; background: palette(mid); margin: 3px 2px 3px 28px; }";

// Every control the Tab key reaches shows that it holds the focus: a frame in the highlight
// colour, of the same width as the usual one so that nothing moves.
const char* const FocusFrameSheet =
  "QLineEdit, QAbstractSpinBox { border: 1px solid palette(mid); border-radius: 2px; padding: 0px 2px; }"
  "QLineEdit:focus, QAbstractSpinBox:focus { border: 1px solid palette(highlight);"
  " background-clip: padding; outline: none; }"
  // Styled, the port box's buttons would lose their arrows: Qt's own pictures put them back.
  "QAbstractSpinBox::up-arrow { image: url(:/qt-project.org/styles/commonstyle/images/up-16.png);"
  " width: 7px; height: 7px; }"
  "QAbstractSpinBox::down-arrow { image: url(:/qt-project.org/styles/commonstyle/images/down-16.png);"
  " width: 7px; height: 7px; }"
  // A disabled box takes the button face, so that it does not pass for one that takes input
  // (the sheet decides the colour drawn, whatever the box's own palette says).
  "QLineEdit:disabled, QTableView:disabled { background: palette(button); }"
  "QTableView { border: 1px solid palette(mid); }"
  "QTableView:focus { border: 1px solid palette(highlight); }"
  "QCheckBox { border: 1px solid transparent; }"
  "QCheckBox:focus { border: 1px solid palette(highlight); }";

// What the settings file gives back of a value: a longer one would come back cut.
} // namespace

// Creates the controls from top to bottom, gives each its fixed place and connects it to its
// handler. First states are set before the matching signal is connected, so no handler runs while
// later controls are still null. The menus are looked up only when a signal fires, so BuildMenus
// may run later, but it has to run before the user can click.
void TfrmMain::BuildControls() {
  // The client area is 454 x 447: the controls above, the status bar in its last 24 rows.
  constexpr int StatusHeight = 24;
  auto* Client = new QWidget(this);
  Client->setObjectName("Client");
  // 423 rows: together with the 24 of the status bar they make up the 447. The size is fixed, so
  // the places below need no layout.
  Client->setFixedSize(454, 447 - StatusHeight);
  // A style sheet reaches the children too, also those created later, so the controls below need
  // no sheet of their own for the focus frame. The menus and the status bar are not children of
  // Client and stay outside it.
  Client->setStyleSheet(FocusFrameSheet);
  setCentralWidget(Client);
  StatusBar1 = statusBar();
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setFixedHeight(StatusHeight);
  StatusBar1->setSizeGripEnabled(false);
  lblDireccion = new QLabel(StatusBar1);
  lblDireccion->setObjectName("lblDireccion");
  // Links can be clicked, but the text cannot be selected and the label takes no keyboard focus.
  lblDireccion->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  lblDireccion->setContextMenuPolicy(Qt::CustomContextMenu);
  // The links take the room there is and never widen the window; FitAddresses picks them.
  lblDireccion->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // This window's eventFilter sees the label's events, its resizes among them, before the label
  // does.
  lblDireccion->installEventFilter(this);
  // With stretch 1 the address takes the width the markers on the right leave. The markers are
  // permanent widgets: they stand at the right end in the order they are added, and a temporary
  // status message does not cover them.
  StatusBar1->addWidget(lblDireccion, 1);
  lblHuella = new QLabel(StatusBar1);
  lblHuella->setObjectName("lblHuella");
  lblHuella->setContextMenuPolicy(Qt::CustomContextMenu);
  // Hidden until there is something to show, like the other two markers; a hidden one takes no
  // room from the address.
  lblHuella->hide();
  StatusBar1->addPermanentWidget(lblHuella);
  lblAviso = new QLabel(Q(SOpenWritesWarning), StatusBar1);
  lblAviso->setObjectName("lblAviso");
  lblAviso->setToolTip(Q(SOpenWritesHint));
  lblAviso->setStyleSheet("color: #b00000;");
  lblAviso->hide();
  StatusBar1->addPermanentWidget(lblAviso);
  lblPermisos = new QLabel(StatusBar1);
  lblPermisos->setObjectName("lblPermisos");
  lblPermisos->hide();
  StatusBar1->addPermanentWidget(lblPermisos);
  // Off the window's edge, as the address is on the left.
  for (QLabel* Marker : {lblAviso, lblPermisos}) Marker->setContentsMargins(0, 0, 4, 0);
  // "#otras" is no address but the mark of the link that stands for the addresses left out: it
  // opens their menu at the label's upper right corner. Any other link is an address and is
  // opened.
  connect(lblDireccion, &QLabel::linkActivated, this, [this](const QString& Link) {
    if (Link == "#otras")
      pmOtrasDirecciones->popup(lblDireccion->mapToGlobal(lblDireccion->rect().topRight()));
    else
      OpenAddress(Link);
  });
  // Qt reports the address when the pointer enters a link and an empty string when it leaves, so
  // HoveredUrl is the link under the pointer or empty. The context menu needs it, because its
  // signal brings only a position.
  connect(lblDireccion, &QLabel::linkHovered, this, [this](const QString& Link) { HoveredUrl = Link; });
  for (QLabel* L : {lblDireccion, lblHuella})
    connect(L, &QWidget::customContextMenuRequested, this, [this, L](const QPoint& At) {
      // Without an address there is nothing to copy or open, so no menu appears.
      if (ServerUrls.isEmpty()) return;
      // The link is kept at the moment of the click, since HoveredUrl changes once the pointer
      // moves off to the menu. A click on the fingerprint belongs to no link and leaves ClickedUrl
      // empty.
      ClickedUrl = L == lblDireccion ? HoveredUrl : QString();
      pmDireccion->popup(L->mapToGlobal(At));
    });

  // Returns the widget with its own type, so that creating, naming and storing it fit in one line.
  auto Name = [](auto* W, const char* N) {
    W->setObjectName(N);
    return W;
  };
  // Places are given in the client area; children of Panel1 sit 4 pixels lower in it.
  auto Place = [](QWidget* W, int Left, int Top, int Width, int Height) {
    // The parent is recognised by its object name, so Panel1 must have its name before its
    // children are placed. For example deRaiz, given as top 6, gets y 2 inside the panel. Panel1
    // itself is a child of Client and is not shifted.
    int Offset = W->parentWidget() && W->parentWidget()->objectName() == "Panel1" ? PanelTop : 0;
    W->setGeometry(Left, Top - Offset, Width, Height);
  };
  auto Line = [&](QWidget* Parent, const char* N) {
    auto* F = Name(new QFrame(Parent), N);
    F->setFrameShape(QFrame::HLine);
    F->setFrameShadow(QFrame::Sunken);
    return F;
  };
  // Right-aligned, so that a caption ends just before its control however long it is: RxLabel2
  // ends at x 117 and its combo starts at 120.
  auto Label = [&](QWidget* Parent, const char* N, const TResourceString& Text) {
    auto* L = Name(new QLabel(Q(Text), Parent), N);
    L->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return L;
  };

  Bevel4 = Line(Client, "Bevel4");
  Place(Bevel4, 0, 0, 454, 4);
  Panel1 = Name(new QWidget(Client), "Panel1");
  // Rows 4 to 239 of the client area; Bevel1 follows directly at 240.
  Place(Panel1, 0, 4, 454, 236);

  RxLabel1 = Label(Panel1, "RxLabel1", SRootLabel);
  Place(RxLabel1, 11, 9, 83, 13);
  deRaiz = Name(new TFolderBox(Panel1), "deRaiz");
  Place(deRaiz, 98, 6, 347, 21);
  SetBackground(deRaiz->Edit, clBtnFace());
  Bind(deRaiz, &TFolderBox::Changed, &TfrmMain::deRaizChange);
  Bind(deRaiz, &TFolderBox::BrowseClicked, &TfrmMain::deRaizBrowse);

  RxLabel6 = Label(Panel1, "RxLabel6", SListingLabel);
  Place(RxLabel6, 11, 35, 106, 13);
  cbListadoDir = Name(new QComboBox(Panel1), "cbListadoDir");
  cbListadoDir->addItems({Q(SListingNo), Q(SListingYes)});
  cbListadoDir->setCurrentIndex(0);
  // Tab passes the combos by: the focus sheet has no frame for them, and their choices are also in
  // the menu.
  cbListadoDir->setFocusPolicy(Qt::ClickFocus);
  Place(cbListadoDir, 120, 31, 173, 21);
  // `activated` is the user's choice only: selecting from code raises nothing.
  Bind(cbListadoDir, &QComboBox::activated, &TfrmMain::cbListadoDirChange);

  RxLabel2 = Label(Panel1, "RxLabel2", SUserKindLabel);
  Place(RxLabel2, 11, 60, 106, 13);
  cbTipoUsuario = Name(new QComboBox(Panel1), "cbTipoUsuario");
  // The order gives the indexes 0, 1 and 2 by which code selects an entry, so a new one belongs at
  // the end.
  cbTipoUsuario->addItems({Q(SUsersAny), Q(SUsersRestricted), Q(SUsersOpenRead)});
  cbTipoUsuario->setCurrentIndex(0);
  cbTipoUsuario->setFocusPolicy(Qt::ClickFocus);
  Place(cbTipoUsuario, 120, 56, 173, 21);
  Bind(cbTipoUsuario, &QComboBox::activated, &TfrmMain::cbTipoUsuarioChange);

  RxLabel3 = Label(Panel1, "RxLabel3", SPortLabel);
  Place(RxLabel3, 11, 83, 106, 13);
  sePuerto = Name(new TSpinEdit(Panel1), "sePuerto");
  // The range comes before the value: a Qt spin box starts with 0 to 99 and would cut a larger
  // port down to 99. Port 0 is left out, because for a socket it means that the system picks one.
  sePuerto->setRange(1, 65535);
  sePuerto->setValue(DefaultPort);
  Place(sePuerto, 120, 81, 80, 22);
  SetBackground(sePuerto, clWindow());

  // The coloured frame around the switch: it is 3 pixels larger than the button on each side (297
  // against 300, 30 against 33, 150 against 144, 31 against 25), and only that rim shows. Whoever
  // moves one must move the other, as FitControlsToTheirTexts does.
  shLed = Name(new TShape(Panel1), "shLed");
  shLed->SetBrushColor(clRed);
  shLed->SetPenColor(clMaroon);
  Place(shLed, 297, 30, 150, 31);
  btnSwitch = Name(new QPushButton(Q(SSwitchStart), Panel1), "btnSwitch");
  // The button never takes the keyboard focus, so a click leaves it where it was. The other push
  // buttons of the panel do the same.
  btnSwitch->setFocusPolicy(Qt::NoFocus);
  btnSwitch->setFont(BoldFont(font()));
  btnSwitch->setIcon(Picture("power"));
  {
    QPalette P = btnSwitch->palette();
    // Without a group the colour holds for the active, inactive and disabled states alike, so the
    // caption does not turn grey when the button is disabled.
    P.setColor(QPalette::ButtonText, Qt::black);
    btnSwitch->setPalette(P);
  }
  Place(btnSwitch, 300, 33, 144, 25);
  // Shape and button overlap and have the same parent: the button has to be on top to be seen and
  // clicked.
  btnSwitch->raise();
  Bind(btnSwitch, &QPushButton::clicked, &TfrmMain::btnSwitchClick);

  Bevel3 = Line(Panel1, "Bevel3");
  Place(Bevel3, -1, 108, 444, 3);

  RxLabel4 = Label(Panel1, "RxLabel4", SUserLabel);
  Place(RxLabel4, 4, 117, 34, 13);
  txtUser = Name(new QLineEdit(Panel1), "txtUser");
  // The user table's own limit, so that a longer name cannot be typed in the first place; the
  // password box has the same one.
  txtUser->setMaxLength(int(TUserTable::MaxEntryLength));
  txtUser->setFont(CourierNew(8));
  // The boxes, buttons and table for users start disabled, in line with entry 0, "Sin
  // restriciones", of cbTipoUsuario.
  txtUser->setEnabled(false);
  SetBackground(txtUser, clBtnFace());
  Place(txtUser, 42, 114, 91, 20);

  RxLabel5 = Label(Panel1, "RxLabel5", SPasswordLabel);
  Place(RxLabel5, 144, 117, 59, 13);
  txtPassword = Name(new QLineEdit(Panel1), "txtPassword");
  txtPassword->setMaxLength(int(TUserTable::MaxEntryLength));
  txtPassword->setEchoMode(QLineEdit::Password);
  // Character 42 is the asterisk, shown in place of the style's usual dot. A widget's own sheet is
  // added to its parent's, so the focus frame stays.
  txtPassword->setStyleSheet("lineedit-password-character: 42;");
  txtPassword->setEnabled(false);
  SetBackground(txtPassword, clBtnFace());
  Place(txtPassword, 206, 114, 91, 19);

  btnAddUser = Name(new QPushButton(Q(SAddUser), Panel1), "btnAddUser");
  btnAddUser->setFlat(true);
  btnAddUser->setFocusPolicy(Qt::NoFocus);
  btnAddUser->setCursor(Qt::PointingHandCursor);
  btnAddUser->setFont(BoldFont(font()));
  btnAddUser->setIcon(Picture("useradd"));
  btnAddUser->setEnabled(false);
  Place(btnAddUser, 309, 112, 136, 24);
  Bind(btnAddUser, &QPushButton::clicked, &TfrmMain::btnAddUserClick);
  // Enter in the password box adds the user, as the button does (the button takes no focus).
  Bind(txtPassword, &QLineEdit::returnPressed, &TfrmMain::btnAddUserClick);

  lvUsuarios = Name(new QTableWidget(0, 3, Panel1), "lvUsuarios");
  lvUsuarios->setHorizontalHeaderLabels({Q(SUserColumn), Q(SPasswordColumn), Q(SRightsColumn)});
  // 170 + 170 + 64 = 404, which fits the 407 pixels inside the table's frame. A wider column would
  // bring up a horizontal scroll bar and take the room of a row.
  lvUsuarios->setColumnWidth(0, 170);
  lvUsuarios->setColumnWidth(1, 170);
  lvUsuarios->setColumnWidth(2, 64);
  lvUsuarios->setShowGrid(true);
  lvUsuarios->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvUsuarios->setSelectionMode(QAbstractItemView::SingleSelection);
  // No cell is edited in place, which leaves the double click free for the rights box connected
  // below.
  lvUsuarios->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvUsuarios->verticalHeader()->hide();
  lvUsuarios->horizontalHeader()->setSectionsClickable(false);
  lvUsuarios->horizontalHeader()->setHighlightSections(false);
  lvUsuarios->horizontalHeader()->setStretchLastSection(false);
  // Tab passes through the table once, like any other box, instead of walking its rows.
  lvUsuarios->setTabKeyNavigation(false);
  {
    // Rows as high as the text and a little air: four users show in the box.
    const int Row = lvUsuarios->fontMetrics().height() + 2;
    // The minimum is lowered as well, since the style's own may be higher than Row. With a font 15
    // pixels high Row is 17: four rows take 68 of the 89 pixels inside the frame and leave 21 for
    // the header.
    lvUsuarios->verticalHeader()->setMinimumSectionSize(Row);
    lvUsuarios->verticalHeader()->setDefaultSectionSize(Row);
    lvUsuarios->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  }
  {
    // The chosen row stays visible while the focus is elsewhere.
    QPalette P = lvUsuarios->palette();
    P.setColor(QPalette::Inactive, QPalette::Highlight, P.color(QPalette::Active, QPalette::Highlight));
    P.setColor(QPalette::Inactive, QPalette::HighlightedText, P.color(QPalette::Active, QPalette::HighlightedText));
    lvUsuarios->setPalette(P);
  }
  lvUsuarios->setEnabled(false);
  Place(lvUsuarios, 7, 140, 409, 91);
  // Adding or removing a row need not change the selection, so the model's two signals lead to the
  // same handler; with the first alone, what depends on the number of users could be out of date.
  Bind(lvUsuarios, &QTableWidget::itemSelectionChanged, &TfrmMain::lvUsuariosChange);
  Bind(lvUsuarios->model(), &QAbstractItemModel::rowsInserted, &TfrmMain::lvUsuariosChange);
  Bind(lvUsuarios->model(), &QAbstractItemModel::rowsRemoved, &TfrmMain::lvUsuariosChange);

  btnDelUser = Name(new QPushButton(Panel1), "btnDelUser");
  btnDelUser->setFlat(true);
  btnDelUser->setFocusPolicy(Qt::NoFocus);
  btnDelUser->setIcon(Picture("userdel"));
  btnDelUser->setEnabled(false);
  Place(btnDelUser, 419, 140, 26, 24);
  Bind(btnDelUser, &QPushButton::clicked, &TfrmMain::btnDelUserClick);

  // Each user's rights on the share and on folders below it.
  btnCarpetas = Name(new QPushButton(Panel1), "btnCarpetas");
  btnCarpetas->setFlat(true);
  btnCarpetas->setFocusPolicy(Qt::NoFocus);
  btnCarpetas->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
  btnCarpetas->setToolTip(Q(SFoldersButton));
  // The button has a picture and no text, so a screen reader needs this name to announce it.
  btnCarpetas->setAccessibleName(Q(SFoldersButton));
  btnCarpetas->setEnabled(false);
  Place(btnCarpetas, 419, 173, 26, 24);
  Bind(btnCarpetas, &QPushButton::clicked, &TfrmMain::btnCarpetasClick);
  // A double click on a user does what the button does.
  Bind(lvUsuarios, &QTableWidget::itemDoubleClicked, &TfrmMain::btnCarpetasClick);

  btnAcercaDe = Name(new QPushButton(Panel1), "btnAcercaDe");
  btnAcercaDe->setFlat(true);
  btnAcercaDe->setFocusPolicy(Qt::NoFocus);
  btnAcercaDe->setCursor(Qt::PointingHandCursor);
  btnAcercaDe->setIcon(Picture("info"));
  btnAcercaDe->setToolTip(Q(SAboutHint));
  // The last of the three buttons right of the table: it ends at 207 + 24 = 231, level with the
  // table's lower edge at 140 + 91.
  Place(btnAcercaDe, 419, 207, 26, 24);
  // Must come after the combos, the switch, the port box and the user and password boxes have been
  // placed: it starts from their places, and a later Place would undo its changes.
  FitControlsToTheirTexts();
  Bind(btnAcercaDe, &QPushButton::clicked, &TfrmMain::btnAcercaDeClick);

  Bevel1 = Line(Client, "Bevel1");
  Place(Bevel1, 0, 240, 454, 4);

  chkHistorial = Name(new QCheckBox(Client), "chkHistorial");
  // Set before the signal is connected: toggled would otherwise run the handler here, while txtLog
  // is still null.
  chkHistorial->setChecked(true);
  Place(chkHistorial, 4, 244, 16, 17);
  // Every change of the check state, by a click or from code.
  Bind(chkHistorial, &QCheckBox::toggled, &TfrmMain::chkHistorialClick);
  lblHistorial = Name(new TClickLabel(Q(SHistoryLabel), Client), "lblHistorial");
  // Wider where the desktop's font needs it: nothing lies to its right.
  Place(lblHistorial, 20, 246, std::max(43, lblHistorial->sizeHint().width()), 13);
  // The check box has no text of its own; this label stands in for it and so needs its own click.
  Bind(lblHistorial, &TClickLabel::Clicked, &TfrmMain::lblHistorialClick);

  txtLog = Name(new THistoryBox(Client), "txtLog");
  txtLog->setReadOnly(true);
  txtLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // The bar is there from the start, so the width for the text stays the same, and long lines do
  // not wrap anew when the history outgrows the box.
  txtLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  txtLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A text box sets its text cursor on the viewport, so the arrow has to be set there; on the box
  // itself it would not show.
  txtLog->viewport()->setCursor(Qt::ArrowCursor);
  txtLog->setFrameShape(QFrame::NoFrame);
  txtLog->setFont(CourierNew(8));
  {
    QPalette P = txtLog->palette();
    // The three groups are set one by one so that the dark box looks the same when the window is
    // in the background or the box is disabled.
    for (auto Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      P.setColor(Group, QPalette::Base, QColor(0x38, 0x38, 0x38));
      P.setColor(Group, QPalette::Window, QColor(0x38, 0x38, 0x38));
      P.setColor(Group, QPalette::Text, QColor(0xDB, 0xDB, 0xDB));
    }
    txtLog->setPalette(P);
    txtLog->setAutoFillBackground(true);
  }
  // Replaces the text box's built-in edit menu with pmMenu01, opened below.
  txtLog->setContextMenuPolicy(Qt::CustomContextMenu);
  Place(txtLog, 5, 261, 445, 162);
  connect(txtLog, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { pmMenu01->popup(txtLog->mapToGlobal(At)); });
  Bind(txtLog, &THistoryBox::Entered, &TfrmMain::txtLogEnter);
  // Neither the history box nor the focus sink can show the focus: Tab passes them by.
  txtLog->setFocusPolicy(Qt::ClickFocus);

  Edit1 = Name(new QLineEdit(Client), "Edit1");
  Edit1->setMaxLength(1);
  Edit1->setContextMenuPolicy(Qt::NoContextMenu);
  Edit1->setFocusPolicy(Qt::ClickFocus);
  // Row 426 lies below the 423 rows of Client, so the box is never seen, yet it can hold the focus
  // because it is neither hidden nor disabled.
  Place(Edit1, 8, 426, 20, 20);
}

// Widens the two combos and the user box where the font asks for it, and never makes them
// narrower. The combos may push the switch down; the user box takes its room from the password
// box. Works on the places BuildControls has set and is meant to run once after them.
void TfrmMain::FitControlsToTheirTexts() {
  // The places above suit the original font; the desktop's may be wider. The combos show
  // their longest item whole, the user box 16 characters.
  const int ComboWidth = std::max({cbListadoDir->width(), cbListadoDir->sizeHint().width(),
                                   cbTipoUsuario->sizeHint().width()});
  if (ComboWidth > cbListadoDir->width()) {
    // The right edge of the shape, 447, is the limit for the combos. Moving the shape down does
    // not change it.
    const int Right = shLed->x() + shLed->width();
    // No room beside the combos: the switch goes down beside the port box.
    if (cbListadoDir->x() + ComboWidth + 4 > shLed->x()) {
      // As built, 120 + 173 + 4 is exactly 297, the shape's left edge, so one pixel more brings us
      // here. In panel coordinates the port box is at 77, so the shape goes to 73, right where the
      // second combo ends, and reaches down to 104, where Bevel3 starts. The button follows 3
      // pixels lower to keep the rim even.
      shLed->move(shLed->x(), sePuerto->y() - 4);
      btnSwitch->move(btnSwitch->x(), shLed->y() + 3);
    }
    // Both get the same width, at most 447 - 120 = 327; a longer item is then cut off.
    for (QComboBox* Box : {cbListadoDir, cbTipoUsuario})
      Box->resize(std::min(ComboWidth, Right - Box->x()), Box->height());
  }
  const QFontMetrics Metrics(txtUser->font());
  // What the box adds around its text: its size hint is 17 'x' wide plus margins and frame.
  const int Around = txtUser->sizeHint().width() - 17 * Metrics.horizontalAdvance(QLatin1Char('x'));
  // W stands for the widest letter, so 16 characters of any usual name fit.
  const int UserWidth = Metrics.horizontalAdvance(QString(16, QLatin1Char('W'))) + Around;
  const int Grow = UserWidth - txtUser->width();
  if (Grow > 0) {
    // The password box, which shows only stars, gives the room.
    txtUser->resize(UserWidth, txtUser->height());
    // With Grow 30 the caption moves from 144 to 174 and the password box from 206 to 236, while
    // its width falls from 91 to 61: its right edge stays at 297. From Grow 52 on the width is
    // held at 40, and the right edge moves instead.
    RxLabel5->move(RxLabel5->x() + Grow, RxLabel5->y());
    txtPassword->setGeometry(txtPassword->x() + Grow, txtPassword->y(), std::max(40, txtPassword->width() - Grow),
                             txtPassword->height());
  }
}

// Creates the menu bar and the context menus, then connects the items. They are connected through
// triggered, which a click or shortcut raises but setChecked does not, so other code can bring a
// check mark into line without running the handler.
void TfrmMain::BuildMenus() {
  // The pictures are used by index further down: 2 clear, 3 save, 5 help, 6 exit. A new one goes
  // at the end, or those items change their picture.
  ilBMPs = {Picture("power"), Picture("useradd"), Picture("clear"), Picture("save"),
            Picture("userdel"), Picture("help"), Picture("exit"), Picture("info")};
  auto Item = [](QMenu* Menu, const char* N, const TResourceString& Caption) {
    QAction* A = Menu->addAction(Q(Caption));
    A->setObjectName(N);
    return A;
  };
  auto Separator = [](QMenu* Menu, const char* N) { Menu->addSeparator()->setObjectName(N); };

  MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  Archivo1 = MainMenu1->addMenu(Q(SFileMenu));
  Archivo1->setObjectName("Archivo1");
  Listardirectorio1 = Item(Archivo1, "Listardirectorio1", SListingItem);
  // Qt changes the check mark before it raises triggered, so the handler of a checkable item
  // already finds the new state.
  Listardirectorio1->setCheckable(true);
  Restringirporusuarios1 = Item(Archivo1, "Restringirporusuarios1", SRestrictItem);
  Restringirporusuarios1->setCheckable(true);
  Permitirsubirarchivos1 = Item(Archivo1, "Permitirsubirarchivos1", SUploadsItem);
  Permitirsubirarchivos1->setCheckable(true);
  Servirarchivosocultos1 = Item(Archivo1, "Servirarchivosocultos1", SHiddenItem);
  Servirarchivosocultos1->setCheckable(true);
  Permitirmodificararchivos1 = Item(Archivo1, "Permitirmodificararchivos1", SWritesItem);
  Permitirmodificararchivos1->setCheckable(true);
  Anunciarenlared1 = Item(Archivo1, "Anunciarenlared1", SAnnounceItem);
  Anunciarenlared1->setCheckable(true);
  Anunciarenlared1->setChecked(true);
  Separator(Archivo1, "N3");
  Historial1 = Item(Archivo1, "Historial1", SHistoryItem);
  Historial1->setCheckable(true);
  Historial1->setChecked(true);
  Separator(Archivo1, "N5");
  UsarHttps1 = Item(Archivo1, "UsarHttps1", SUseHttps);
  UsarHttps1->setCheckable(true);
  Certificado1 = Item(Archivo1, "Certificado1", SCertificate);
  Separator(Archivo1, "N6");
  // The first function gathers the settings file, the shared folder and the addresses at the
  // moment it is called, so the items work with the current values and not with those from when
  // the menu was built. Settings must exist by then. Addresses are opened through OpenAddress, as
  // from the status bar.
  AddLinkItems(
      *Archivo1, Dlg, this, [this] { return TLinkContext{&Settings->File(), S(deRaiz->Text()), ServerUrls}; },
      [this](const QString& Url) { OpenAddress(Url); });
  Separator(Archivo1, "N7");
  IniciarConSesion1 = Item(Archivo1, "IniciarConSesion1", SStartWithSession);
  IniciarConSesion1->setCheckable(true);
  // Read from the autostart entry itself, so there is no second copy of the choice that could
  // differ from it.
  IniciarConSesion1->setChecked(SessionAutostartEnabled());
  // The entry may be changed by the desktop's own settings too: the menu shows it as it is.
  connect(Archivo1, &QMenu::aboutToShow, this, [this] { IniciarConSesion1->setChecked(SessionAutostartEnabled()); });
  Separator(Archivo1, "N4");
  Salir1 = Item(Archivo1, "Salir1", SQuitItem);
  Salir1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  // Ctrl+S acts wherever the focus is in this window, also while the menu is closed.
  Salir1->setShortcutContext(Qt::WindowShortcut);
  Salir1->setIcon(ilBMPs[6]);

  ayuda1 = MainMenu1->addMenu(Q(SHelpMenu));
  ayuda1->setObjectName("ayuda1");
  Contenido1 = Item(ayuda1, "Contenido1", SContentsItem);
  Contenido1->setIcon(ilBMPs[5]);
  Separator(ayuda1, "N1");
  Acercade1 = Item(ayuda1, "Acercade1", SAboutItem);

  // Its shortcuts are shown, but act only inside the open menu: the box never keeps the
  // focus, so Ctrl+S stays "Salir" everywhere.
  pmMenu01 = new QMenu(this);
  pmMenu01->setObjectName("pmMenu01");
  LimpiarHistorial1 = Item(pmMenu01, "LimpiarHistorial1", SClearHistoryItem);
  LimpiarHistorial1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  LimpiarHistorial1->setShortcutContext(Qt::WidgetShortcut);
  LimpiarHistorial1->setIcon(ilBMPs[2]);
  Separator(pmMenu01, "N2");
  GuardarHistorial1 = Item(pmMenu01, "GuardarHistorial1", SSaveHistoryItem);
  GuardarHistorial1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  // With a window-wide context this Ctrl+S would clash with that of Salir1: Qt treats a key shared
  // by two active shortcuts as ambiguous and triggers neither.
  GuardarHistorial1->setShortcutContext(Qt::WidgetShortcut);
  GuardarHistorial1->setIcon(ilBMPs[3]);
  pmVacio = new QMenu(this);
  pmVacio->setObjectName("pmVacio");
  pmDireccion = new QMenu(this);
  pmDireccion->setObjectName("pmDireccion");
  CopiarDireccion1 = pmDireccion->addAction(Q(SCopyAddress));
  CopiarDireccion1->setObjectName("CopiarDireccion1");
  AbrirDireccion1 = pmDireccion->addAction(Q(SOpenAddress));
  AbrirDireccion1->setObjectName("AbrirDireccion1");
  MostrarQr1 = pmDireccion->addAction(Q(SShowQr));
  MostrarQr1->setObjectName("MostrarQr1");
  CopiarHuella1 = pmDireccion->addAction(Q(SCopyFingerprint));
  CopiarHuella1->setObjectName("CopiarHuella1");
  // Stays out of the menu until there is a certificate fingerprint to copy.
  CopiarHuella1->setVisible(false);
  connect(CopiarDireccion1, &QAction::triggered, this, [this] {
    // The link is forgotten right after use, so that the next command does not act on an old
    // click.
    if (!ServerUrls.isEmpty()) QGuiApplication::clipboard()->setText(MenuUrl());
    ClickedUrl.clear();
  });
  connect(AbrirDireccion1, &QAction::triggered, this, [this] {
    // The address is fetched before ClickedUrl is cleared, while the clicked link is still known.
    // The list is checked again because the server may have stopped while the menu was open.
    const QString Url = MenuUrl();
    ClickedUrl.clear();
    if (!ServerUrls.isEmpty()) OpenAddress(Url);
  });
  // Created without items; the "#otras" link in the status bar opens it.
  pmOtrasDirecciones = new QMenu(this);
  pmOtrasDirecciones->setObjectName("pmOtrasDirecciones");
  connect(CopiarHuella1, &QAction::triggered, this, [this] {
    // Without a fingerprint the clipboard keeps what it has instead of being emptied.
    if (!Fingerprint.isEmpty()) QGuiApplication::clipboard()->setText(Fingerprint);
  });
  Bind(MostrarQr1, &QAction::triggered, &TfrmMain::MostrarQr1Click);
  Bind(UsarHttps1, &QAction::triggered, &TfrmMain::UsarHttps1Click);
  Bind(Certificado1, &QAction::triggered, &TfrmMain::Certificado1Click);
  Bind(IniciarConSesion1, &QAction::triggered, &TfrmMain::IniciarConSesion1Click);

  Bind(Listardirectorio1, &QAction::triggered, &TfrmMain::Listardirectorio1Click);
  Bind(Restringirporusuarios1, &QAction::triggered, &TfrmMain::Restringirporusuarios1Click);
  Bind(Permitirsubirarchivos1, &QAction::triggered, &TfrmMain::Permitirsubirarchivos1Click);
  Bind(Servirarchivosocultos1, &QAction::triggered, &TfrmMain::Servirarchivosocultos1Click);
  Bind(Permitirmodificararchivos1, &QAction::triggered, &TfrmMain::Permitirmodificararchivos1Click);
  Bind(Anunciarenlared1, &QAction::triggered, &TfrmMain::Anunciarenlared1Click);
  Bind(Historial1, &QAction::triggered, &TfrmMain::Historial1Click);
  Bind(Salir1, &QAction::triggered, &TfrmMain::Salir1Click);
  Bind(Acercade1, &QAction::triggered, &TfrmMain::Acercade1Click);
  Bind(LimpiarHistorial1, &QAction::triggered, &TfrmMain::LimpiarHistorial1Click);
  Bind(GuardarHistorial1, &QAction::triggered, &TfrmMain::GuardarHistorial1Click);
}

// Switches the menus between the flat look and the desktop's, in either direction and as often as
// wanted. The menu bar itself is not changed.
void TfrmMain::SetFlatMenus(bool On) {
  for (QMenu* Menu : {Archivo1, ayuda1, pmMenu01, pmVacio, pmDireccion, pmOtrasDirecciones}) {
    // A menu that does not exist yet is passed over, so a call before BuildMenus does no harm, but
    // has no effect on the menus created later.
    if (!Menu) continue;
    Menu->setStyleSheet(On ? FlatMenuSheet : "");
    // A null style gives the menu back the application's. setStyle does not take ownership:
    // MenuStyle keeps the object and must not release it while a menu still uses it.
    Menu->setStyle(On ? MenuStyle.get() : nullptr);
  }
}

