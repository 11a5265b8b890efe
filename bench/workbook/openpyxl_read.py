"""Reads every cell of every sheet with openpyxl in read-only mode: the
comparison for bench_read_workbook."""
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)
cells = 0
for ws in wb.worksheets:
    for row in ws.iter_rows(values_only=True):
        for value in row:
            cells += 1
wb.close()
print("cells", cells)
