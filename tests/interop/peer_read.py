"""Prints what a peer DBF reader sees in a table, in one line per field and per record.

usage: peer_read.py dbfread|dbf FILE [ENCODING]

    field NAME TYPE WIDTH DECIMALS
    record N [deleted] NAME=repr(value) ...

A value the reader fails on prints as <error ExceptionName>.
"""
import sys


def read_with_dbfread(path, encoding):
    import dbfread
    options = {"encoding": encoding} if encoding else {}
    table = dbfread.DBF(path, load=True, ignore_missing_memofile=True, **options)
    for field in table.fields:
        print("field", field.name, field.type, field.length, field.decimal_count)
    rows = [(False, r) for r in table.records] + [(True, r) for r in table.deleted]
    for number, (deleted, record) in enumerate(rows, 1):
        values = " ".join("%s=%r" % (k, v) for k, v in record.items())
        print("record", number, "deleted" if deleted else "live", values)


def read_with_dbf(path, encoding):
    import dbf
    options = {"codepage": encoding} if encoding else {}
    table = dbf.Table(path, **options)
    table.open(dbf.READ_ONLY)
    try:
        for name in table.field_names:
            info = table.field_info(name)
            print("field", name.upper(), chr(info[0]), info[1], info[2])
        for number, record in enumerate(table, 1):
            values = []
            for name in table.field_names:
                try:
                    value = repr(record[name])
                except Exception as error:  # the reader's own failure is the finding
                    value = "<error %s>" % type(error).__name__
                values.append("%s=%s" % (name.upper(), value))
            state = "deleted" if dbf.is_deleted(record) else "live"
            print("record", number, state, " ".join(values))
    finally:
        table.close()


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    reader, path = sys.argv[1], sys.argv[2]
    encoding = sys.argv[3] if len(sys.argv) == 4 else None
    try:
        {"dbfread": read_with_dbfread, "dbf": read_with_dbf}[reader](path, encoding)
    except Exception as error:
        print("refused %s: %s" % (type(error).__name__, error))


main()
