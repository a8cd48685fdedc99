# Makes and dumps workbooks for tst_xlsx with openpyxl, an independent reader
# and writer of the format. Run with Debian's /usr/bin/python3.
#
#   xlsx_fixture.py make <out.xlsx>   the test workbook (see below)
#   xlsx_fixture.py dump <in.xlsx>    every sheet's cells as JSON
#   xlsx_fixture.py bench <out.xlsx> <rows>   rows x 10 mixed cells
#   xlsx_fixture.py readall <in.xlsx> read-only pass over every value, timed
import datetime
import json
import sys
import zipfile

import openpyxl
from openpyxl.comments import Comment
from openpyxl.styles import Font
from openpyxl.workbook.defined_name import DefinedName


def make(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Лист1"
    rows = [
        # A: plain values, General
        ("A1", "Фамилия Имя", None),
        ("A2", 42, None),
        ("A3", 3.5, None),
        ("A4", 0.1 + 0.2, None),
        ("A5", -7, None),
        ("A6", 1e20, None),
        ("A7", 12345678901, None),
        ("A8", 0.000123, None),
        ("A9", True, None),
        ("A10", "  пробелы  ", None),
        ("A11", 7750000000000123, None),  # whole below 2^53: every digit
        ("A12", 4010000000000001, None),
        ("A13", -9007199254740991, None),
        ("A14", 9007199254740992, None),  # 2^53: exponent form
        ("A15", 4503599627370495.5, None),  # sixteen digits before the point
        ("A16", 1234567890123.45, None),
        # B: number formats
        ("B1", 3.7, "0"),
        ("B2", 1234.5, "0.00"),
        ("B3", 1234567, "#,##0"),
        ("B4", 1234.5, "#,##0.00"),
        ("B5", 0.125, "0%"),
        ("B6", 0.125, "0.00%"),
        ("B7", "007", "@"),
        ("B8", 5, "@"),
        ("B9", -1234.5, "#,##0.00"),
        ("B10", 12345678901, "000-000-000 00"),
        ("B11", 0.5, "0.0#"),
        ("B12", 123456, "0.00E+00"),
        ("B13", -5, "0;(0)"),
        ("B14", 0.25, "h:mm"),
        ("B15", 1234.5, '#,##0.00\\ "₽"'),
        ("B16", 7, "00000"),
        ("B17", 1.5, "# ?/?"),
        # C: dates, built-in and custom formats
        ("C1", datetime.date(2020, 3, 1), None),
        ("C2", datetime.datetime(2021, 5, 6, 13, 45), None),
        ("C3", datetime.date(1985, 12, 31), "dd.mm.yyyy"),
        ("C4", datetime.date(2001, 1, 2), "mm-dd-yy"),
        ("C5", datetime.date(1999, 7, 4), "d mmmm yyyy \"г.\""),
        ("C6", datetime.date(2010, 10, 10), "[$-419]dd mmm yy;@"),
        ("C7", datetime.date(1900, 1, 1), "d/m/yyyy"),
        ("C8", datetime.date(2024, 2, 29), "yyyy-mm-dd"),
        ("C9", 43891, 14),
        # G3:G13: commas after the last digit placeholder divide by 1000 each
        ("G3", 1234567, "#,##0,"),
        ("G4", 123456789, "0.0,,"),
        ("G5", 1234567, '#,##0.00,"тыс."'),
        ("G6", 1500, "0,"),
        ("G7", -1234567, "#,##0,"),
        ("G8", 1234567890123, "0.0,,,"),
        ("G9", 12345, '0,"k"'),
        ("G10", 2500000, "#,##0, ₽"),
        ("G11", 1234.5, "0.00,"),
        ("G12", 999, "#,##0,"),
        ("G13", 1234567, "0.0E+0,"),
    ]
    for ref, value, fmt in rows:
        ws[ref] = value
        if isinstance(fmt, int):
            ws[ref].number_format = openpyxl.styles.numbers.BUILTIN_FORMATS[fmt]
        elif fmt is not None:
            ws[ref].number_format = fmt
    ws["D1"] = "=SUM(A2:A3)"  # cached value added below
    ws["D2"] = '=A1&"!"'
    ws["E20"] = "последняя"  # the used range ends in row 20

    second = wb.create_sheet("Данные")
    second["A1"] = "Заголовок"
    second["A1"].font = Font(bold=True)
    second["B2"] = 2.5
    second["B2"].number_format = "0.00"
    second["C3"] = datetime.date(2022, 1, 15)
    second["A1"].comment = Comment("заметка", "автор")
    wb.defined_names.append(DefinedName("Итог", attr_text="'Данные'!$B$2"))

    wb.create_sheet("Raw")  # replaced below by a hand-written part
    wb.save(path)
    patch(path)


RAW_SHEET = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<x:dimension ref="A1:B2"/>
<x:sheetData>
<x:row r="3"><x:c r="C3" t="s"><x:v>0</x:v></x:c><x:c r="A3" t="s"><x:v>1</x:v></x:c><x:c r="B3" t="inlineStr"><x:is><x:r><x:t>встро</x:t></x:r><x:r><x:t>енный</x:t></x:r></x:is></x:c><x:c r="E3"><x:f t="shared" ref="E3:E4" si="0">D12*2</x:f><x:v>3000</x:v></x:c></x:row>
<x:row r="4"><x:c t="e"><x:v>#DIV/0!</x:v></x:c><x:c t="b"><x:v>0</x:v></x:c><x:c><x:f>1+1</x:f><x:v>2</x:v></x:c><x:c t="str"><x:f>"a"&amp;"b"</x:f><x:v>ab</x:v></x:c><x:c r="E4"><x:f t="shared" si="0"/><x:v>3001</x:v></x:c></x:row>
<x:row r="5"><x:c r="A5" t="d"><x:v>2019-04-30T00:00:00</x:v></x:c><x:c r="B5" t="s"><x:v>2</x:v></x:c><x:c r="C5" s="0"/></x:row>
<x:row r="6" spans="1:1"/>
<x:row r="12"><x:c r="D12"><x:v>1.5E+3</x:v></x:c></x:row>
</x:sheetData>
</x:worksheet>
"""

CALC_CHAIN = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="D1" i="1"/><c r="D2"/><c r="E3" i="3"/><c r="E4"/></calcChain>
"""

SHARED = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3">
<si><t>общий</t></si>
<si><r><rPr><b/></rPr><t xml:space="preserve">Иванов </t></r><r><t>Иван</t></r><rPh sb="0" eb="1"><t>фонетика</t></rPh></si>
<si><t>строка_x000D_перевод</t></si>
</sst>
"""


def patch(path):
    """Adds what openpyxl does not write: shared texts with rich-text runs,
    cached formula values, a shared formula, a calculation chain, and a sheet part with an unusual name, a prefixed
    namespace, cells out of order or without references and a stale
    dimension."""
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
        order = z.namelist()
    rels = parts["xl/_rels/workbook.xml.rels"].decode()
    rels = rels.replace("worksheets/sheet3.xml", "worksheets/data_raw.xml")
    rels = rels.replace("</Relationships>",
                        '<Relationship Id="rIdSst" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>'
                        '<Relationship Id="rIdCalc" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/></Relationships>')
    parts["xl/_rels/workbook.xml.rels"] = rels.encode()
    types = parts["[Content_Types].xml"].decode()
    types = types.replace("/xl/worksheets/sheet3.xml", "/xl/worksheets/data_raw.xml")
    types = types.replace("</Types>",
                          '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
                          '<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>')
    parts["[Content_Types].xml"] = types.encode()
    del parts["xl/worksheets/sheet3.xml"]
    order.remove("xl/worksheets/sheet3.xml")
    parts["xl/worksheets/data_raw.xml"] = RAW_SHEET.encode()
    parts["xl/sharedStrings.xml"] = SHARED.encode()
    parts["xl/calcChain.xml"] = CALC_CHAIN.encode()
    order += ["xl/worksheets/data_raw.xml", "xl/sharedStrings.xml", "xl/calcChain.xml"]
    sheet = parts["xl/worksheets/sheet1.xml"].decode()
    sheet = sheet.replace("<f>SUM(A2:A3)</f><v></v>", "<f>SUM(A2:A3)</f><v>45.5</v>")
    sheet = sheet.replace("<f>SUM(A2:A3)</f><v/>", "<f>SUM(A2:A3)</f><v>45.5</v>")
    sheet = sheet.replace('<c r="D2" t="str"><f>A1&amp;"!"</f><v></v>', '<c r="D2" t="str"><f>A1&amp;"!"</f><v>Фамилия Имя!</v>')
    sheet = sheet.replace('<c r="D2"><f>A1&amp;"!"</f><v></v>', '<c r="D2" t="str"><f>A1&amp;"!"</f><v>Фамилия Имя!</v>')
    parts["xl/worksheets/sheet1.xml"] = sheet.encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n in order:
            z.writestr(n, parts[n])


def dump(path):
    wb = openpyxl.load_workbook(path)
    out = {"sheets": wb.sheetnames, "cells": {}, "names": {}, "comments": {}, "dims": {}}
    for name, dn in wb.defined_names.items() if hasattr(wb.defined_names, "items") else [(d.name, d) for d in wb.defined_names.definedName]:
        out["names"][name] = dn.attr_text
    for ws in wb.worksheets:
        cells = {}
        for row in ws.iter_rows():
            for c in row:
                if c.value is None and not c.has_style:
                    continue
                v = c.value
                if hasattr(v, "isoformat"):
                    v = v.isoformat()
                cells[c.coordinate] = {"type": c.data_type, "value": v, "format": c.number_format, "bold": bool(c.font and c.font.b)}
                if c.comment:
                    out["comments"][ws.title + "!" + c.coordinate] = c.comment.text
        out["cells"][ws.title] = cells
    ro = openpyxl.load_workbook(path, read_only=True)
    for ws in ro.worksheets:
        out["dims"][ws.title] = ws.calculate_dimension()
    print(json.dumps(out, ensure_ascii=False))


def bench(path, rows):
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Лист1")
    base = datetime.date(1950, 1, 1)
    for i in range(rows):
        ws.append([
            "Фамилия%d" % i, "Имя%d" % (i % 500), "Отчество%d" % (i % 300),
            base + datetime.timedelta(days=i % 20000),
            "%016d" % (7000000000000000 + i), i, i * 1.25,
            base + datetime.timedelta(days=(i * 7) % 25000),
            "МО%06d" % (i % 900), round(i / 3.0, 2),
        ])
    wb.save(path)


def readall(path):
    """Prints the number of values and the seconds that loading and reading
    every value took (the interpreter's start not counted)."""
    import time
    start = time.perf_counter()
    wb = openpyxl.load_workbook(path, read_only=True)
    n = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            for v in row:
                if v is not None:
                    n += 1
    print(n, time.perf_counter() - start)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "dump":
        dump(sys.argv[2])
    elif cmd == "bench":
        bench(sys.argv[2], int(sys.argv[3]))
    elif cmd == "readall":
        readall(sys.argv[2])
