"""Every value of a table as dbfread reads it, as JSON, in the engine's text forms.

usage: dbfread_values.py TABLE [ENCODING of tables without a language driver]

Prints {"fields": [[name, type], ...], "live": [[text, ...], ...], "deleted": [...]} or
{"error": "..."} when dbfread does not open the table. A value is null where the engine's
text is not comparable (memo contents, the hidden _NullFlags field).
"""
import datetime
import decimal
import json
import sys

import dbfread

MEMO_TYPES = set("MGPBW")


class WithoutMemoContents(dbfread.FieldParser):
    """Memo contents are the memo layer's; here only the record's own bytes count."""

    def parseM(self, field, data):
        return None

    parseG = parseP = parseW = parseM

    def parseB(self, field, data):
        if self.dbversion in (0x30, 0x31, 0x32):
            return dbfread.FieldParser.parseB(self, field, data)
        return None


def text_of(field, value, version):
    kind = field.type
    # dbfread knows no varchar length byte: V values are checked against measured bytes.
    if kind in "0V" or (kind in MEMO_TYPES and not (kind == "B" and version in (0x30, 0x31, 0x32))):
        return None
    if value is None:
        return ""
    if kind == "L":
        return "T" if value else "F"
    if kind == "D":
        return value.strftime("%Y%m%d") if isinstance(value, datetime.date) else None
    if kind in "T@":
        text = value.strftime("%Y-%m-%dT%H:%M:%S")
        ms = round(value.microsecond / 1000)
        return text + (".%03d" % ms if ms else "")
    if kind == "Y":
        return "%.4f" % decimal.Decimal(value)
    if kind in "NFBO" or isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, bytes):
        return None
    return value


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        prolog = f.read(32)
    version = prolog[0]
    # Without a language driver the engine reads text as the C locale's OEM page.
    encoding = sys.argv[2] if len(sys.argv) > 2 and prolog[29] == 0 else None
    try:
        table = dbfread.DBF(path, load=True, ignore_missing_memofile=True, encoding=encoding,
                            char_decode_errors="strict", parserclass=WithoutMemoContents,
                            # by position: names may repeat
                            recfactory=lambda items: [value for _, value in items])
        fields = [[f.name, f.type] for f in table.fields]
        rows = {}
        for part, records in (("live", table.records), ("deleted", table.deleted)):
            rows[part] = [[text_of(f, value, version) for f, value in zip(table.fields, record)]
                          for record in records]
    except Exception as error:  # every refusal is an outcome here
        print(json.dumps({"error": repr(error)}))
        return
    print(json.dumps({"fields": fields, "live": rows["live"], "deleted": rows["deleted"]},
                     ensure_ascii=False))


sys.stdout.reconfigure(encoding="utf-8")
main()
