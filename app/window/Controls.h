// The window's small controls that Qt has no ready equal of: the folder box, the status
// lamp, the port box that keeps any typed number, a clickable label and the history box.
// Window thread only.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QSpinBox>

class QLineEdit;
class QToolButton;

/// A folder box: the path, read-only, and a button that opens the folder browser.
class TFolderBox : public QWidget {
  Q_OBJECT
public:
  explicit TFolderBox(QWidget* Parent);
  QString Text() const;
  /// Always reports a change, even to the same text.
  void SetText(const QString& Value);
  QLineEdit* Edit = nullptr;
  QToolButton* Button = nullptr;
signals:
  void Changed();
  void BrowseClicked();
};

/// The status lamp: a rectangle with curved corners.
class TShape : public QWidget {
  Q_OBJECT
public:
  explicit TShape(QWidget* Parent);
  QColor BrushColor() const { return Brush; }
  QColor PenColor() const { return Pen; }
  void SetBrushColor(const QColor& Value);
  void SetPenColor(const QColor& Value);

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  QColor Brush;
  QColor Pen;
};

/// A spin box whose text may hold any number until it loses the focus, as the switch reads
/// the text itself.
class TSpinEdit : public QSpinBox {
  Q_OBJECT
public:
  explicit TSpinEdit(QWidget* Parent);
  QString Text() const;
  void SetText(const QString& Value);

protected:
  QValidator::State validate(QString& Input, int& Pos) const override;
  /// On leaving the box: a number outside the range becomes the nearest end.
  void fixup(QString& Input) const override;
};

/// A label that reports clicks.
class TClickLabel : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;
signals:
  void Clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* Event) override;
};

/// The history box: inner margins left and right, and a signal when it takes the focus.
class THistoryBox : public QPlainTextEdit {
  Q_OBJECT
public:
  explicit THistoryBox(QWidget* Parent);
  static constexpr int SideMargin = 10;
  /// Width available to a row of text, in pixels.
  int TextWidth() const;
signals:
  void Entered();

protected:
  void focusInEvent(QFocusEvent* Event) override;
};
