/*
 * Turns an address into a QR picture and lays it out above the address text and three buttons. The
 * constructor does all the work: it encodes the address, copies the grey pixels into a QImage, and
 * connects the buttons to the clipboard, to the owner's OnOpen and to accept. Address and
 * CodeImage are kept for the buttons and the accessors.
 */
#include "QrCodeDialog.h"

#include "WindowTexts.h"
#include "QrCode.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

QString Q(const TResourceString& R) { return QString::fromStdString(R.Text()); }

// Rows are copied one at a time because QImage pads each to a multiple of four bytes: a row of 174
// pixels takes 176. Pixels must hold Width times Width bytes.
QImage GreyImage(const TQrImage& Code) {
  QImage Image(Code.Width, Code.Width, QImage::Format_Grayscale8);
  for (int Y = 0; Y < Code.Width; ++Y)
    std::memcpy(Image.scanLine(Y), Code.Pixels.data() + size_t(Y) * size_t(Code.Width), size_t(Code.Width));
  return Image;
}

} // namespace

TQrCodeDialog::TQrCodeDialog(const QString& Url, QWidget* Parent) : QDialog(Parent), Address(Url) {
  setObjectName("frmCodigoQr");
  setWindowTitle(Q(SQrCaption));
  // Encoding comes before any child widget is made, so an address too long for a code ends the
  // constructor here.
  CodeImage = GreyImage(QrImage(TQrCode::Encode(Url.toStdString()), ModulePixels));

  imgCodigo = new QLabel(this);
  imgCodigo->setObjectName("imgCodigo");
  // Shown pixel for pixel: a scaled pixmap would blur the module edges.
  imgCodigo->setPixmap(QPixmap::fromImage(CodeImage));
  imgCodigo->setFixedSize(CodeImage.size());
  lblDireccion = new QLabel(Url, this);
  lblDireccion->setObjectName("lblDireccion");
  lblDireccion->setAlignment(Qt::AlignCenter);
  lblDireccion->setTextInteractionFlags(Qt::TextSelectableByMouse);

  btnCopiar = new QPushButton(Q(SQrCopy), this);
  btnCopiar->setObjectName("btnCopiar");
  btnAbrir = new QPushButton(Q(SQrOpen), this);
  btnAbrir->setObjectName("btnAbrir");
  btnCerrar = new QPushButton(Q(SQrClose), this);
  btnCerrar->setObjectName("btnCerrar");
  // Enter closes the box rather than copying or opening.
  btnCerrar->setDefault(true);
  connect(btnCopiar, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(Address); });
  connect(btnAbrir, &QPushButton::clicked, this, [this] {
    // Tested at the click, so the owner may set OnOpen after construction; while it is empty the
    // button does nothing.
    if (OnOpen) OnOpen(Address);
  });
  connect(btnCerrar, &QPushButton::clicked, this, &QDialog::accept);

  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(btnCopiar);
  Buttons->addWidget(btnAbrir);
  Buttons->addStretch(1);
  Buttons->addWidget(btnCerrar);
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(imgCodigo, 0, Qt::AlignHCenter);
  Layout->addWidget(lblDireccion);
  Layout->addLayout(Buttons);
  // Holds the dialog at its layout's size, so the user cannot stretch it around the fixed picture.
  Layout->setSizeConstraint(QLayout::SetFixedSize);
}
