// Helpers of the converter tests: a private working directory, definitions
// read into a format, files read back, and the engine's view of what the
// converter wrote (compile messages of a template, entries of a field table).
#ifndef TESTS_CONVERT_CONVERT_SUPPORT_H
#define TESTS_CONVERT_CONVERT_SUPPORT_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "KivLYTFieldMeta.h"
#include "KivLYTFormat.h"
#include "KivLYTFormatSaver.h"
#include "tests/support/file_text.h"
#include "tests/t3zbuild/t3zfixtures.h"
#include "zpage/template.h"

namespace convtest {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zat_conv_XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The names in a directory, sorted.
inline std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline void WriteFile(const std::string& path, const std::string& body) {
    std::ofstream(path, std::ios::binary) << body;
}

inline void WriteBytes(const std::string& path, const t3z::Bytes& b) {
    WriteFile(path, std::string(b.begin(), b.end()));
}

inline t3z::Bytes Fixture(const std::string& name) {
    std::string s = FileText(std::string(ZAT_FIXTURES) + "/t3z/" + name + ".t3z");
    return t3z::Bytes(s.begin(), s.end());
}

inline CBuffer ToBuffer(const t3z::Bytes& b) { return CBuffer((const char*)b.data(), (int)b.size()); }

// A definition of one stream under a default header named name.
inline t3z::Bytes Def(const t3z::Stream& s, const std::string& name = "TEST") {
    t3z::Header h;
    h.name = name;
    return t3z::Definition(h, s);
}

// A 309-byte reply for a 24x80 screen whose repeats would place 54,400
// data fields: 85 fields of 10 columns on one line, a section duplicate of
// count 127 back over all of them, and a new line of count 4.
inline t3z::Bytes SwollenScreen(const std::string& name = "SWOLLEN") {
    t3z::Stream s;
    for (int i = 0; i < 85; ++i)
        s.data(t3z::UpperCase, 10);
    s.sectionDuplicate(127, 255).newLine(4);
    return Def(s, name);
}

// Reads the definition into format at the FCC level.
inline void Read(CKivLYTFormat& format, const t3z::Bytes& b, int level = 0) {
    format.SetFccModsStyle(level);
    CBuffer buf = ToBuffer(b);
    format.ReadFromBuffer(buf);
}

// The text from the FORM line to the end of a template.
inline std::string FromForm(const std::string& htx) {
    size_t at = htx.find("        <FORM ");
    return at == std::string::npos ? std::string() : htx.substr(at);
}

// A template compiled by the web page engine; messages collected.
struct EngineTemplate {
    ZpageTemplate* ft = nullptr;
    std::string messages;

    explicit EngineTemplate(const std::string& text, const char* path = "t.htx") {
        ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
        ft->path = strdup(path);
        ft->text = static_cast<char*>(calloc(text.size() + 32, 1));
        memcpy(ft->text, text.data(), text.size());
        ft->textSize = (int32_t)text.size();
        char* buf = nullptr;
        size_t len = 0;
        FILE* m = open_memstream(&buf, &len);
        zPageCompile(ft, m);
        fclose(m);
        messages.assign(buf, len);
        free(buf);
    }
    ~EngineTemplate() { zPageFreeTemplate(ft); }
    EngineTemplate(const EngineTemplate&) = delete;
    EngineTemplate& operator=(const EngineTemplate&) = delete;

    // "name:length" (with withOffset "name@offset:length") of every main
    // entry of a field table loaded into it.
    std::string LoadFieldTable(const std::string& path, bool withOffset = false) {
        if (zPageLoadDataDesc(ft, path.c_str(), 0) != 1)
            return "not loaded";
        std::string s;
        for (int i = 0; i < ft->mainCount; ++i)
            s += (i ? " " : "") + std::string(ft->mainFields[i].name) +
                 (withOffset ? "@" + std::to_string(ft->mainFields[i].location) : std::string()) + ":" +
                 std::to_string(ft->mainFields[i].length);
        return s;
    }
    // The same for a field table given as its text.
    std::string LoadFieldTableText(const std::string& t3i, bool withOffset = false) {
        TempDir dir;
        WriteFile(dir / "f.t3i", t3i);
        return LoadFieldTable(dir / "f.t3i", withOffset);
    }
};

// The converter's own view: "field_NNN:cobol length" of every data and
// numeric field in page order.
inline std::string ExpectedEntries(CKivLYTFormat& format) {
    CKivLYTFormatSaver saver(&format, nullptr);
    saver.SortFields(0);
    std::string s;
    int n = 1;
    const CKivLYT::SetOfPointers_t& set = saver.GetSortedFields();
    for (CKivLYT::SetOfPointers_t::Pos_t p = set.GetStartPos(); !set.IsPosAtEnd(p); ++p, ++n) {
        CKivLYTDrawableFieldMeta::FieldType_t k = CKivLYTDrawableFieldMeta::GetType(set.GetAtPos(p));
        if ((k == CKivLYTDrawableFieldMeta::Data || k == CKivLYTDrawableFieldMeta::Numeric) &&
            set.GetAtPos(p)->GetLength() > 0)
            s += (s.empty() ? "" : " ") + CKivLYTDrawableFieldMeta::GetFieldNameCStyle(nullptr, n) + ":" +
                 std::to_string(set.GetAtPos(p)->GetCobolLength());
    }
    return s;
}

}  // namespace convtest

#endif
