"""Compares zorva csv and zorva json of a table with what dbfread reads from it.

usage: export_vs_dbfread.py ZORVA TABLE [ENCODING]

ENCODING is the code page dbfread decodes text with (cp1252 by default): the one the
engine takes for the table (its language-driver byte, else the user's, cp437 under LC_ALL=C).

Runs `ZORVA csv --deleted include TABLE` and `ZORVA json --deleted include TABLE`, reads
them with python's csv and json modules and compares every value with dbfread's record
(live and deleted ones, in file order). Prints "agree: N records" or the first difference.
"""
import csv
import datetime
import io
import json
import subprocess
import sys

import dbfread


def same_number(text_or_number, value):
    if value is None:
        return text_or_number in ("", None)
    if text_or_number in ("", None):
        return False
    return float(text_or_number) == float(value)


def compare(kind, field, ours, theirs):
    """None when they agree, else a description."""
    if field.type in "NF":
        same = same_number(ours, theirs)
    elif field.type == "D":
        expected = theirs.isoformat() if isinstance(theirs, datetime.date) else None
        same = (ours or None) == expected
    elif field.type == "L":
        if kind == "csv":
            expected = {True: "T", False: "F", None: ""}[theirs]
        else:
            expected = theirs
        same = ours == expected
    elif field.type == "C":
        # dbfread knows no NULL: a NULL of a nullable field reads as empty text there.
        same = ours == theirs or (kind != "csv" and ours is None and theirs == "")
    elif field.type in "MBGP":
        # Text memos as text, binary ones in hex; no memo reads as empty either way. The
        # readers end a memo differently (dbfread reads on to the end marker, past the
        # length a dBASE IV block gives, padding included): ours must begin theirs.
        if isinstance(theirs, bytes):
            theirs = theirs.hex()
        ours, theirs = (ours or "").rstrip("\x00\r\n"), (theirs or "")
        same = theirs.startswith(ours) and (ours == "") == (theirs.rstrip("\x00\r\n") == "")
    else:
        same = True  # other types are compared by their own tests
    return None if same else "%s field %s: zorva %r, dbfread %r" % (kind, field.name, ours, theirs)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    tool, path = sys.argv[1], sys.argv[2]
    encoding = sys.argv[3] if len(sys.argv) == 4 else "cp1252"
    table = dbfread.DBF(path, load=True, encoding=encoding, char_decode_errors="strict")
    # The hidden field of NULL bits is no column of ours.
    fields = [field for field in table.fields if field.type != "0"]
    records = []
    # dbfread keeps live and deleted records apart; the file order interleaves them.
    live, deleted = iter(table.records), iter(table.deleted)
    with open(path, "rb") as f:
        f.seek(table.header.headerlen)
        for _ in range(table.header.numrecords):
            mark = f.read(table.header.recordlen)[:1]
            records.append((mark == b"*", next(deleted) if mark == b"*" else next(live)))

    run = lambda *args: subprocess.run([tool, *args, path], check=True, capture_output=True,
                                       env={"LC_ALL": "C"}).stdout.decode("utf-8")
    rows = list(csv.reader(io.StringIO(run("csv", "--deleted", "include"), newline="")))
    objects = json.loads(run("json", "--deleted", "include"))
    lines = [json.loads(line) for line in run("json", "--lines").splitlines()]

    # The engine names fields in upper case, whatever case the file stores.
    header = ["deleted"] + [field.name.upper() for field in fields]
    if rows[0] != header:
        print("csv header differs: %r against %r" % (rows[0], header))
        return
    if len(rows) - 1 != len(records) or len(objects) != len(records):
        print("%d csv rows, %d json objects, %d dbfread records" %
              (len(rows) - 1, len(objects), len(records)))
        return
    if len(lines) != sum(1 for is_deleted, _ in records if not is_deleted):
        print("%d json lines, not the live records" % len(lines))
        return
    last_index = {field.name: i for i, field in enumerate(fields)}
    live_lines = iter(lines)
    for number, ((is_deleted, record), row, obj) in enumerate(zip(records, rows[1:], objects), 1):
        if row[0] != ("T" if is_deleted else "F") or obj["deleted"] != is_deleted:
            print("record %d: deleted mark differs" % number)
            return
        line = None if is_deleted else next(live_lines)
        for index, field in enumerate(fields):
            # A name twice in one table: both readers keep the last field of that name.
            theirs = record[field.name] if index == last_index[field.name] else None
            if theirs is None and index != last_index[field.name]:
                continue
            name = field.name.upper()
            problem = (compare("csv", field, row[index + 1], theirs) or
                       compare("json", field, obj[name], theirs) or
                       (line is not None and compare("json lines", field, line[name], theirs)))
            if problem:
                print("record %d %s" % (number, problem))
                return
    print("agree: %d records" % len(records))


main()
