/*
 * Turns engine notices and caught exceptions into modal Qt message boxes with a single OK button.
 * Both paths convert their text through NoticeText and end in ShowModalBox, which blocks until the
 * user closes the box. QtNotice first checks for a widget application and otherwise hands its
 * unconverted arguments to StderrNotice; ShowException makes no such check, so it needs a live
 * QApplication.
 */
#include "demo/qt_notice.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include "support/platform.h"

namespace zorva {

namespace {

// Style flags of the notice, as a Windows message box reads them.
constexpr uint16_t kIconMask = 0xF0;
constexpr uint16_t kIconError = 0x10;
constexpr uint16_t kIconQuestion = 0x20;
constexpr uint16_t kIconWarning = 0x30;
constexpr uint16_t kIconInformation = 0x40;
constexpr uint16_t kResultOk = 1;

QMessageBox::Icon IconFromFlags(uint16_t flags) {
  // Only bits 4 to 7 choose the icon: 0x31 masks to 0x30 and gives Warning, whatever the low bits
  // say.
  switch (flags & kIconMask) {
    case kIconError:
      return QMessageBox::Critical;
    case kIconQuestion:
      return QMessageBox::Question;
    case kIconWarning:
      return QMessageBox::Warning;
    case kIconInformation:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

bool HaveWidgetApplication() {
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

void ShowModalBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok);
  // Engine texts hold "<@Buffer>" and the like; they must never be read as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

QString NoticeText(const std::string& text) {
  QString result = QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
  // Pairs go first; otherwise the lone-CR step would turn each CR LF into two line breaks.
  result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return result;
}

uint16_t QtNotice(const std::string& text, const std::string& caption, uint16_t flags) {
  if (!HaveWidgetApplication()) return StderrNotice(text, caption, flags);
  ShowModalBox(IconFromFlags(flags), NoticeText(caption), NoticeText(text));
  return kResultOk;
}

void ShowException(const std::exception& error) {
  ShowModalBox(QMessageBox::Critical, QCoreApplication::applicationName(),
               NoticeText(error.what()));
}

}  // namespace zorva
