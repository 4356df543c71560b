// The window program's message boxes: the notice behind the engine's error policy and the
// display of an exception that reached the event-loop boundary.
#pragma once

#include <QString>
#include <cstdint>
#include <exception>
#include <string>

namespace zorva {

// Engine text for a dialog: CR LF and lone CRs become line breaks as the user expects.
QString NoticeText(const std::string& text);

// A modal QMessageBox with the caption as title; flags 16 gives the critical (stop) icon.
// Returns 1 (OK). Without a QApplication (before it exists or after it is gone, as during
// the exit-time shutdown) it falls back to the stderr notice.
uint16_t QtNotice(const std::string& text, const std::string& caption, uint16_t flags);

// What a default exception handler does: a critical message box with the exception's
// message under the application's name.
void ShowException(const std::exception& error);

}  // namespace zorva
