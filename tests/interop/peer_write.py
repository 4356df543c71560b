"""Writes a small table with python3-dbf, with fixed values the engine's tests expect.

usage: peer_write.py KIND FILE

KIND: db3 (dBASE III), db3memo (dBASE III with memo), fp (FoxPro), vfp (Visual FoxPro),
vfp_integer, vfp_datetime, vfp_double (Visual FoxPro with an I, T or B field first).
"""
import datetime
import sys

import dbf

COMMON = "name C(10); born D; ok L; qty N(10,0); price N(8,2)"
ROWS = [
    ("Zo\u00eb", datetime.date(2024, 1, 31), True, 42, -1.5),
    ("Say \"hi\",", datetime.date(1999, 12, 31), False, -999999999, 12345.67),
    (),  # a blank record: the writer's own blank values
]

KINDS = {
    "db3": ("db3", COMMON, None),
    "db3memo": ("db3", COMMON + "; note M", "first memo"),
    "fp": ("fp", COMMON + "; rate F(12,4); note M", "first memo"),
    "vfp": ("vfp", COMMON + "; rate F(12,4)", None),
    "vfp_integer": ("vfp", "id I; name C(5)", None),
    "vfp_datetime": ("vfp", "at T; name C(5)", None),
    "vfp_double": ("vfp", "amount B; name C(5)", None),
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in KINDS:
        sys.exit(__doc__)
    kind, path = sys.argv[1], sys.argv[2]
    dbf_type, field_list, memo = KINDS[kind]
    table = dbf.Table(path, field_list, dbf_type=dbf_type, codepage="cp437")
    table.open(dbf.READ_WRITE)
    try:
        if kind.startswith("vfp_"):
            first = {"vfp_integer": 7, "vfp_datetime": datetime.datetime(2024, 1, 2, 3, 4, 5),
                     "vfp_double": 2.5}[kind]
            table.append((first, "x"))
            return
        for row in ROWS:
            if row and "rate" in field_list:
                row = row + (3.14159,)
            if row and memo is not None:
                row = row + (memo,)
            table.append(row)
        # The second record is marked deleted.
        dbf.delete(table[1])
    finally:
        table.close()


main()
