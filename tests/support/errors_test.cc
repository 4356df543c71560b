/*
 * Checks what a reported error leads to under each policy: it is only recorded, handed to a
 * handler, raised as an exception, or shown as a notice before the process ends. ReportError
 * stores the code and its context in globals and then lets the policy act; ApplyErrorPolicy runs
 * the same decision on a status set beforehand. Tests that stay in this process use a fixture that
 * resets those globals and diverts notices into a list. The policy that halts can't be tested that
 * way, so registered functions run in a child process, which is judged by its exit code and its
 * output.
 */
#include "support/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/platform.h"
#include "support/settings.h"
#include "tests/common/child.h"
#include "tests/common/saved_state.h"

namespace zorva {
namespace {

using ::testing::HasSubstr;

// Every notice shown in-process lands here instead of on stderr.
struct NoticeRecord {
  std::string text;
  std::string caption;
  uint16_t flags;
};
std::vector<NoticeRecord> notices;
// The answer 7 differs from the 1 that StderrNotice returns, so a test can tell which of the two a
// message box call reached.
uint16_t RecordNotice(const std::string& text, const std::string& caption, uint16_t flags) {
  notices.push_back({text, caption, flags});
  return 7;
}

// The handler takes no arguments, so its calls are counted in a global that SetUp sets back to
// zero.
int handler_calls = 0;
void CountingHandler() { ++handler_calls; }

class ErrorPolicy : public ::testing::Test {
 protected:
  // Starts each test with reporting on and neither a handler nor exceptions. A test that reports a
  // nonzero code must first change one of these settings or mark the program as halted, or the
  // report would take the notice-and-halt path.
  void SetUp() override {
    notices.clear();
    handler_calls = 0;
    Notice = RecordNotice;
    DbStatus = 0;
    PendingErrorCode = 0;
    ErrorContext.clear();
    AutoReport = true;
    RaiseOnError = false;
    ProgramHalted = false;
    ErrorHandler = nullptr;
  }
  // GoogleTest constructs the fixture with its members before it calls SetUp, so this is made
  // while the globals still hold their earlier values.
  testing::SavedState saved_ = testing::SupportLayerState();
};

struct MessageCase {
  uint16_t code;
  const char* text;
};

// The rows sit at the edges of the groups as well as inside them: 36 has a text and 37 has none,
// 1299 is still a network error and 1300 is not. A code in a gap gets the undefined text with its
// number, up to the largest 16-bit value; only 0 gives an empty message.
TEST(ErrorMessage, GivesTheTextOfEveryGroup) {
  const MessageCase kCases[] = {
      {0, ""},
      {1, "Error # 1 (Invalid DOS function code)"},
      {2, "Error # 2 (File not found)"},
      {7, "Error # 7 (Undefined error)"},
      {9, "Error # 9 (Memory block address invalid)"},
      {18, "Error # 18 (Too many open files)"},
      {32, "Error # 32 (File sharing violation)"},
      {36, "Error # 36 (File sharing buffer overflow)"},
      {37, "Error # 37 (Undefined error)"},
      {56, "Error # 56 (Net-Bios command limit exceeded)"},
      {60, "Error # 60 (Remote adapter incompatible)"},
      {61, "Error # 61 (Undefined error)"},
      {100, "Error # 100 (Disk read error)"},
      {101, "Error # 101 (Disk write error (probable cause: Disk Full).)"},
      {106, "Error # 106 (Invalid numeric format)"},
      {107, "Error # 107 (Undefined error)"},
      {150, "Error # 150 (Disk write-protected)"},
      {162, "Error # 162 (File sharing violation)"},
      {200, "Error # 200 (Division by zero error)"},
      {208, "Error # 208 (Overlay-manager not installed)"},
      {209, "Error # 209 (Overlay file read error)"},
      {210, "Error # 210 (Not a dBASE data file)"},
      {215, "Error # 215 (No database in use)"},
      {217, "Error # 217 (Insufficient memory)"},
      {225, "Error # 225 (Exclusive Use() required)"},
      {227, "Error # 227 (Insufficient disk space )"},
      {228, "Error # 228 (Unbalanced Push/Pop operation )"},
      {229, "Error # 229 (dBASE IV memo files not supported)"},
      {231, "Error # 231 (Screen library not open)"},
      {232, "Error # 232 (Undefined error)"},
      {239, "Error # 239 (Missing colon in time)"},
      {243, "Error # 243 (TimeDiff result negative)"},
      {254, "Error # 254 (Zorva internal error)"},
      {255, "Error # 255 (Undefined error)"},
      {266, "Error # 266 (Invalid size)"},
      {1003, "Error # 1003 (Invalid memo address)"},
      {1006, "Error # 1006 (Undefined error)"},
      {1019,
       "Error # 1019 (Invalid memo operation: database not open or no memo field in database)"},
      {1100, "Error # 1100 (Not a valid operation on Linked List)"},
      {1103, "Error # 1103 (Invalid Operation )"},
      {1200, "Error # 1200 (Record not locked)"},
      {1201, "Error # 1201 (File not locked)"},
      {1202,
       "Error # 1202 (Semaphore file error. Possible solutions: log into network or load "
       "SHARE.EXE before running Windows)"},
      {1203, "Error # 1203 (Network Error)"},
      {1250, "Error # 1250 (Network Error)"},
      {1299, "Error # 1299 (Network Error)"},
      {1300, "Error # 1300 (File format not supported)"},
      {1301, "Error # 1301 (Undefined error)"},
      {65535, "Error # 65535 (Undefined error)"},
  };
  for (const MessageCase& c : kCases) EXPECT_EQ(ErrorMessage(c.code), c.text) << c.code;
}

// Zero clears an earlier status, here 5, but its context is stored all the same.
TEST_F(ErrorPolicy, CodeZeroRecordsTheContextAndShowsNothing) {
  DbStatus = 5;
  ReportError(0, "X");
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(PendingErrorCode, 0);
  EXPECT_EQ(ErrorContext, "X");
  EXPECT_TRUE(notices.empty());
}

TEST_F(ErrorPolicy, WithoutAutoReportOnlyRecords) {
  AutoReport = false;
  // The second report replaces code and context of the first; nothing is queued.
  ReportError(2, "first");
  ReportError(32, "second [USE]");
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(DbStatus, 32);
  EXPECT_EQ(PendingErrorCode, 32);
  EXPECT_EQ(ErrorContext, "second [USE]");
  // Taking the context empties it and clears the pending code, but DbStatus keeps the last error
  // for later queries.
  EXPECT_EQ(TakeErrorContext(), "second [USE]");
  EXPECT_EQ(ErrorContext, "");
  EXPECT_EQ(PendingErrorCode, 0);
  EXPECT_EQ(DbStatus, 32);
}

// A handler takes precedence over RaiseOnError: the report returns normally and nothing is thrown
// or shown. The context stays in place, since nothing here has taken it.
TEST_F(ErrorPolicy, HandlerIsCalledOnceForEveryRunAndDecidesAlone) {
  ErrorHandler = CountingHandler;
  RaiseOnError = true;
  ReportError(2, "X");
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(DbStatus, 2);
  EXPECT_EQ(ErrorContext, "X");

  // A run with nothing to report still reaches the handler.
  DbStatus = 0;
  // The pending code is cleared by the run even though DbStatus is 0, and the handler is called
  // for that run too.
  PendingErrorCode = 9;
  ApplyErrorPolicy();
  EXPECT_EQ(handler_calls, 2);
  EXPECT_EQ(PendingErrorCode, 0);
  ReportError(0, "nothing");
  EXPECT_EQ(handler_calls, 3);
  EXPECT_TRUE(notices.empty());
}

TEST_F(ErrorPolicy, RaisesWithCrLfAndConsumesTheContext) {
  RaiseOnError = true;
  try {
    ReportError(2, "X");
    // Without this line the test would pass when nothing is thrown. FAIL returns from the test and
    // doesn't throw, so the catch below never sees it.
    FAIL() << "no exception";
  } catch (const EZorvaError& error) {
    EXPECT_STREQ(error.what(), "Error # 2 (File not found)\r\nX");
  }
  // The status outlives the exception, so a catcher can still read the code after the context has
  // moved into the message.
  EXPECT_EQ(DbStatus, 2);
  EXPECT_EQ(ErrorContext, "");
  EXPECT_EQ(PendingErrorCode, 0);
  EXPECT_TRUE(notices.empty());
}

TEST_F(ErrorPolicy, RaisedMessageKeepsCrLfForEmptyContextAndIsNeverCut) {
  RaiseOnError = true;
  // The inner catch checks the text and rethrows the same exception, so EXPECT_THROW can check
  // that one was thrown at all.
  EXPECT_THROW(
      {
        try {
          ReportError(215, "");
        } catch (const EZorvaError& error) {
          EXPECT_STREQ(error.what(), "Error # 215 (No database in use)\r\n");
          throw;
        }
      },
      EZorvaError);
  // Longer than the 255 characters a notice may hold: the message is 27 characters, CR LF and 400
  // more, 429 in all, and the exception keeps them.
  const std::string long_context(400, 'c');
  try {
    ReportError(7, long_context);
    FAIL() << "no exception";
  } catch (const EZorvaError& error) {
    EXPECT_EQ(std::string(error.what()), "Error # 7 (Undefined error)\r\n" + long_context);
  }
}

// PendingErrorCode is still 0 here, so DbStatus alone is enough to make the policy raise.
TEST_F(ErrorPolicy, RaisesThroughApplyErrorPolicyForAStatusSetDirectly) {
  RaiseOnError = true;
  DbStatus = 101;
  ErrorContext = "out.dbf [Append]";
  EXPECT_THROW(ApplyErrorPolicy(), EZorvaError);
  EXPECT_EQ(DbStatus, 101);
  EXPECT_EQ(ErrorContext, "");
}

// After the halt has begun a report is still recorded, but neither the handler nor an exception
// follows. The policy stops before it clears anything, so the pending code stays 9.
TEST_F(ErrorPolicy, DoesNothingOnceTheProgramHalted) {
  ProgramHalted = true;
  ErrorHandler = CountingHandler;
  ReportError(9, "late");
  EXPECT_EQ(handler_calls, 0);
  EXPECT_EQ(DbStatus, 9);
  EXPECT_EQ(PendingErrorCode, 9);
  EXPECT_EQ(ErrorContext, "late");
  ErrorHandler = nullptr;
  RaiseOnError = true;
  EXPECT_NO_THROW(ReportError(9, "later"));
  EXPECT_TRUE(notices.empty());
}

TEST_F(ErrorPolicy, ShowMessageBoxCutsBothTextsTo255) {
  const std::string text(300, 't');
  const std::string caption(256, 'c');
  EXPECT_EQ(ShowMessageBox(text, caption, 16), 7);
  // An ASSERT, because the lines below index into the list and must not run when it is empty.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, std::string(255, 't'));
  EXPECT_EQ(notices[0].caption, std::string(255, 'c'));
  EXPECT_EQ(notices[0].flags, 16);
  EXPECT_EQ(ShowMessageBox("short", "Caption", 0), 7);
  EXPECT_EQ(notices[1].text, "short");
  EXPECT_EQ(notices[1].caption, "Caption");
}

// The texts reach the notice in zero-terminated form: an embedded NUL ends them.
TEST_F(ErrorPolicy, ShowMessageBoxEndsTheTextsAtTheirFirstNul) {
  // The lengths 12 and 5 are spelled out so that the strings really contain the NUL and the
  // characters after it.
  EXPECT_EQ(ShowMessageBox(std::string("Error\0hidden", 12), std::string("Cap\0x", 5), 16), 7);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "Error");
  EXPECT_EQ(notices[0].caption, "Cap");
}

TEST_F(ErrorPolicy, StderrNoticeWritesCaptionThenText) {
  ::testing::internal::CaptureStderr();
  // The flags leave no trace in the output. A line feed follows the caption and the text, while
  // the CR LF inside the text is kept.
  EXPECT_EQ(StderrNotice("Error # 2 (File not found)\r\nX", "Program halted.", 16), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Program halted.\nError # 2 (File not found)\r\nX\n");
  // An emptied notice hook falls back to stderr instead of losing the report.
  Notice = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ShowMessageBox("text", "caption", 0), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "caption\ntext\n");
}

TEST(RaiseZorvaError, RaisesTheGivenMessage) {
  try {
    RaiseZorvaError("any text");
    FAIL() << "no exception";
  } catch (const EZorvaError& error) {
    EXPECT_STREQ(error.what(), "any text");
  }
}

// ---- The default policy ends the process: these run in a child. ----

// args: code, context. Reports under the default policy; returning means it did not halt.
int ReportUnderDefaultPolicy(const std::vector<std::string>& args) {
  // Exit codes 200 and 201 mean that the child was called wrongly or that the report returned. The
  // codes reported by the tests must not end in either value, or a halt would look like one of
  // these.
  if (args.size() != 2) return 200;
  ReportError(uint16_t(std::atoi(args[0].c_str())), args[1]);
  return 201;
}
ZORVA_CHILD_MODE("report-default", ReportUnderDefaultPolicy);

// Reaches the policy through a library call that fails by itself, so the code and the context come
// from FreeMem and not from the test.
int FreeNilUnderDefaultPolicy(const std::vector<std::string>&) {
  void* block = nullptr;
  FreeMem(block, 10);
  return 201;
}
ZORVA_CHILD_MODE("free-nil-default", FreeNilUnderDefaultPolicy);

// Runs in the halt's shutdown; says on stdout that the report came back.
void ReportDuringShutdown() {
  // The halt is already under way, so this call must record the error and return; the line printed
  // next is the proof.
  ReportError(33, "second error [CloseDbf(out.dbf)]");
  std::printf("shutdown reported %u\n", unsigned(DbStatus));
  std::fflush(stdout);
}

int SecondErrorDuringHalt(const std::vector<std::string>&) {
  // Must be registered before the report, which doesn't come back. Such functions run on a normal
  // exit only, so the printed line also shows that the halt goes through the exit handlers.
  std::atexit(ReportDuringShutdown);
  ReportError(2, "first error [USE]");
  return 201;
}
ZORVA_CHILD_MODE("second-error-during-halt", SecondErrorDuringHalt);

TEST(DefaultPolicy, ShowsTheNoticeAndHaltsWithTheCode) {
  const auto result = testing::RunSelf("free-nil-default", {}, 60);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 9);
  EXPECT_EQ(result.err,
            "Program halted.\nError # 9 (Memory block address invalid)\r\n"
            "Attempt to free NIL pointer [FreeMem()]\n");
}

TEST(DefaultPolicy, NoticeTextIsCutTo255) {
  const std::string context(300, 'x');
  const auto result = testing::RunSelf("report-default", {"215", context}, 60);
  EXPECT_EQ(result.exit_code, 215);
  // The first line and its CR LF take 34 characters, which leaves room for 221 of the 300 x's. The
  // caption line and the final line feed don't count towards the limit.
  const std::string text = ("Error # 215 (No database in use)\r\n" + context).substr(0, 255);
  EXPECT_EQ(result.err, "Program halted.\n" + text + "\n");
}

TEST(DefaultPolicy, ExitStatusKeepsTheLowBitsAndNeverReadsAsSuccess) {
  struct Case {
    const char* code;
    int exit_code;
  };
  // An exit status holds eight bits: 1003 is 3 * 256 + 235 and gives 235. For 256 and 1280 those
  // bits are all zero, which a caller would take for success, so 255 is used instead.
  const Case kCases[] = {{"2", 2},       {"255", 255}, {"1003", 1003 & 0xFF},
                         {"65535", 255}, {"256", 255}, {"1280", 255}};
  for (const Case& c : kCases) {
    const auto result = testing::RunSelf("report-default", {c.code, "ctx"}, 60);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.code;
    // The notice still names the full code, even where the exit status can't hold it.
    EXPECT_THAT(result.err, HasSubstr(std::string("Error # ") + c.code + " (")) << c.code;
  }
}

// The first error decides the exit code, 2, and the only notice, although DbStatus already holds
// 33 from the second.
TEST(DefaultPolicy, ErrorDuringTheHaltShowsNoSecondNotice) {
  const auto result = testing::RunSelf("second-error-during-halt", {}, 60);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "shutdown reported 33\n");
  EXPECT_EQ(result.err, "Program halted.\nError # 2 (File not found)\r\nfirst error [USE]\n");
}

}  // namespace
}  // namespace zorva
