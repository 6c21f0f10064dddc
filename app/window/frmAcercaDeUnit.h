// The about box: the program's picture, name and version. Created by the main window at
// every showing, shown modally and destroyed right after. Window thread only.
#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

class TfrmAcercaDe : public QDialog {
  Q_OBJECT
public:
  explicit TfrmAcercaDe(QWidget* Owner);

  QLabel* Image1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label3 = nullptr;
  QFrame* Bevel1 = nullptr;
  QPushButton* btnAceptar = nullptr;

  void FormCreate() {}
  void btnAceptarClick();

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
};
