// zorva csv: the records of a table as CSV (RFC 4180: a header row of field names, fields
// quoted where they hold a comma, a quote or a line break, rows ending in CR LF).

#include <cstring>
#include <string>

#include "tools/cli.h"
#include "tools/table_check.h"
#include "tools/export.h"

namespace zorva::cli {
namespace {

bool NeedsQuotes(std::string_view value) {
  for (const char c : value) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void AppendCsvText(TOutput& out, std::string_view value) {
  if (!NeedsQuotes(value)) {
    out.Append(value);
    return;
  }
  out.Append('"');
  for (const char c : value) {
    if (c == '"') out.Append('"');
    out.Append(c);
  }
  out.Append('"');
}

bool HasHighByte(std::string_view text) {
  for (const char c : text) {
    if (uint8_t(c) >= 0x80) return true;
  }
  return false;
}

// A value's text into the row: up to 16 bytes as two fixed 8-byte moves (the source has
// kReadSlack readable bytes behind it, the row its bound behind the cursor).
inline char* CopyShort(char* out, std::string_view text) {
  if (text.size() <= kReadSlack) {
    std::memcpy(out, text.data(), 8);
    std::memcpy(out + 8, text.data() + 8, 8);
  } else {
    std::memcpy(out, text.data(), text.size());
  }
  return out + text.size();
}

// The bytes a row of numbers, dates and logicals can take at most: each value its stored
// bytes or a text made in the scratch space, a comma each, the deleted column and CR LF.
size_t RowBound(const TDbfTable& table) {
  size_t bound = 4;
  for (int i = 0; i < table.FieldCount; ++i) {
    bound += size_t(table.Fields[i].Width) + kValueScratchSize + kReadSlack + 1;
  }
  return bound;
}

int RunCsv(const TArguments& arguments) {
  StartTool();
  return RunReportingErrors([&] {
    TDbfTable table;
    TExportOptions options;
    if (const int status = OpenForExport(arguments, table, options)) return status;
    TOutput out;
    TExportReader reader(table, options, arguments);
    const bool deleted_column = options.Deleted == TDeletedChoice::Include;
    if (deleted_column) out.Append("deleted");
    for (size_t i = 0; i < options.Fields.size(); ++i) {
      if (i > 0 || deleted_column) out.Append(',');
      std::string name;
      AppendFieldName(name, table, options.Fields[i], options.Utf8);
      AppendCsvText(out, name);
    }
    out.Append("\r\n");
    std::string converted;
    char scratch[kValueScratchSize];
    TProgress progress(arguments, "csv", table.RecordCount);
    // Tables of numbers, dates and logicals only (the usual bulk) take a path without
    // per-byte bounds checks: the row's largest size is reserved once.
    bool bounded = true;
    for (const int index : options.Fields) {
      const char type = table.Fields[index].FieldType;
      bounded = bounded && (type == 'N' || type == 'F' || type == 'D' || type == 'L');
    }
    const size_t row_bound = RowBound(table);
    // The chosen fields as plain values, so the row loop reads no descriptor.
    struct TPlainField {
      uint16_t Offset;
      uint8_t Width;
      bool Number;
      int Index;
    };
    std::vector<TPlainField> plan;
    for (const int index : options.Fields) {
      const TFieldDef& field = table.Fields[index];
      plan.push_back({field.Offset, field.Width,
                      field.FieldType == 'N' || field.FieldType == 'F', index});
    }
    const TPlainField* const plan_begin = plan.data();
    const TPlainField* const plan_end = plan_begin + plan.size();
    try {
      ForEachChosenRecord(table, options, progress, [&](const uint8_t* image, bool deleted, int32_t number) {
        reader.SetRecord(number);
        if (bounded) {
          char* const start = out.Reserve(row_bound);
          char* p = start;
          if (deleted_column) {
            *p++ = deleted ? 'T' : 'F';
            *p++ = ',';
          }
          for (const TPlainField* f = plan_begin; f != plan_end; ++f) {
            std::string_view text;
            if (f->Number && PlainNumberText(image + f->Offset, f->Width, text, true)) {
              p = CopyShort(p, text);
            } else {
              const TFieldValue value = reader.Value(f->Index, image, scratch);
              if (value.Kind == TCellKind::Logical) {
                *p++ = value.Logical ? 'T' : 'F';
              } else if (value.Kind != TCellKind::Null) {
                p = CopyShort(p, value.Text);
              }
            }
            *p++ = ',';
          }
          if (plan_begin != plan_end || deleted_column) --p;
          *p++ = '\r';
          *p++ = '\n';
          out.Advance(size_t(p - start));
          return;
        }
        if (deleted_column) out.Append(deleted ? "T" : "F");
        bool first = !deleted_column;
        for (const int index : options.Fields) {
          if (!first) out.Append(',');
          first = false;
          const TFieldValue value = reader.Value(index, image, scratch);
          switch (value.Kind) {
            case TCellKind::Null:
              break;
            case TCellKind::Number:
            case TCellKind::Date:
              out.Append(value.Text);
              break;
            case TCellKind::Logical:
              out.Append(value.Logical ? 'T' : 'F');
              break;
            case TCellKind::Text:
              if (options.Utf8 && reader.TextInImage() && HasHighByte(value.Text)) {
                converted.clear();
                AppendFieldText(converted, table, index, value.Text, true);
                AppendCsvText(out, converted);
              } else {
                AppendCsvText(out, value.Text);
              }
              break;
          }
        }
        out.Append("\r\n");
      });
    } catch (...) {
      CloseQuietly(table);
      throw;
    }
    progress.Done();
    CloseDbf(table);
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

}  // namespace

const TCommandSpec kCsvCommand = {
    "csv",
    "[OPTIONS] TABLE",
    "print the records as CSV",
    "Prints a header row of field names, then one row per record, as RFC 4180 describes "
    "CSV:\nfields holding a comma, a quote or a line break are quoted, rows end in CR LF. "
    "Text is\nUTF-8 unless --encoding table is given.\n\n"
    "Values: character fields without their trailing blanks, numbers as stored (a plain\n"
    "decimal), dates as YYYY-MM-DD, logicals as T or F, memo fields as their text. A NULL\n"
    "(a blank number, date or logical, or one no reader accepts) is an empty field.\n"
    "With --deleted include a first column \"deleted\" holds T or F.\n\n"
    "The table is opened for reading with sharing allowed and is never written to.",
    std::vector<TOptionSpec>(kExportOptionSpecs, kExportOptionSpecs + kExportOptionCount),
    1,
    RunCsv,
};

}  // namespace zorva::cli
