// The demo's main window: one button that runs the timed demo and reports its duration.
#pragma once

#include <QWidget>

class QPushButton;

namespace zorva {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  QPushButton* Button1;

  // Disables the button, runs RunDemo between two tick readings, restores the button and
  // shows "It took N milliseconds". An engine exception leaves it after RunDemo, so the
  // button then stays disabled and reads "Appending...".
  void Button1Click(QObject* sender);

 private slots:
  // Exceptions must not cross Qt's event loop: they end here and are shown.
  void Button1Clicked();
};

// The application's main form, while it exists.
inline TForm1* Form1 = nullptr;

}  // namespace zorva
