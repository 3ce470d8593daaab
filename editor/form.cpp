// The configuration form: the file's settings and tables as HTML inputs that
// post back to the editor.  The form is drawn from its fields as it posts
// them, so that the file's form and the form of a refused save (the fields as
// posted) are drawn the same way.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ZwConfigParser.h"
#include "editor/editor.h"
#include "zpage/settings.h"

namespace {

std::string pad(int n) { return std::string(n > 0 ? static_cast<size_t>(n) : 0, ' '); }

const char kRule[] = "<br><hr><br>\n";

// One column of a row table: the field-name prefix, its size and maxlength.
struct Column {
    const char* prefix;
    int size;
    int maxlength;
};

// One table of rows: its posted fields (count, key), the flag that adds an
// empty row, its title, column heads and columns.  The application groups'
// table has one empty cell more than it has heads.
struct RowTable {
    const RowFields& rows;
    const char* addFlag;
    const char* title;
    std::vector<const char*> heads;
    std::vector<Column> columns;
};

const RowTable kLocaps = {kLocapRows, "LocapAdd", "Locaps:", {"Name", "Host", "Port", "Default"},
                          {{"LocapName", 10, -1}, {"LocapHost", 20, -1}, {"LocapPort", 10, -1}}};
const RowTable kTransactions = {
    kTransactionRows, "TransactionAdd", "Transactions:",
    {"Name", "Id", "Locap", "CDA", "Log Options", "Stylesheet", "Add .htx"},
    {{"TransactionName", 10, -1}, {"TransactionId", 20, -1}, {"TransactionLocap", 10, -1},
     {"TransactionCda", 10, 500}, {"TransactionLog", 10, 500}, {"TransactionStyle", 10, 500},
     {"TransactionExtraHtx", 10, 500}}};
const RowTable kAppGroups = {
    kAppGroupRows, "AppGroupAdd", "AppGroups:",
    {"Name", "URL", "Pid Pool", "Store", "Log Options", "HTML", "Transaction", "CDA Text"},
    {{"AppGroupName", 10, -1}, {"AppGroupUrl", 12, -1}, {"AppGroupPid", 8, -1}, {"AppGroupStore", 50, -1},
     {"AppGroupLog", 10, -1}, {"AppGroupHtml", 12, -1}, {"AppGroupTrid", 10, -1}, {"AppGroupCda", 12, -1}}};

// The general settings: label, field and size.
struct Setting {
    const char* label;
    const char* name;
    int size;
};

const Setting kGeneral[] = {
    {"Server root: ", "ServerRoot", 60},
    {"Administrator's e-mail address: ", "ServerAdmin", 30},
    {"Regular page store: ", "RegularStore", 60},
    {"Cache store: ", "Cache", 60},
    {"Zatweb Locap: ", "ThisLocap", 20},
    {"Log file: ", "LogFile", 60},
    {"Default Log options: ", "LogOptions", 10},
    {"Transaction termination template: ", "OnPRENPage", 60},
    {"Transaction error template: ", "OnErrorPage", 60},
    {"Session timeout (seconds): ", "InstanceCleanup", 10},
    {"System timeout (seconds): ", "SystemCleanup", 10},
    {"Maximum sessions allowed: ", "MaxSessions", 10},
    {"PID POOL Low: ", "PidPoolLow", 10},
    {"PID POOL High: ", "PidPoolHigh", 10},
};

const char* const kFccLevels[] = {"none", "limited", "full"};

const std::string& value(const RequestMap& fields, const std::string& name) {
    static const std::string none;
    auto it = fields.find(name);
    return it == fields.end() ? none : it->second;
}

std::string rowField(const char* prefix, int row) { return prefix + std::to_string(row); }

void headCell(std::ostream& out, const char* text) {
    out << "            <td>\n"
        << "                <b>" << text << "</b>\n"
        << "            </td>\n";
}

// One table of rows with its hidden count; each row's cells (the first also
// holds the row's key), then extra cells written by extraCells(row).  The
// fields hold exactly the rows to show: the file's, or those a request held.
template <class Extra>
void showRows(std::ostream& out, const RowTable& table, const RequestMap& fields, Extra extraCells) {
    int rows = static_cast<int>(std::max(0LL, LooseNumber(value(fields, table.rows.count))));
    ShowInputElement(out, 4, "hidden", table.rows.count, -1, rows, "", -1);
    out << "<table>\n"
        << "    <thead>\n"
        << "        <tr>\n";
    headCell(out, table.title);
    out << "        </tr>\n"
        << "        <tr>\n";
    for (const char* h : table.heads) headCell(out, h);
    out << "        </tr>\n"
        << "    </thead>\n"
        << "    <tbody>\n";
    for (int i = 0; i < rows; ++i) {
        out << "        <tr>\n";
        for (size_t c = 0; c < table.columns.size(); ++c) {
            const Column& col = table.columns[c];
            // The column's head is the input's label.
            std::string label = std::string(table.title) + " " + table.heads[c] + ", row " + std::to_string(i + 1);
            out << "            <td>\n";
            if (c == 0)
                ShowInputElement(out, 20, "hidden", rowField(table.rows.key, i), -1,
                                 value(fields, rowField(table.rows.key, i)), "", -1);
            ShowInputElement(out, 20, "text", rowField(col.prefix, i), col.size, value(fields, rowField(col.prefix, i)),
                             "aria-label=\"" + HtmlEscape(label) + "\"", col.maxlength);
            out << "            </td>\n";
        }
        extraCells(i);
        out << "        </tr>\n";
    }
    out << "    </tbody>\n"
        << "</table>\n"
        << kRule;
}

void showEnvironment(std::ostream& out) {
    if (!zPageGetEnvVars(0)) return;
    out << "<p><b>Environment Variables set:</b>\n";
    for (int i = 0; i < 24; ++i) {
        const char* entry = zPageGetEnvVars(i);
        if (entry) out << "<br>" << HtmlEscape(entry) << "\n";
    }
    out << "</p>\n" << kRule;
}

// Rows of a table as the form posts them: the count (with one empty row
// more when the request asks for it) and each row's fields, its key the
// record's (none for the empty row).
template <class Map, class Values>
void addRows(RequestMap& fields, const RowTable& table, const Map& records, const RequestMap& request,
             Values values) {
    int row = 0;
    for (const auto& record : records) {
        std::vector<std::string> v = values(record.first, record.second);
        for (size_t c = 0; c < table.columns.size(); ++c) fields[rowField(table.columns[c].prefix, row)] = v[c];
        fields[rowField(table.rows.key, row)] = record.first;
        ++row;
    }
    if (request.count(table.addFlag)) {
        for (const Column& c : table.columns) fields[rowField(c.prefix, row)] = "";
        fields[rowField(table.rows.key, row)] = "";
        ++row;
    }
    fields[table.rows.count] = std::to_string(row);
}

// The form's fields for a request: its plain settings, and of each table
// every row it holds, numbered from 0 in their order (the default LOCAP's
// mark goes with its row).  A row is shown only for fields posted, so the
// page grows with the request, whatever counts the request claims.
RequestMap fieldsPosted(const RequestMap& request) {
    RequestMap f;
    auto copy = [&](const std::string& from, const std::string& to) {
        auto it = request.find(from);
        if (it != request.end()) f[to] = it->second;
    };
    for (const Setting& s : kGeneral) copy(s.name, s.name);
    for (const char* name : {"FccModsSupport", "AdditionalHtml", "DefaultStylesheet"}) copy(name, name);
    auto def = request.find("DefaultLocap");
    for (const RowTable* table : {&kLocaps, &kTransactions, &kAppGroups}) {
        std::vector<int> rows = PostedRows(request, table->rows);
        for (size_t j = 0; j < rows.size(); ++j) {
            int row = static_cast<int>(j);
            copy(rowField(table->rows.key, rows[j]), rowField(table->rows.key, row));
            for (const Column& c : table->columns) copy(rowField(c.prefix, rows[j]), rowField(c.prefix, row));
            if (table == &kLocaps && def != request.end() && LooseNumber(def->second) == rows[j])
                f["DefaultLocap"] = std::to_string(row);
        }
        f[table->rows.count] = std::to_string(rows.size());
    }
    return f;
}

// The form's fields for a file, as the form itself would post them.
RequestMap fieldsOfFile(const CZwConfigParser& cfg, const RequestMap& request) {
    RequestMap f;
    const std::string general[] = {
        cfg.GetServerRoot(), cfg.GetServerAdmin(), cfg.GetRegularStore(), cfg.GetCacheStore(),
        cfg.GetThisLocap(), cfg.GetLogFile(), cfg.GetLogOptions(), cfg.GetPrenInfoHtx(), cfg.GetErrorHtx(),
        std::to_string(cfg.GetInstanceTimeout()), std::to_string(cfg.GetSystemTimeout()),
        std::to_string(cfg.GetMaxSessions()), std::to_string(cfg.GetPidPoolLow()),
        std::to_string(cfg.GetPidPoolHigh())};
    for (size_t i = 0; i < sizeof kGeneral / sizeof kGeneral[0]; ++i) f[kGeneral[i].name] = general[i];
    int level = cfg.GetFccModsLevel();
    f["FccModsSupport"] = kFccLevels[level >= 0 && level <= 2 ? level : 0];
    f["AdditionalHtml"] = cfg.GetAdditionalHtx();
    f["DefaultStylesheet"] = cfg.GetStyleSheetHtml();

    addRows(f, kLocaps, cfg.GetLocapTable().Records(), request, [](const std::string& name, const CZwLocapInfo& l) {
        return std::vector<std::string>{name, l.m_strAddress, std::to_string(l.m_nPort)};
    });
    // The default LOCAP's row; with no default, the empty added row.
    const std::string& def = cfg.GetTransactionTable().GetDefaultLocap();
    for (int i = 0, n = static_cast<int>(LooseNumber(f[kLocapRows.count])); i < n; ++i)
        if (f[rowField("LocapName", i)] == def) {
            f["DefaultLocap"] = std::to_string(i);
            break;
        }
    addRows(f, kTransactions, cfg.GetTransactionTable().Records(), request,
            [](const std::string& name, const CZwTransactionInfo& t) {
                return std::vector<std::string>{name,   t.m_strId,         t.m_strLocap, t.m_strCda,
                                                t.m_strLog, t.m_strStyleSheet, t.m_strAddHtx};
            });
    addRows(f, kAppGroups, cfg.GetAppGroupTable().Records(), request,
            [](const std::string& url, const CZwAppGroupInfo& g) {
                return std::vector<std::string>{g.m_strName, url,       g.m_bPidPool ? "Yes" : "", g.m_strStore,
                                                g.m_strLog,  g.m_strHtml, g.m_strTransaction,      g.m_strCda};
            });
    return f;
}

// The form showing fields; request gives the action and the file's path.
void writeForm(std::ostream& out, const RequestMap& fields, const RequestMap& request) {
    out << "\n"
        << "<h1>Zatweb Configuration</h1>\n"
        << "<form action=\"" << HtmlEscape(value(request, "ScriptName")) << "\" method=\"post\">\n";
    if (request.count("ConfigFile"))
        out << "<p class=\"file\"><b>Config file:</b> " << HtmlEscape(value(request, "ConfigFile")) << "</p>\n";

    out << "<table>\n"
        << "<tbody>\n";
    for (const Setting& s : kGeneral)
        ShowTextInputElementInRow(out, 4, s.label, s.name, s.size, value(fields, s.name), -1);
    out << "</tbody>\n"
        << "</table>\n" << kRule;

    const std::string& fcc = value(fields, "FccModsSupport");
    int level = 0;
    for (int i = 0; i < 3; ++i)
        if (strcasecmp(fcc.c_str(), kFccLevels[i]) == 0) level = i;
    out << "<table>\n"
        << "<tbody>\n"
        << "    <tr>\n"
        << "        <td colspan=\"2\"><b>Dynamic Screen Format Conversion Parameters:</b></td>\n"
        << "    </tr>\n";
    ShowSelectInputElementInRow(out, 4, "FCC Modifiers support: ", "FccModsSupport", level, kFccLevels, 3);
    ShowTextInputElementInRow(out, 4, "Dynamically appended template:  ", "AdditionalHtml", 60,
                              value(fields, "AdditionalHtml"), -1);
    ShowTextInputElementInRow(out, 4, "Default stylesheet: ", "DefaultStylesheet", 60,
                              value(fields, "DefaultStylesheet"), -1);
    out << "</tbody>\n"
        << "</table>\n" << kRule;

    auto defaultRow = fields.find("DefaultLocap");
    showRows(out, kLocaps, fields, [&](int row) {
        out << "            <td>\n";
        ShowRadioButtonInputElement(out, 20, "DefaultLocap", row,
                                    defaultRow != fields.end() && defaultRow->second == std::to_string(row));
        out << "                <label for=\"DefaultLocap_" << row << "\">default</label>\n"
            << "            </td>\n";
    });
    showRows(out, kTransactions, fields, [](int) {});
    showRows(out, kAppGroups, fields, [&](int) {
        out << "            <td>\n"
            << "            </td>\n";
    });
    showEnvironment(out);

    out << "    <br>\n"
        << "    <button type=\"submit\">Submit</button>\n"
        << "    <button type=\"reset\">Reset</button>\n"
        << "    <input\n"
        << "        type=\"hidden\"\n"
        << "        name=\"nextaction\"\n"
        << "        value=\"write_file\">\n"
        << "</form>\n";
}

}  // namespace

void ShowInputElement(std::ostream& out, int indent, const std::string& type,
                      const std::string& name, int size, const std::string& value,
                      const std::string& extra, int maxlength) {
    std::string in = pad(indent + 4);
    // Radio buttons share a name: each gets an id of its own.
    std::string id = type == "radio" ? name + "_" + value : name;
    out << pad(indent) << "<input\n"
        << in << "type=\"" << type << "\"\n"
        << in << "id=\"" << HtmlEscape(id) << "\"\n"
        << in << "name=\"" << HtmlEscape(name) << "\"\n";
    if (size >= 0) out << in << "size=\"" << size << "\"\n";
    if (maxlength >= 0) out << in << "maxlength=\"" << maxlength << "\"\n";
    out << in << "value=\"" << HtmlEscape(value) << "\"";
    if (!extra.empty()) out << " " << extra << "\n";
    out << ">\n";
}

void ShowInputElement(std::ostream& out, int indent, const std::string& type,
                      const std::string& name, int size, int value, const std::string& extra,
                      int maxlength) {
    ShowInputElement(out, indent, type, name, size, std::to_string(value), extra, maxlength);
}

void ShowTextInputElement(std::ostream& out, int indent, const std::string& name, int size,
                          const std::string& value, int maxlength) {
    ShowInputElement(out, indent, "text", name, size, value, "", maxlength);
}

static void labelCell(std::ostream& out, int indent, const std::string& label, const std::string& name) {
    out << pad(indent) << "<tr>\n"
        << pad(indent + 4) << "<td><label for=\"" << HtmlEscape(name) << "\">" << label << "</label></td>\n";
}

void ShowTextInputElementInRow(std::ostream& out, int indent, const std::string& label,
                               const std::string& name, int size, const std::string& value,
                               int maxlength) {
    labelCell(out, indent, label, name);
    out << pad(indent + 4) << "<td>\n";
    ShowTextInputElement(out, indent + 8, name, size, value, maxlength);
    out << pad(indent + 4) << "</td>\n"
        << pad(indent) << "</tr>\n";
}

void ShowSelectInputElementInRow(std::ostream& out, int indent, const std::string& label,
                                 const std::string& name, int selected,
                                 const char* const* options, int count) {
    labelCell(out, indent, label, name);
    out << pad(indent + 4) << "<td><select\n"
        << pad(indent + 8) << "name=\"" << name << "\"\n"
        << pad(indent + 8) << "id=\"" << name << "\">\n";
    for (int i = 0; i < count; ++i)
        out << pad(indent + 8) << (i == selected ? "<option selected>" : "<option>") << options[i]
            << "</option>\n";
    out << pad(indent + 4) << "</select></td>\n"
        << pad(indent) << "</tr>\n";
}

void ShowRadioButtonInputElement(std::ostream& out, int indent, const std::string& name,
                                 int value, bool checked) {
    ShowInputElement(out, indent, "radio", name, -1, value, checked ? "checked" : "", -1);
}

bool ShowConfigEditForm(std::istream&, std::ostream& out, std::ostream&, const RequestMap& map) {
    CZwConfigParser cfg;
    if (!ReadConfigFile(map, cfg)) {
        out << "<br>Can't read config file!<br>";
        return false;
    }
    writeForm(out, fieldsOfFile(cfg, map), map);
    return true;
}

void ShowPostedForm(std::ostream& out, const RequestMap& map) {
    // The environment section lists what the file in place sets.
    CZwConfigParser cfg;
    ReadConfigFile(map, cfg);
    writeForm(out, fieldsPosted(map), map);
}
