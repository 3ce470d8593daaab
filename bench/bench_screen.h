// Screen-format definitions for the benchmarks: labelled input fields laid
// out several to a row, built with the test fixture builder, and their
// conversion into a page template and field table.
#ifndef BENCH_BENCH_SCREEN_H
#define BENCH_BENCH_SCREEN_H

#include <cstdio>
#include <string>

#include "KivLYTFormat.h"
#include "ZwBuffer.h"
#include "ZwMCSConverter.h"
#include "tests/t3zbuild/t3zbuild.h"

namespace bench {

// A definition named name with `fields` input fields of `width` columns, each
// after a label ("Fnnnn"), perRow to a row; at least 24 rows of 80 columns.
inline t3z::Bytes Screen(const std::string& name, int fields, int perRow, int width) {
    t3z::Header h;
    h.name = name;
    int rows = 3 + (fields + perRow - 1) / perRow;   // title, blank, the fields' rows, error line
    h.rows = rows < 24 ? 24 : rows > 255 ? 255 : rows;
    h.inputCount = h.outputCount = fields;
    h.dataBytes = fields * width;
    h.errorBytes = 79;
    t3z::Stream s;
    s.heading(name + " BENCHMARK SCREEN").newLine().newLine();
    for (int i = 0; i < fields; ++i) {
        char label[16];
        snprintf(label, sizeof label, "F%04d", i + 1);
        s.heading(label).blanks(1).data(i % 3 == 0 ? t3z::Numeric : t3z::UpperLower, (uint8_t)width);
        if ((i + 1) % perRow == 0 || i + 1 == fields) s.newLine(); else s.blanks(2);
    }
    s.token(t3z::ErrorArea, 79, t3z::Attr::Protected(4));
    return t3z::Definition(h, s);
}

// Converts a definition into dir; the converter's result (0 when written).
inline int Convert(const t3z::Bytes& def, const std::string& dir) {
    CZwMCSConverter conv;
    conv.SetOutputDirectory(BasicSafeString(dir.c_str()));
    CBuffer buf(reinterpret_cast<const char*>(def.data()), static_cast<int>(def.size()));
    try {
        return conv.Convert(buf);
    } catch (int e) {
        return e == 0 ? -1 : e;
    }
}

}  // namespace bench

#endif
