/*
 * Builds a small modal dialog of fixed size with a picture, two lines of text and one button, all
 * placed by pixel coordinates in the constructor. Pressing the button accepts the dialog, while a
 * plain Escape is swallowed before QDialog can reject it. Each show centres the dialog over its
 * owner, if it has one, and gives the button the focus.
 */
#include "frmAcercaDeUnit.h"

#include "WindowTexts.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

namespace {
QString Q(const std::string& S) { return QString::fromStdString(S); }
} // namespace

TfrmAcercaDe::TfrmAcercaDe(QWidget* Owner) : QDialog(Owner) {
  setObjectName("frmAcercaDe");
  setWindowTitle(Q(SAcercaCaption));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFont(QFont("Tahoma", 8));
  setFixedSize(434, 173);
  setModal(true);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  QPixmap Picture(":/tarvelo/tarvelo48.png");
  Image1->setPixmap(Picture);
  Image1->setAttribute(Qt::WA_TranslucentBackground);
  // A picture that could not be loaded reports a size of 0 x 0, so a place of 48 x 45 stands in
  // for it.
  Image1->setGeometry(20, 15, Picture.isNull() ? 48 : Picture.width(), Picture.isNull() ? 45 : Picture.height());

  Label1 = new QLabel(Q(SAcercaNombre), this);
  Label1->setObjectName("Label1");
  Label1->move(84, 12);
  Label1->adjustSize();
  Label3 = new QLabel(Q(SAcercaVersion), this);
  Label3->setObjectName("Label3");
  Label3->move(84, 30);
  Label3->adjustSize();

  Bevel1 = new QFrame(this);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Bevel1->setGeometry(8, 104, 418, 4);

  btnAceptar = new QPushButton(Q(SAcercaAceptar), this);
  btnAceptar->setObjectName("btnAceptar");
  btnAceptar->setFont(QFont("Tahoma", 9));
  btnAceptar->setGeometry(344, 16, 75, 25);
  btnAceptar->setDefault(true);
  btnAceptar->setFocusPolicy(Qt::StrongFocus);
  connect(btnAceptar, &QPushButton::clicked, this, &TfrmAcercaDe::btnAceptarClick);
  for (QWidget* W : {static_cast<QWidget*>(Image1), static_cast<QWidget*>(Label1),
                     static_cast<QWidget*>(Label3), static_cast<QWidget*>(Bevel1)})
    W->setFocusPolicy(Qt::NoFocus);
  FormCreate();
}

void TfrmAcercaDe::btnAceptarClick() { accept(); }

void TfrmAcercaDe::keyPressEvent(QKeyEvent* Event) {
  // Only the button and the close box end it; Escape is not a way out here.
  if (Event->key() == Qt::Key_Escape && Event->modifiers() == Qt::NoModifier) {
    Event->accept();
    return;
  }
  // QDialog still gets the other keys: Enter presses the default button through it.
  QDialog::keyPressEvent(Event);
}

void TfrmAcercaDe::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (QWidget* Owner = parentWidget()) {
    QRect Frame = Owner->frameGeometry();
    // With the owner's frame centred at (500, 400), the 434 x 173 dialog goes to (500 - 217, 400 -
    // 86) = (283, 314).
    move(Frame.center() - QPoint(width() / 2, height() / 2));
  }
  btnAceptar->setFocus();
}
