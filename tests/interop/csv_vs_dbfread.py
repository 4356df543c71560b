"""Compares zorva-dump's CSV (made with --century) with what dbfread reads from the table.

usage: csv_vs_dbfread.py CSV_FILE DBF_FILE

Prints "agree: L live, D deleted" or the first difference. Live rows are compared in order
with dbfread's records, deleted rows with its deleted records.
"""
import csv
import datetime
import sys

import dbfread


def expected_text(field, value):
    """The CSV text of a dbfread value under the dump's rules."""
    if field.type == "C":
        return None  # compared after trimming, below
    if field.type == "D":
        return "  /  /    " if value is None else value.strftime("%m/%d/%Y")
    if field.type == "L":
        return "T" if value else "F"
    if field.type in "NF":
        if value is None:
            value = 0
        if field.decimal_count > 0:
            return "%.*f" % (field.decimal_count, value)
        return "%d" % value
    if field.type == "M":
        if isinstance(value, bytes):
            return "<binary %d bytes>" % len(value)
        return value or ""  # the memo's text; no memo is an empty field
    raise ValueError("unexpected field type " + field.type)


def compare(kind, rows, records, fields):
    if len(rows) != len(records):
        return "%s: %d CSV rows, %d dbfread records" % (kind, len(rows), len(records))
    for number, (row, record) in enumerate(zip(rows, records), 1):
        for field, text in zip(fields, row[1:]):
            value = record[field.name]
            if field.type == "C":
                same = text.rstrip(" ") == value
            else:
                expected = expected_text(field, value)
                same = expected is None or expected == text
            if not same:
                return "%s record %d field %s: csv %r, dbfread %r" % (
                    kind, number, field.name, text, value)
    return None


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], newline="", encoding="latin-1") as f:
        rows = list(csv.reader(f))
    table = dbfread.DBF(sys.argv[2], load=True, encoding="latin-1")
    header = ["deleted"] + [field.name for field in table.fields]
    if rows[0] != header:
        print("header differs: %r against %r" % (rows[0], header))
        return
    live = [row for row in rows[1:] if row[0] == "F"]
    deleted = [row for row in rows[1:] if row[0] == "T"]
    problem = (compare("live", live, table.records, table.fields) or
               compare("deleted", deleted, table.deleted, table.fields))
    print(problem or "agree: %d live, %d deleted" % (len(live), len(deleted)))


main()
