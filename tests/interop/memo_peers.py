"""Memo files through the peer readers and writers.

usage: memo_peers.py read dbfread|dbf TABLE
       memo_peers.py write db3|fp|vfp TABLE

read prints every memo of TABLE, one line per record (deleted ones included) and memo
field: the record number, the field name, the memo's bytes in hex ('-' for none). Text
memos are decoded as Latin-1 (dbfread) or Windows-1252 (dbf) and encoded again, so the
line shows the stored bytes.

write makes TABLE with python3-dbf: fields NAME C(10) and NOTE M, one record per length of
LENGTHS, each memo MemoText(length).
"""
import sys

LENGTHS = [0, 1, 511, 512, 513, 100000]
MEMO_TYPES = "MGPB"


def memo_text(length):
    base = b"Zorva memo \xe9\xe8\xfc\xc4 text\r\n"
    return (base * (length // len(base) + 1))[:length]


def hex_of(value, encoding):
    if value is None:
        return "-"
    data = value.encode(encoding) if isinstance(value, str) else bytes(value)
    return data.hex() or "-"


def read_with_dbfread(path):
    from dbfread import DBF
    table = DBF(path, encoding="latin-1", load=False)
    memo_fields = [f for f in table.fields if f.type in MEMO_TYPES]
    # Record by record, deleted ones included, through dbfread's own field parser.
    with open(table.filename, "rb") as infile, table._open_memofile() as memofile:
        parser = table.parserclass(table, memofile)
        infile.seek(table.header.headerlen)
        for number in range(1, table.header.numrecords + 1):
            record = infile.read(table.header.recordlen)
            if len(record) < table.header.recordlen:
                break
            offset = 1
            values = {}
            for field in table.fields:
                values[field.name] = parser.parse(field, record[offset:offset + field.length])
                offset += field.length
            for field in memo_fields:
                print(number, field.name, hex_of(values[field.name], "latin-1"))


def read_with_dbf(path):
    import dbf
    table = dbf.Table(path, codepage="cp1252")
    table.open(dbf.READ_ONLY)
    try:
        names = [n for n in table.field_names if chr(table.field_info(n)[0]) in MEMO_TYPES]
        for number, record in enumerate(table, 1):
            for name in names:
                try:
                    value = hex_of(record[name] or None, "cp1252")
                except Exception as error:  # the reader's own failure is the finding
                    value = "<error %s>" % type(error).__name__
                print(number, name.upper(), value)
    finally:
        table.close()


def write_with_dbf(kind, path):
    import dbf
    table = dbf.Table(path, "name C(10); note M", dbf_type=kind, codepage="cp1252")
    table.open(dbf.READ_WRITE)
    try:
        for length in LENGTHS:
            table.append(("n%d" % length, memo_text(length).decode("cp1252")))
    finally:
        table.close()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    action, tool, path = sys.argv[1:]
    if action == "read":
        {"dbfread": read_with_dbfread, "dbf": read_with_dbf}[tool](path)
    elif action == "write":
        write_with_dbf(tool, path)
    else:
        sys.exit(__doc__)


main()
