// zorva json: the records of a table as JSON, one array of objects or JSON Lines.

#include <string>

#include "tools/cli.h"
#include "tools/table_check.h"
#include "tools/export.h"

namespace zorva::cli {
namespace {

// Copies stretches of ordinary bytes in one piece and breaks them only where an escape is needed;
// plain_from marks the start of the stretch not yet written. For a"b the quote at index 1 writes
// a, then \", and the final append writes b. Empty text gives just the two quotes.
void AppendJsonString(TOutput& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.Append('"');
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The unsigned type matters: as a negative char, a byte from 0x80 up would compare below 0x20
    // and be escaped. This way the bytes of multi-byte UTF-8 characters pass through unchanged.
    const auto c = uint8_t(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.Append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"':
        out.Append("\\\"");
        break;
      case '\\':
        out.Append("\\\\");
        break;
      case '\n':
        out.Append("\\n");
        break;
      case '\r':
        out.Append("\\r");
        break;
      case '\t':
        out.Append("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.Append(std::string_view(escape, sizeof escape));
      }
    }
  }
  // Writes what follows the last escape; when the text ends in an escape, plain_from equals the
  // size and this adds nothing.
  out.Append(text.substr(plain_from));
  out.Append('"');
}

int RunJson(const TArguments& arguments) {
  StartTool();
  return RunReportingErrors([&] {
    TDbfTable table;
    TExportOptions options;
    // A nonzero status ends the command here, before any output is started.
    if (const int status = OpenForExport(arguments, table, options)) return status;
    TOutput out;
    const bool lines = arguments.Has("--lines");
    const bool deleted_member = options.Deleted == TDeletedChoice::Include;
    // Each member's name with its quotes and colon, made once.
    std::vector<std::string> names;
    // names is filled in the order of options.Fields, because the record loop uses the same index
    // i for both.
    for (const int index : options.Fields) {
      std::string name;
      AppendFieldName(name, table, index, options.Utf8);
      std::string quoted = "\"";
      for (const char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      names.push_back(quoted + "\":");
    }
    TExportReader reader(table, options, arguments);
    std::string converted;
    char scratch[kValueScratchSize];
    bool first_row = true;
    if (!lines) out.Append('[');
    TProgress progress(arguments, "json", table.RecordCount);
    try {
      ForEachChosenRecord(table, options, progress, [&](const uint8_t* image, bool deleted, int32_t number) {
        // The reader is told the record number before any Value call for that record.
        reader.SetRecord(number);
        // The separator goes before a record, since the callback cannot know whether another
        // follows. Two records give a comma after the first object and none after the second.
        if (!lines) out.Append(first_row ? "\n" : ",\n");
        first_row = false;
        out.Append('{');
        // Tracks commas within one object. The "deleted" member clears it, so the first field then
        // gets a comma before it.
        bool first = true;
        if (deleted_member) {
          out.Append(deleted ? "\"deleted\":true" : "\"deleted\":false");
          first = false;
        }
        for (size_t i = 0; i < options.Fields.size(); ++i) {
          if (!first) out.Append(',');
          first = false;
          out.Append(names[i]);
          const TFieldValue value = reader.Value(options.Fields[i], image, scratch);
          switch (value.Kind) {
            case TCellKind::Null:
              out.Append("null");
              break;
            // Written without quotes or escaping, so value.Text must already be a valid JSON
            // number.
            case TCellKind::Number:
              out.Append(value.Text);
              break;
            case TCellKind::Logical:
              out.Append(value.Logical ? "true" : "false");
              break;
            case TCellKind::Date:
              AppendJsonString(out, value.Text);
              break;
            case TCellKind::Text:
              // Text that comes from the record image goes through AppendFieldText for the chosen
              // encoding first; other text is escaped as the reader delivers it.
              if (reader.TextInImage()) {
                // The buffer is shared by all fields and AppendFieldText adds to its end, so it
                // must be emptied first.
                converted.clear();
                AppendFieldText(converted, table, options.Fields[i], value.Text, options.Utf8);
                AppendJsonString(out, converted);
              } else {
                AppendJsonString(out, value.Text);
              }
              break;
          }
        }
        out.Append('}');
        if (lines) out.Append('\n');
      });
    } catch (...) {
      // The table is closed on the error path too, and the closing bracket is then never written.
      CloseQuietly(table);
      throw;
    }
    progress.Done();
    // With no records the array is [] on one line; otherwise the bracket gets its own line. With
    // --lines an empty result prints nothing.
    if (!lines) out.Append(first_row ? "]\n" : "\n]\n");
    CloseDbf(table);
    // Values the reader failed on do not stop the loop, so the output is still finished here, but
    // the exit code reports problems whatever Finish() returns.
    if (reader.Failed()) {
      out.Finish();
      return kExitProblems;
    }
    if (!out.Finish()) {
      PrintProblem(arguments, "writing the output failed");
      return kExitProblems;
    }
    return kExitOk;
  });
}

// Starts from a copy of the shared export options, so adding --lines leaves the shared array as it
// is.
std::vector<TOptionSpec> JsonOptions() {
  std::vector<TOptionSpec> options(kExportOptionSpecs, kExportOptionSpecs + kExportOptionCount);
  options.push_back({"--lines", nullptr, "JSON Lines: one object per line instead of one array"});
  return options;
}

}  // namespace

// JsonOptions() runs during static initialization, so initializers in other files must not depend
// on this object being ready.
const TCommandSpec kJsonCommand = {
    "json",
    "[OPTIONS] TABLE",
    "print the records as JSON",
    "Prints one JSON array holding an object per record (or, with --lines, one object per\n"
    "line), members named after the fields. Text is UTF-8 unless --encoding table is given.\n\n"
    "Values: character fields as strings without their trailing blanks, numbers as JSON\n"
    "numbers with the digits stored, dates as \"YYYY-MM-DD\", logicals as true or false, memo\n"
    "fields as their text; a blank number, date or logical (or one no reader accepts) is\n"
    "null. With --deleted include each object starts with \"deleted\": true or false.\n\n"
    "The table is opened for reading with sharing allowed and is never written to.",
    JsonOptions(),
    1,
    RunJson,
};

}  // namespace zorva::cli
