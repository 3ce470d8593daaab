// The configuration form: the file's settings and tables as HTML inputs that
// post back to the editor.  The form is drawn from its values as it posts
// them, so that the file's form and the form of a refused save (the values as
// posted) are drawn the same way, and row by row as the page is written.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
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

// One row of a table as the form shows it.
struct ShownRow {
    std::string key;                  // of the entry the row was drawn from; empty for a new row
    bool keyShown = true;             // whether the row has its key field
    std::vector<std::string> values;  // one for each column
    std::vector<bool> shown;          // of each column, whether the row has its field
    bool isDefault = false;           // the default LOCAP's row
    const char* leftOut = nullptr;    // why a save leaves the row out whatever it holds ("emptied", "deleted")
};

// What the form shows: the plain settings by name, and each table's rows,
// handed out one at a time as the page is written, so that the editor holds
// no copy of a table (nor the page) however many rows there are.
class FormValues {
public:
    virtual ~FormValues() = default;
    virtual size_t RowCount(const RowTable& table) const = 0;
    // Whether the form has the table's count field.
    virtual bool CountShown(const RowTable& table) const = 0;
    virtual void EachRow(const RowTable& table, const std::function<void(const ShownRow&)>& show) const = 0;

    RequestMap settings;
};

// The file's values, as the form itself would post them: of each table every
// entry, and one empty row more when the request asks for it.  The default
// LOCAP's row is the first whose name is the default's (with no default, the
// empty added row).
class FileValues : public FormValues {
public:
    FileValues(const CZwConfigParser& cfg, const RequestMap& request) : cfg_(cfg), request_(request) {
        const std::string general[] = {
            cfg.GetServerRoot(), cfg.GetServerAdmin(), cfg.GetRegularStore(), cfg.GetCacheStore(),
            cfg.GetThisLocap(), cfg.GetLogFile(), cfg.GetLogOptions(), cfg.GetPrenInfoHtx(), cfg.GetErrorHtx(),
            std::to_string(cfg.GetInstanceTimeout()), std::to_string(cfg.GetSystemTimeout()),
            std::to_string(cfg.GetMaxSessions()), std::to_string(cfg.GetPidPoolLow()),
            std::to_string(cfg.GetPidPoolHigh())};
        for (size_t i = 0; i < sizeof kGeneral / sizeof kGeneral[0]; ++i) settings[kGeneral[i].name] = general[i];
        int level = cfg.GetFccModsLevel();
        settings["FccModsSupport"] = kFccLevels[level >= 0 && level <= 2 ? level : 0];
        settings["AdditionalHtml"] = cfg.GetAdditionalHtx();
        settings["DefaultStylesheet"] = cfg.GetStyleSheetHtml();
    }

    size_t RowCount(const RowTable& table) const override {
        size_t entries = &table == &kLocaps         ? cfg_.GetLocapTable().Records().size()
                         : &table == &kTransactions ? cfg_.GetTransactionTable().Records().size()
                                                    : cfg_.GetAppGroupTable().Records().size();
        return entries + (request_.count(table.addFlag) ? 1 : 0);
    }

    bool CountShown(const RowTable&) const override { return true; }

    void EachRow(const RowTable& table, const std::function<void(const ShownRow&)>& show) const override {
        if (&table == &kLocaps) {
            const std::string& def = cfg_.GetTransactionTable().GetDefaultLocap();
            bool marked = false;
            eachEntry(table, cfg_.GetLocapTable().Records(),
                      [](const std::string& name, const CZwLocapInfo& l) {
                          return std::vector<std::string>{name, l.m_strAddress, std::to_string(l.m_nPort)};
                      },
                      [&](ShownRow& row) {
                          row.isDefault = !marked && row.values[0] == def;
                          marked = marked || row.isDefault;
                          show(row);
                      });
        } else if (&table == &kTransactions) {
            eachEntry(table, cfg_.GetTransactionTable().Records(),
                      [](const std::string& name, const CZwTransactionInfo& t) {
                          return std::vector<std::string>{name,       t.m_strId,         t.m_strLocap, t.m_strCda,
                                                          t.m_strLog, t.m_strStyleSheet, t.m_strAddHtx};
                      },
                      show);
        } else {
            eachEntry(table, cfg_.GetAppGroupTable().Records(),
                      [](const std::string& url, const CZwAppGroupInfo& g) {
                          return std::vector<std::string>{g.m_strName, url, g.m_bPidPool ? "Yes" : "", g.m_strStore,
                                                          g.m_strLog,  g.m_strHtml, g.m_strTransaction, g.m_strCda};
                      },
                      show);
        }
    }

private:
    template <class Map, class Values, class Show>
    void eachEntry(const RowTable& table, const Map& records, Values values, Show show) const {
        ShownRow row;
        row.shown.assign(table.columns.size(), true);
        for (const auto& record : records) {
            row.key = record.first;
            row.values = values(record.first, record.second);
            show(row);
        }
        if (request_.count(table.addFlag)) {
            row.key.clear();
            row.values.assign(table.columns.size(), std::string());
            show(row);
        }
    }

    const CZwConfigParser& cfg_;
    const RequestMap& request_;
};

// The values a request posted: its plain settings, and of each table every
// row it holds (PostedRows), numbered from 0 in their order, with the fields
// it posted; the default LOCAP's mark goes with its row.  A row is shown
// only for fields posted, so the page follows the request, whatever counts
// the request claims.
class PostedValues : public FormValues {
public:
    explicit PostedValues(const RequestMap& request) : request_(request) {
        for (const Setting& s : kGeneral) copy(s.name);
        for (const char* name : {"FccModsSupport", "AdditionalHtml", "DefaultStylesheet", "LogLevel"}) copy(name);
        for (const RowTable* table : {&kLocaps, &kTransactions, &kAppGroups})
            rows_[table] = PostedRows(request, table->rows);
    }

    size_t RowCount(const RowTable& table) const override { return rows_.at(&table).size(); }

    bool CountShown(const RowTable& table) const override { return request_.count(table.rows.count) != 0; }

    void EachRow(const RowTable& table, const std::function<void(const ShownRow&)>& show) const override {
        auto def = request_.find("DefaultLocap");
        ShownRow row;
        for (int i : rows_.at(&table)) {
            auto key = request_.find(rowField(table.rows.key, i));
            row.keyShown = key != request_.end();
            row.key = row.keyShown ? key->second : std::string();
            row.values.clear();
            row.shown.clear();
            bool emptied = true;
            for (const Column& c : table.columns) {
                auto field = request_.find(rowField(c.prefix, i));
                row.shown.push_back(field != request_.end());
                row.values.push_back(row.shown.back() ? field->second : std::string());
                emptied = emptied && row.values.back().empty();
            }
            bool deleted = table.rows.deleted && request_.count(rowField(table.rows.deleted, i));
            row.leftOut = deleted ? "deleted" : emptied ? "emptied" : nullptr;
            row.isDefault = &table == &kLocaps && def != request_.end() && LooseNumber(def->second) == i;
            show(row);
        }
    }

private:
    void copy(const char* name) {
        auto it = request_.find(name);
        if (it != request_.end()) settings[name] = it->second;
    }

    const RequestMap& request_;
    std::map<const RowTable*, std::vector<int>> rows_;
};

// A row that a save leaves out whatever else it holds (posted with every
// column empty, or with its delete field): a line that says so, with the
// field that makes a row one the request holds, empty, so that the row is
// posted again and stays left out.  Such a row costs a few bytes of a post:
// a row of inputs for each would make the page of the largest post a hundred
// times its size.
void showLeftOutRow(std::ostream& out, const RowTable& table, int i, const char* why) {
    out << "        <tr><td colspan=\"" << table.heads.size() << "\"><input type=\"hidden\" name=\""
        << table.rows.posted << i << "\" value=\"\">Row " << i + 1 << " " << why
        << ": left out when saved</td></tr>\n";
}

// One table of rows with its hidden count; each row's cells (the first also
// holds the row's key), each with the input of its field when the row has
// it, then extra cells written by extraCells(row number, row).
template <class Extra>
void showRows(std::ostream& out, const RowTable& table, const FormValues& values, Extra extraCells) {
    if (values.CountShown(table))
        ShowInputElement(out, 4, "hidden", table.rows.count, -1, static_cast<int>(values.RowCount(table)), "", -1);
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
    int i = 0;
    values.EachRow(table, [&](const ShownRow& row) {
        if (row.leftOut) {
            showLeftOutRow(out, table, i++, row.leftOut);
            return;
        }
        out << "        <tr>\n";
        for (size_t c = 0; c < table.columns.size(); ++c) {
            const Column& col = table.columns[c];
            out << "            <td>\n";
            if (c == 0 && row.keyShown)
                ShowInputElement(out, 20, "hidden", rowField(table.rows.key, i), -1, row.key, "", -1);
            if (row.shown[c]) {
                // The column's head is the input's label.
                std::string label = std::string(table.title) + " " + table.heads[c] + ", row " + std::to_string(i + 1);
                ShowInputElement(out, 20, "text", rowField(col.prefix, i), col.size, row.values[c],
                                 "aria-label=\"" + HtmlEscape(label) + "\"", col.maxlength);
            }
            out << "            </td>\n";
        }
        extraCells(i, row);
        out << "        </tr>\n";
        ++i;
    });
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

// The form showing values (each setting that values has); request gives the
// action and the file's path.
void writeForm(std::ostream& out, const FormValues& values, const RequestMap& request) {
    const RequestMap& fields = values.settings;
    out << "\n"
        << "<h1>Zatweb Configuration</h1>\n"
        << "<form action=\"" << HtmlEscape(value(request, "ScriptName")) << "\" method=\"post\">\n";
    if (request.count("ConfigFile"))
        out << "<p class=\"file\"><b>Config file:</b> " << HtmlEscape(value(request, "ConfigFile")) << "</p>\n";

    out << "<table>\n"
        << "<tbody>\n";
    for (const Setting& s : kGeneral)
        if (fields.count(s.name)) ShowTextInputElementInRow(out, 4, s.label, s.name, s.size, value(fields, s.name), -1);
    out << "</tbody>\n"
        << "</table>\n" << kRule;
    // The log level has no input of its own: a posted one goes back as it came.
    if (fields.count("LogLevel")) ShowInputElement(out, 4, "hidden", "LogLevel", -1, value(fields, "LogLevel"), "", -1);

    const std::string& fcc = value(fields, "FccModsSupport");
    int level = 0;
    for (int i = 0; i < 3; ++i)
        if (strcasecmp(fcc.c_str(), kFccLevels[i]) == 0) level = i;
    out << "<table>\n"
        << "<tbody>\n"
        << "    <tr>\n"
        << "        <td colspan=\"2\"><b>Dynamic Screen Format Conversion Parameters:</b></td>\n"
        << "    </tr>\n";
    if (fields.count("FccModsSupport"))
        ShowSelectInputElementInRow(out, 4, "FCC Modifiers support: ", "FccModsSupport", level, kFccLevels, 3);
    if (fields.count("AdditionalHtml"))
        ShowTextInputElementInRow(out, 4, "Dynamically appended template:  ", "AdditionalHtml", 60,
                                  value(fields, "AdditionalHtml"), -1);
    if (fields.count("DefaultStylesheet"))
        ShowTextInputElementInRow(out, 4, "Default stylesheet: ", "DefaultStylesheet", 60,
                                  value(fields, "DefaultStylesheet"), -1);
    out << "</tbody>\n"
        << "</table>\n" << kRule;

    showRows(out, kLocaps, values, [&](int i, const ShownRow& row) {
        out << "            <td>\n";
        ShowRadioButtonInputElement(out, 20, "DefaultLocap", i, row.isDefault);
        out << "                <label for=\"DefaultLocap_" << i << "\">default</label>\n"
            << "            </td>\n";
    });
    showRows(out, kTransactions, values, [](int, const ShownRow&) {});
    showRows(out, kAppGroups, values, [&](int, const ShownRow&) {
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
    writeForm(out, FileValues(cfg, map), map);
    return true;
}

void ShowPostedForm(std::ostream& out, const RequestMap& map) {
    // The environment section lists what the file in place sets.
    CZwConfigParser cfg;
    ReadConfigFile(map, cfg);
    writeForm(out, PostedValues(map), map);
}
