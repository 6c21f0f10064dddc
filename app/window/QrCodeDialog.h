// The server's address as a QR code in a small box of its own, so a phone on the same network
// opens the page with its camera: the code, the address under it, and buttons to copy the
// address, open it in the browser, and close. Window thread only.
#pragma once

#include <QDialog>
#include <QImage>

#include <functional>

class QLabel;
class QPushButton;

class TQrCodeDialog : public QDialog {
  Q_OBJECT
public:
  /// Pixels per module: every module the same whole number of pixels keeps the code crisp.
  static constexpr int ModulePixels = 6;

  /// Throws EQrCodeError when no QR code holds `Url`.
  TQrCodeDialog(const QString& Url, QWidget* Parent);

  /// The code as shown: grey, the quiet zone around it.
  const QImage& Image() const { return CodeImage; }
  QString Url() const { return Address; }

  /// What "Abrir en el navegador" does with the address; set by the owner.
  std::function<void(const QString&)> OnOpen;

  QLabel* imgCodigo = nullptr;
  QLabel* lblDireccion = nullptr;
  QPushButton* btnCopiar = nullptr;
  QPushButton* btnAbrir = nullptr;
  QPushButton* btnCerrar = nullptr;

private:
  QString Address;
  QImage CodeImage;
};
