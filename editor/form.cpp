// The configuration form: the file's settings and tables as HTML inputs that
// post back to the editor.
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

void headCell(std::ostream& out, const char* text) {
    out << "            <td>\n"
        << "                <b><font color=\"blue\">" << text << "</font></b>\n"
        << "            </td>\n";
}

// Hidden row count, then the table head with its title and column heads.
void tableHead(std::ostream& out, const char* countName, int count, const char* title,
               const std::vector<const char*>& heads) {
    ShowInputElement(out, 4, "hidden", countName, -1, count, "", -1);
    out << "<table>\n"
        << "    <thead>\n"
        << "        <tr>\n";
    headCell(out, title);
    out << "        </tr>\n"
        << "        <tr>\n";
    for (const char* h : heads) headCell(out, h);
    out << "        </tr>\n"
        << "    </thead>\n"
        << "    <tbody>\n";
}

void tableFoot(std::ostream& out) {
    out << "    </tbody>\n"
        << "</table>\n"
        << kRule;
}

// One row of text inputs; values empty for an added row.
void textRow(std::ostream& out, const std::vector<Column>& columns, int row,
             const std::vector<std::string>& values) {
    for (size_t c = 0; c < columns.size(); ++c) {
        out << "            <td>\n";
        ShowTextInputElement(out, 20, columns[c].prefix + std::to_string(row), columns[c].size,
                             c < values.size() ? values[c] : std::string(), columns[c].maxlength);
        out << "            </td>\n";
    }
}

int rowCount(size_t configured, const RequestMap& map, const char* addFlag) {
    return static_cast<int>(configured) + (map.count(addFlag) ? 1 : 0);
}

void showLocaps(std::ostream& out, const CZwConfigParser& cfg, const RequestMap& map) {
    const auto& records = cfg.GetLocapTable().Records();
    int count = rowCount(records.size(), map, "LocapAdd");
    tableHead(out, "LocapCount", count, "Locaps:", {"Name", "Host", "Port", "Default"});
    static const std::vector<Column> columns = {
        {"LocapName", 10, -1}, {"LocapHost", 20, -1}, {"LocapPort", 10, -1}};
    const std::string& def = cfg.GetTransactionTable().GetDefaultLocap();
    auto it = records.begin();
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> values(3);
        if (it != records.end()) {
            values = {it->first, it->second.m_strAddress, std::to_string(it->second.m_nPort)};
            ++it;
        }
        out << "        <tr>\n";
        textRow(out, columns, i, values);
        out << "            <td>\n";
        ShowRadioButtonInputElement(out, 20, "DefaultLocap", i, values[0] == def);
        out << "                default\n"
            << "            </td>\n"
            << "        </tr>\n";
    }
    tableFoot(out);
}

void showTransactions(std::ostream& out, const CZwConfigParser& cfg, const RequestMap& map) {
    const auto& records = cfg.GetTransactionTable().Records();
    int count = rowCount(records.size(), map, "TransactionAdd");
    tableHead(out, "TransactionCount", count, "Transactions:",
              {"Name", "Id", "Locap", "CDA", "Log Options", "Stylesheet", "Add .htx"});
    static const std::vector<Column> columns = {
        {"TransactionName", 10, -1}, {"TransactionId", 20, -1},   {"TransactionLocap", 10, -1},
        {"TransactionCda", 10, 500}, {"TransactionLog", 10, 500}, {"TransactionStyle", 10, 500},
        {"TransactionExtraHtx", 10, 500}};
    auto it = records.begin();
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> values;
        if (it != records.end()) {
            const CZwTransactionInfo& t = it->second;
            values = {it->first, t.m_strId, t.m_strLocap, t.m_strCda,
                      t.m_strLog, t.m_strStyleSheet, t.m_strAddHtx};
            ++it;
        }
        out << "        <tr>\n";
        textRow(out, columns, i, values);
        out << "        </tr>\n";
    }
    tableFoot(out);
}

void showAppGroups(std::ostream& out, const CZwConfigParser& cfg, const RequestMap& map) {
    const auto& records = cfg.GetAppGroupTable().Records();
    int count = rowCount(records.size(), map, "AppGroupAdd");
    tableHead(out, "AppGroupCount", count, "AppGroups:",
              {"Name", "URL", "Pid Pool", "Store", "Log Options", "HTML", "Transaction", "CDA Text"});
    static const std::vector<Column> columns = {
        {"AppGroupName", 10, -1}, {"AppGroupUrl", 12, -1},  {"AppGroupPid", 8, -1},
        {"AppGroupStore", 50, -1}, {"AppGroupLog", 10, -1}, {"AppGroupHtml", 12, -1},
        {"AppGroupTrid", 10, -1}, {"AppGroupCda", 12, -1}};
    auto it = records.begin();
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> values;
        if (it != records.end()) {
            const CZwAppGroupInfo& g = it->second;
            values = {g.m_strName, it->first, g.m_bPidPool ? "Yes" : "", g.m_strStore,
                      g.m_strLog, g.m_strHtml, g.m_strTransaction, g.m_strCda};
            ++it;
        }
        out << "        <tr>\n";
        textRow(out, columns, i, values);
        out << "            <td>\n"
            << "            </td>\n"
            << "        </tr>\n";
    }
    tableFoot(out);
}

void showEnvironment(std::ostream& out) {
    if (!zPageGetEnvVars(0)) return;
    out << "<p><b><font color=\"blue\">Environment Variables set:</font></b>\n";
    for (int i = 0; i < 24; ++i) {
        const char* entry = zPageGetEnvVars(i);
        if (entry) out << "<br>" << HtmlEscape(entry) << "\n";
    }
    out << kRule;
}

}  // namespace

void ShowInputElement(std::ostream& out, int indent, const std::string& type,
                      const std::string& name, int size, const std::string& value,
                      const std::string& extra, int maxlength) {
    std::string in = pad(indent + 4);
    out << pad(indent) << "<input\n"
        << in << "type=\"" << type << "\"\n"
        << in << "id=\"" << name << "\"\n"
        << in << "name=\"" << name << "\"\n";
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

static void labelCell(std::ostream& out, int indent, const std::string& label) {
    out << pad(indent) << "<tr>\n"
        << pad(indent + 4) << "<td><font color=\"blue\">" << label << "</font></td>\n";
}

void ShowTextInputElementInRow(std::ostream& out, int indent, const std::string& label,
                               const std::string& name, int size, const std::string& value,
                               int maxlength) {
    labelCell(out, indent, label);
    out << pad(indent + 4) << "<td>\n";
    ShowTextInputElement(out, indent + 8, name, size, value, maxlength);
    out << pad(indent + 4) << "</td>\n"
        << pad(indent) << "</tr>\n";
}

void ShowSelectInputElementInRow(std::ostream& out, int indent, const std::string& label,
                                 const std::string& name, int selected,
                                 const char* const* options, int count) {
    labelCell(out, indent, label);
    out << pad(indent + 4) << "<td><select \n"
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
    auto script = map.find("ScriptName");
    out << "\n"
        << "<h2><font color=\"teal\"> Zatweb Configuration </font></h2> \n"
        << "<form action=\""
        << HtmlEscape(script == map.end() ? std::string() : script->second)
        << "\" method=\"post\">\n";
    auto file = map.find("ConfigFile");
    if (file != map.end())
        out << "<font color=\"#808080\" size=\"-1\"><b>Config file:</b> " << HtmlEscape(file->second)
            << "</font><br><br>\n";

    struct Row {
        const char* label;
        const char* name;
        int size;
        std::string value;
    };
    const Row general[] = {
        {"Server root: ", "ServerRoot", 60, cfg.GetServerRoot()},
        {"Administrator's e-mail address: ", "ServerAdmin", 30, cfg.GetServerAdmin()},
        {"Regular page store: ", "RegularStore", 60, cfg.GetRegularStore()},
        {"Cache store: ", "Cache", 60, cfg.GetCacheStore()},
        {"Zatweb Locap: ", "ThisLocap", 20, cfg.GetThisLocap()},
        {"Log file: ", "LogFile", 60, cfg.GetLogFile()},
        {"Default Log options: ", "LogOptions", 10, cfg.GetLogOptions()},
        {"Transaction termination template: ", "OnPRENPage", 60, cfg.GetPrenInfoHtx()},
        {"Transaction error template: ", "OnErrorPage", 60, cfg.GetErrorHtx()},
        {"Session timeout (seconds): ", "InstanceCleanup", 10, std::to_string(cfg.GetInstanceTimeout())},
        {"System timeout (seconds): ", "SystemCleanup", 10, std::to_string(cfg.GetSystemTimeout())},
        {"Maximum sessions allowed: ", "MaxSessions", 10, std::to_string(cfg.GetMaxSessions())},
        {"PID POOL Low: ", "PidPoolLow", 10, std::to_string(cfg.GetPidPoolLow())},
        {"PID POOL High: ", "PidPoolHigh", 10, std::to_string(cfg.GetPidPoolHigh())},
    };
    out << "<table border=\"0\">\n";
    for (const Row& r : general) ShowTextInputElementInRow(out, 4, r.label, r.name, r.size, r.value, -1);
    out << "</table>\n" << kRule;

    static const char* const levels[] = {"none", "limited", "full"};
    out << "<table border=\"0\">\n"
        << "    <tr>\n"
        << "<b><font color=\"blue\">Dynamic Screen Format Conversion Parameters:</font></b>\n"
        << "    </tr>\n";
    ShowSelectInputElementInRow(out, 4, "FCC Modifiers support: ", "FccModsSupport",
                                cfg.GetFccModsLevel(), levels, 3);
    ShowTextInputElementInRow(out, 4, "Dynamically appended template:  ", "AdditionalHtml", 60,
                              cfg.GetAdditionalHtx(), -1);
    ShowTextInputElementInRow(out, 4, "Default stylesheet: ", "DefaultStylesheet", 60,
                              cfg.GetStyleSheetHtml(), -1);
    out << "</table>\n" << kRule;

    showLocaps(out, cfg, map);
    showTransactions(out, cfg, map);
    showAppGroups(out, cfg, map);
    showEnvironment(out);

    out << "    <br>\n"
        << "    <input type=\"submit\" value=\"Submit\" >\n"
        << "    <input type=\"reset\" value=\"Reset\" >\n"
        << "    <input\n"
        << "        type=\"hidden\"\n"
        << "        name=\"nextaction\"\n"
        << "        value=\"write_file\">\n"
        << "</form>\n";
    return true;
}
