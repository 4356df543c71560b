// The window program's form under the offscreen platform: its look, a full run, and both
// error policies when the table cannot be created.
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <vector>

#include "dbindex/engine.h"
#include "demo/main_form.h"
#include "demo/qt_notice.h"
#include "support/errors.h"
#include "support/platform.h"

namespace {

// Drives the demo window the way a user would and checks what shows on screen and what lands on
// disk. A click on Button1 runs the whole job inside the click handler and ends in a modal box, so
// a timer-driven watcher has to record the box and press OK before the click can return. Tests
// share the globals Form1 and DbStatus, which are set afresh before each one along with a new
// current directory. The policy that ends the process is tested by starting this same program
// again as a child and judging its output and exit code.
const QString kButtonCaption = QStringLiteral("Create and Append 1,000,000 records");
const char* const kChildVariable = "ZORVA_WINDOW_TEST_CHILD";

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  Qt::TextFormat format = Qt::AutoText;
  bool button_enabled = false;  // Button1 while the box was up
  QString button_text;
};

// Presses OK on every message box that becomes the active modal widget while this object
// lives, recording what the box and Button1 showed. Modal boxes run a nested event loop,
// so the polling timer fires there even though the click handler has not returned.
class ModalBoxWatcher : public QObject {
 public:
  explicit ModalBoxWatcher(bool print_at_once = false) : print_at_once_(print_at_once) {
    connect(&timer_, &QTimer::timeout, this, &ModalBoxWatcher::Poll);
    timer_.start(20);
  }
  std::vector<SeenBox> boxes;

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box that is not visible is left for a later tick.
    if (box == nullptr || !box->isVisible()) return;
    // The last two values stay false and empty when no form is registered in Form1.
    SeenBox seen{box->windowTitle(), box->text(), box->icon(), box->textFormat(), false, QString()};
    if (zorva::Form1 != nullptr) {
      seen.button_enabled = zorva::Form1->Button1->isEnabled();
      seen.button_text = zorva::Form1->Button1->text();
    }
    // A halting child never returns to report; tell the parent now.
    if (print_at_once_) {
      // The report is read line by line, so a line feed in the text is written as a backslash and
      // an n, which keeps each box at exactly four lines.
      QString text = seen.text;
      text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
      std::printf("BOX %d %d\n%s\n%s\n%s\n", int(seen.icon), int(seen.button_enabled),
                  qUtf8Printable(seen.title), qUtf8Printable(text),
                  qUtf8Printable(seen.button_text));
      // Output to a pipe is block buffered, so without the flush the report could still be in
      // memory when the press on OK lets the process end.
      std::fflush(stdout);
    }
    // Stored before the click, because the click ends the box's event loop and lets the code that
    // opened it go on.
    boxes.push_back(seen);
    box->button(QMessageBox::Ok)->click();
  }

  bool print_at_once_;
  QTimer timer_;
};

// Records Button1's caption and state at every paint.
class PaintRecorder : public QObject {
 public:
  struct Paint {
    QString text;
    bool enabled;
  };
  std::vector<Paint> paints;

 protected:
  // The filter sees the event before the button does, so the values are those about to be drawn.
  // The cast is unchecked: install this on a QPushButton only. Returning false lets the button
  // paint as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      auto* button = static_cast<QPushButton*>(watched);
      paints.push_back({button->text(), button->isEnabled()});
    }
    return false;
  }
};

// Reads an unsigned little-endian 32-bit number at offset `at`, or gives -1 when fewer than four
// bytes are there; no real value can be negative in a qint64. The uint8_t casts keep bytes from
// 0x80 up from being sign-extended. The bytes 40 42 0F 00 give 1000000.
qint64 ReadLe32(QFile& file, qint64 at) {
  file.seek(at);
  const QByteArray bytes = file.read(4);
  if (bytes.size() != 4) return -1;
  return qint64(uint8_t(bytes[0])) | qint64(uint8_t(bytes[1])) << 8 |
         qint64(uint8_t(bytes[2])) << 16 | qint64(uint8_t(bytes[3])) << 24;
}

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init before each test slot and cleanup after it. The job names its table by a
  // relative path, so the current directory must be the scratch one before any click. DbStatus is
  // global and would otherwise carry an earlier test's error over.
  void init() {
    scratch_ = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch_->isValid());
    QVERIFY(QDir::setCurrent(scratch_->path()));
    zorva::DbStatus = 0;
    form_ = new zorva::TForm1;
    zorva::Form1 = form_;
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_));
  }

  void cleanup() {
    // Cleared before the delete so that the global never points at a destroyed form.
    zorva::Form1 = nullptr;
    delete form_;
    form_ = nullptr;
    // The process leaves the scratch directory before it is removed, as some systems refuse to
    // delete a current directory.
    QVERIFY(QDir::setCurrent(QDir::tempPath()));
    scratch_.reset();
  }

  void ShowsCaptionGeometryAndButton() {
    QCOMPARE(form_->objectName(), QStringLiteral("Form1"));
    QCOMPARE(form_->windowTitle(), QStringLiteral("Demo for Qor..."));
    QCOMPARE(form_->pos(), QPoint(192, 107));
    QCOMPARE(form_->size(), QSize(428, 130));
    QCOMPARE(form_->palette().color(QPalette::Window), form_->palette().color(QPalette::Button));
    QCOMPARE(form_->font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(form_->font().pointSize(), 8);

    QPushButton* button = form_->Button1;
    QVERIFY(button != nullptr);
    QCOMPARE(button->parentWidget(), form_);
    QCOMPARE(button->objectName(), QStringLiteral("Button1"));
    QCOMPARE(button->geometry(), QRect(64, 40, 273, 25));
    QCOMPARE(button->text(), kButtonCaption);
    QVERIFY(button->isEnabled());
    QCOMPARE(form_->focusWidget(), static_cast<QWidget*>(button));
    QCOMPARE(form_->findChildren<QPushButton*>().size(), 1);
  }

  void ClickRunsTheDemoAndReportsTheTime() {
    PaintRecorder recorder;
    form_->Button1->installEventFilter(&recorder);
    // Must exist before the click: mouseClick returns only after the box is closed, and nothing
    // else here closes it.
    ModalBoxWatcher watcher;
    QTest::mouseClick(form_->Button1, Qt::LeftButton);
    form_->Button1->removeEventFilter(&recorder);

    QCOMPARE(watcher.boxes.size(), size_t(1));
    const SeenBox& box = watcher.boxes[0];
    QVERIFY2(QRegularExpression(QStringLiteral("^It took \\d+ milliseconds$"))
                 .match(box.text)
                 .hasMatch(),
             qPrintable(box.text));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.title, QCoreApplication::applicationName());
    // The button is back before the box appears.
    QVERIFY(box.button_enabled);
    QCOMPARE(box.button_text, kButtonCaption);

    // "Appending..." reached the screen before the run, not only after it.
    bool painted_appending = false;
    for (const PaintRecorder::Paint& paint : recorder.paints) {
      // Caption and disabled state must be seen in the same paint.
      if (paint.text == QStringLiteral("Appending...") && !paint.enabled) painted_appending = true;
    }
    QVERIFY(painted_appending);

    QVERIFY(form_->Button1->isEnabled());
    QCOMPARE(form_->Button1->text(), kButtonCaption);
    QCOMPARE(zorva::DbStatus, uint16_t(0));

    QFile table(QStringLiteral("out_dbf.dbf"));
    QVERIFY(table.open(QIODevice::ReadOnly));
    // A record is 28 bytes: the deletion flag and fields of 10, 8 and 9. A million of them take
    // 28000000 bytes; the other 130 are the header (32 + 3 * 32 + 1 = 129) and the end-of-file
    // mark.
    QCOMPARE(table.size(), qint64(28000130));
    // A DBF header holds its record count at offset 4.
    QCOMPARE(ReadLe32(table, 4), qint64(1000000));
  }

  void UncreatableTableLeavesTheButtonDisabled() {
    // A directory of the same name keeps the table file from being created. With RaiseOnError set
    // in main, the failure must show as a box titled with the application's name, not as the
    // halting notice.
    QVERIFY(QDir().mkdir(QStringLiteral("out_dbf.dbf")));
    ModalBoxWatcher watcher;
    QTest::mouseClick(form_->Button1, Qt::LeftButton);
    QTest::qWait(100);  // a second box, if one followed, would open now

    QCOMPARE(watcher.boxes.size(), size_t(1));
    const SeenBox& box = watcher.boxes[0];
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, QCoreApplication::applicationName());
    QVERIFY2(QRegularExpression(
                 QStringLiteral(
                     "^Error # \\d+ \\([^)]+\\)\\nError writing out_dbf\\.dbf\\. \\[CreateDbf\\]$"))
                 .match(box.text)
                 .hasMatch(),
             qPrintable(box.text));

    QVERIFY(!form_->Button1->isEnabled());
    QCOMPARE(form_->Button1->text(), QStringLiteral("Appending..."));
    QVERIFY(zorva::DbStatus != 0);
  }

  void NoticeShowsEngineTextAsPlainLines() {
    ModalBoxWatcher watcher;
    // The size-mismatch context of Use holds LF CR; call forms hold angle brackets.
    const uint16_t pressed = zorva::QtNotice(
        "Error # 266 (Invalid size)\r\nmismatch: <b>X</b> [USE(X,<@Buffer>,20)]\n\rRecord Size=21",
        "Program halted.", 16);
    QCOMPARE(pressed, uint16_t(1));
    QCOMPARE(watcher.boxes.size(), size_t(1));
    const SeenBox& box = watcher.boxes[0];
    QCOMPARE(box.title, QStringLiteral("Program halted."));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.format, Qt::PlainText);
    QCOMPARE(box.text, QStringLiteral("Error # 266 (Invalid size)\nmismatch: <b>X</b> "
                                      "[USE(X,<@Buffer>,20)]\n\nRecord Size=21"));
  }

  void DefaultPolicyShowsTheNoticeAndHalts() {
    QVERIFY(QDir().mkdir(QStringLiteral("out_dbf.dbf")));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // main looks for this value and runs RunHaltingChild instead of the tests. The rest of the
    // environment is passed on unchanged.
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("halt"));
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(scratch_->path());
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const QString err = QString::fromUtf8(child.readAllStandardError());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);

    const QStringList lines = out.split(QLatin1Char('\n'));
    // Four printed lines, each ended by a line feed, split into five parts with the last one
    // empty. A second box or the NO HALT line would change the count.
    QVERIFY2(lines.size() == 5 && lines[4].isEmpty(), qPrintable(out + err));
    QCOMPARE(lines[0], QStringLiteral("BOX %1 0").arg(int(QMessageBox::Critical)));
    QCOMPARE(lines[1], QStringLiteral("Program halted."));
    const QRegularExpressionMatch match =
        QRegularExpression(
            QStringLiteral("^Error # (\\d+) \\([^)]+\\)\\\\nError writing out_dbf\\.dbf\\. "
                           "\\[CreateDbf\\]$"))
            .match(lines[2]);
    QVERIFY2(match.hasMatch(), qPrintable(lines[2]));
    // The notice comes during the run, with the button still disabled.
    QCOMPARE(lines[3], QStringLiteral("Appending..."));
    // The halting program exits with the error number, of which only the low eight bits are
    // compared: 266 would arrive as 10.
    QCOMPARE(child.exitCode(), match.captured(1).toInt() & 0xFF);
  }

 private:
  std::unique_ptr<QTemporaryDir> scratch_;
  // Owned by this class: created in init and deleted in cleanup.
  zorva::TForm1* form_ = nullptr;
};

// The child of DefaultPolicyShowsTheNoticeAndHalts: the window program's start-up under
// the default policy, then one click.
int RunHaltingChild(int argc, char** argv) {
  // RaiseOnError is left alone here, which is what keeps the default policy in force.
  zorva::StartEngine();
  QApplication application(argc, argv);
  zorva::Notice = zorva::QtNotice;
  zorva::TForm1 form;
  zorva::Form1 = &form;
  form.show();
  ModalBoxWatcher watcher(true);
  // Runs once exec has started the event loop. If the click does return, quit ends the loop so the
  // child reports the missing halt instead of hanging.
  QTimer::singleShot(0, &form, [&] {
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    application.quit();
  });
  application.exec();
  // Reached only when the click did not end the process; both the extra line and the exit code of
  // 100 then tell the parent.
  std::printf("NO HALT\n");
  return 100;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, so the child never runs the tests and cannot start children of
  // its own.
  if (qEnvironmentVariable(kChildVariable) == QStringLiteral("halt")) {
    return RunHaltingChild(argc, argv);
  }
  zorva::StartEngine();
  // An engine failure fails a test instead of halting the test program.
  zorva::RaiseOnError = true;
  QApplication application(argc, argv);
  zorva::Notice = zorva::QtNotice;
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
