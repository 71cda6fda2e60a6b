#!/usr/bin/env python3
"""Peer of the export writers: what a user would write the same rows with.

    export_writers.py ROWS.json OUT_DIR REPEATS

ROWS.json holds the lead items of one export (the eleven columns, score and
run id). Each writer takes the rows from memory, as the product's writers take
their items, and writes the same format: CSV with a byte-order mark and CR LF
rows through the csv module, a JSON array indented by 2 through the json
module, and the XLSX sheet through openpyxl's write-only workbook with the
header style, frozen first row and column widths. Prints the best time of
REPEATS runs of each, in milliseconds, wall and CPU, as one JSON object.
"""
import csv
import json
import os
import sys
import time

HEADERS = ["Контакт", "Username", "Состояние", "Качество", "Причина", "Сообщение", "Источник", "Найден",
           "Канал", "Дата", "Ссылка"]
WIDTHS = [24, 22, 22, 18, 34, 52, 22, 16, 28, 17, 44]


def write_csv(rows, path):
    with open(path, "w", encoding="utf-8-sig", newline="") as f:
        w = csv.writer(f, lineterminator="\r\n")
        w.writerow(HEADERS)
        for r in rows:
            w.writerow(r["cells"])


def write_json(rows, path):
    records = []
    for r in rows:
        c = r["cells"]
        records.append({"name": c[0], "username": c[1], "state": c[2], "quality": c[3], "score": r["score"],
                        "reason": c[4], "message": c[5], "source": c[6], "found_at": c[7],
                        "run_id": r["run_id"], "channel": c[8], "date": c[9], "link": c[10]})
    with open(path, "w", encoding="utf-8") as f:
        json.dump(records, f, ensure_ascii=False, indent=2)


def write_xlsx(rows, path):
    from openpyxl import Workbook
    from openpyxl.cell import WriteOnlyCell
    from openpyxl.styles import Font, PatternFill
    from openpyxl.utils import get_column_letter

    wb = Workbook(write_only=True)
    ws = wb.create_sheet("Лиды")
    ws.freeze_panes = "A2"
    for i, width in enumerate(WIDTHS, start=1):
        ws.column_dimensions[get_column_letter(i)].width = width
    fill = PatternFill("solid", fgColor="20201F")
    font = Font(bold=True, color="FFFFFF")
    header = []
    for h in HEADERS:
        cell = WriteOnlyCell(ws, value=h)
        cell.fill = fill
        cell.font = font
        header.append(cell)
    ws.append(header)
    for r in rows:
        ws.append(r["cells"])
    wb.save(path)


def best(fn, rows, path, repeats):
    wall, cpu = None, None
    for _ in range(repeats):
        w0, c0 = time.perf_counter(), time.process_time()
        fn(rows, path)
        w, c = time.perf_counter() - w0, time.process_time() - c0
        wall = w if wall is None else min(wall, w)
        cpu = c if cpu is None else min(cpu, c)
    return {"wall_ms": wall * 1000, "cpu_ms": cpu * 1000}


def main():
    rows_path, out_dir, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(rows_path, encoding="utf-8") as f:
        rows = json.load(f)
    out = {}
    for name, fn in (("csv", write_csv), ("json", write_json), ("xlsx", write_xlsx)):
        n = 1 if name == "xlsx" else repeats
        out[name] = best(fn, rows, os.path.join(out_dir, "peer." + name), n)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
