/*
 * Builds small Qt widgets by combining or subclassing stock ones and turning raw events into
 * signals. The folder box passes on its button's click and does no browsing itself; the path comes
 * in through SetText. The number box splits its work: validate judges each edit, and fixup repairs
 * a number left out of range.
 */
#include "Controls.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QToolButton>

TFolderBox::TFolderBox(QWidget* Parent) : QWidget(Parent) {
  auto* Layout = new QHBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(0);
  Edit = new QLineEdit(this);
  Edit->setObjectName("deRaizEdit");
  // Typing changes nothing, Backspace included: only the browse button sets the folder.
  Edit->setReadOnly(true);
  Edit->setFocusPolicy(Qt::ClickFocus);
  Button = new QToolButton(this);
  Button->setObjectName("deRaizButton");
  Button->setText("...");
  Button->setFocusPolicy(Qt::NoFocus);
  Layout->addWidget(Edit, 1);
  Layout->addWidget(Button);
  connect(Button, &QToolButton::clicked, this, &TFolderBox::BrowseClicked);
}

QString TFolderBox::Text() const { return Edit->text(); }

void TFolderBox::SetText(const QString& Value) {
  Edit->setText(Value);
  emit Changed();
}

TShape::TShape(QWidget* Parent) : QWidget(Parent) { setAttribute(Qt::WA_TranslucentBackground); }

void TShape::SetBrushColor(const QColor& Value) {
  Brush = Value;
  update();
}

void TShape::SetPenColor(const QColor& Value) {
  Pen = Value;
  update();
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter P(this);
  P.setRenderHint(QPainter::Antialiasing);
  P.setPen(QPen(Pen, 1));
  P.setBrush(Brush);
  // The half-pixel inset centres the 1-pixel pen inside the edge pixels, so the border is neither
  // blurred nor cut off: a width of 20 draws from 0.5 to 19.5.
  P.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

TSpinEdit::TSpinEdit(QWidget* Parent) : QSpinBox(Parent) { setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue); }

QString TSpinEdit::Text() const { return lineEdit()->text(); }

// Goes to the editor directly, as setValue would clamp the number to the range.
void TSpinEdit::SetText(const QString& Value) { lineEdit()->setText(Value); }

QValidator::State TSpinEdit::validate(QString& Input, int& Pos) const {
  static const QRegularExpression Number("^[+-]?[0-9]{0,10}$");
  if (!Number.match(Input).hasMatch()) return QValidator::Invalid;
  bool Ok = false;
  qlonglong Value = Input.toLongLong(&Ok);
  // Invalid would refuse the keystroke, so unfinished input is Intermediate: with a minimum of
  // 1024, typing 8080 passes through 8.
  return Ok && Value >= minimum() && Value <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
}

void TSpinEdit::fixup(QString& Input) const {
  bool Ok = false;
  qlonglong Value = Input.trimmed().toLongLong(&Ok);
  if (Ok) Input = QString::number(std::clamp<qlonglong>(Value, minimum(), maximum()));
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* Event) {
  QLabel::mouseReleaseEvent(Event);
  // Qt sends the release to the pressed widget even when the pointer has left it, so dragging off
  // cancels the click.
  if (rect().contains(Event->position().toPoint()) && Event->button() == Qt::LeftButton) emit Clicked();
}

THistoryBox::THistoryBox(QWidget* Parent) : QPlainTextEdit(Parent) {
  setViewportMargins(SideMargin, 0, SideMargin, 0);
}

int THistoryBox::TextWidth() const {
  // The box's own layout gives rows the viewport's width less the document margins; worked
  // out from the sizes so that it holds before the box is first shown.
  int Bar = verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn ? verticalScrollBar()->sizeHint().width() : 0;
  // For example, width 400, frame 1 and a 15-pixel bar leave 400 - 2 - 15 - 20 = 363.
  int Viewport = width() - 2 * frameWidth() - Bar - 2 * SideMargin;
  return Viewport - static_cast<int>(2 * document()->documentMargin());
}

void THistoryBox::focusInEvent(QFocusEvent* Event) {
  QPlainTextEdit::focusInEvent(Event);
  emit Entered();
}

