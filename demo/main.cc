// zorva-demo: the window program.
#include <QApplication>

#include "dbindex/engine.h"
#include "demo/main_form.h"
#include "demo/qt_notice.h"
#include "support/platform.h"

int main(int argc, char* argv[]) {
  // A table that reaches the file-size limit is an error the program reports, not a kill.
  zorva::IgnoreFileSizeSignal();
  // The engine's settings and work areas exist before the form; its shutdown runs at exit,
  // after a normal return as after a halt by the error policy.
  zorva::StartEngine();
  QApplication application(argc, argv);
  zorva::Notice = zorva::QtNotice;

  zorva::TForm1 form;
  zorva::Form1 = &form;
  form.show();
  const int exit_code = application.exec();
  zorva::Form1 = nullptr;
  // The exit-time shutdown runs without a QApplication; its notices go to stderr.
  zorva::Notice = zorva::StderrNotice;
  return exit_code;
}
