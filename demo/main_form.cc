#include "demo/main_form.h"

#include <QCoreApplication>
#include <QFont>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <exception>

#include "demo/out_dbf.h"
#include "demo/qt_notice.h"
#include "demo/timing.h"
#include "support/platform.h"

namespace zorva {

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Demo for Qor..."));
  move(192, 107);
  resize(428, 130);

  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Button));
  setPalette(colours);
  setAutoFillBackground(true);
  // Qt substitutes a similar face where this one is not installed.
  setFont(QFont(QStringLiteral("MS Sans Serif"), 8));

  Button1 = new QPushButton(QStringLiteral("Create and Append 1,000,000 records"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(64, 40, 273, 25);
  // First (and only) stop of the tab order.
  Button1->setFocus();
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Clicked);
}

void TForm1::Button1Click(QObject* /*sender*/) {
  Button1->setEnabled(false);
  const QString caption = Button1->text();
  Button1->setText(QStringLiteral("Appending..."));
  // The run does not return to the event loop; paint the new caption now.
  Button1->repaint();
  const uint32_t first = TickCount();
  RunDemo();
  const uint32_t elapsed = ElapsedTicks(first, TickCount());
  Button1->setText(caption);
  Button1->setEnabled(true);
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                  QString::fromStdString(TimingText(elapsed)), QMessageBox::Ok, this);
  box.exec();
}

void TForm1::Button1Clicked() {
  try {
    Button1Click(Button1);
  } catch (const std::exception& error) {
    ShowException(error);
  }
}

}  // namespace zorva
