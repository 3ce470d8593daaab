// CZbParserIntegrator: the bridge between the gateway classes and the web
// page engine.
//
// Configuration mode (built on a CZwConfigParser): OpenFile reads the XML
// configuration file into it.
// Page mode (built on page values, screen data and an error text): OpenFile
// finds a template in the template stores, hands the engine the screen data,
// the FCC modifications and the page values, and either fills and sends the
// page or reads the posted form back into the screen data.
//
// Templates are searched in the alternate store, the regular store, the
// cache store and the built-in directory, in that order.  Nothing is thrown
// out of these operations; failures come back as Result codes.
#ifndef ZB_PARSER_INTEGRATOR_H
#define ZB_PARSER_INTEGRATOR_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "ZwResult.h"

class CBuffer;
class CZwConfigParser;
class CZwFccMods;
struct ZpageTemplate;
struct xmlNode;

// The page values of one request: what the template sees as "pib.*" and
// the session id.
typedef struct _tagT3IVALUES {
    std::string strTransaction;
    std::string strUser;
    std::string strTerminal;
    std::string strDate;
    std::string strTime;
    std::string strLocap;
    std::string strSessionId;
} T3IVALUES;

class CZbParserIntegrator {
public:
    // Built-in template directory, searched after the three stores.
    static const char* const cm_szBuiltinStore;   // ZAT_BUILTIN_STORE: the installed tree's htx/

    explicit CZbParserIntegrator(CZwConfigParser* config);
    // screenData (not owned; may be null) receives the posted form when a
    // page is opened to read input.
    CZbParserIntegrator(_tagT3IVALUES* values, CBuffer* screenData, const std::string& errorText);
    virtual ~CZbParserIntegrator();
    CZbParserIntegrator(const CZbParserIntegrator&) = delete;
    CZbParserIntegrator& operator=(const CZbParserIntegrator&) = delete;

    void SetFccMods(const CZwFccMods* mods) { m_pFccMods = mods; }
    void SetCda(const CBuffer* cda) { m_pCda = cda; }
    void SetSelectedField(int field) { m_nSelectedField = field; }

    // The configuration file in configuration mode, else a template page.
    int OpenFile(const std::string& name, bool send, bool loadData);
    // Reads the configuration file, or nothing of it: 0; -3001 when it cannot
    // be opened or read, -6 when it is not a regular file, does not parse,
    // ends early or holds no element. why (when given) receives the reason,
    // a text that follows the file name ("cannot be opened: ...").
    int OpenConfigFile(const std::string& path, std::string* why = nullptr);
    // What comes before the document in the first n bytes of a file (at
    // most kXmlHeadMax are looked at): a byte-order mark, and an XML
    // declaration ("<?xml ...?>") after it and blanks; 0 when neither.
    static const size_t kXmlHeadMax = 512;
    static size_t XmlHeadLength(const char* head, size_t n);
    // Moves a stream that is at the start of a file past its XML head (see
    // XmlHeadLength); else leaves it at the start.
    static void SkipXmlDeclaration(FILE* f);
    // The one reading of the configuration file, which the gateway and the
    // editor's carry-over of settings share: the file parsed whole (an XML
    // declaration skipped), then visit called for every node that has a tag,
    // in document order.  Nothing is visited in a file that does not read
    // whole; the result and why are those of OpenConfigFile.
    static int ReadConfigDocument(const std::string& path, const std::function<void(xmlNode*)>& visit,
                                  std::string& why);
    // Finds a template; on success (0) name becomes the full path and
    // *mtime (when given) the file's modification time as the search saw
    // it.  -2 not found, -6 not a regular file, -3000 on an unexpected
    // exception.  Where a name was found lately is remembered for a few
    // seconds: then only that file is looked at while it is still a regular
    // file.
    static int FindTemplateFile(std::string& name, int64_t* mtime = nullptr);
    // Page mode: send fills and sends the page; loadData binds the screen
    // data (send set) or reads the posted form into it (send clear).
    int OpenHtmlFile(const std::string& name, bool send, bool loadData);
    // Lets go of the template record of the last page.
    void ReleaseFileTab();

    // Registers the "err." template constants; 0.
    static int InitZPage();
    // Clears the engine's output variables, template cache and field tables; 0.
    static int ExitZPage();

    static void SetRegularStorePath(const std::string& path) { s_strRegularStorePath = path; }
    static void SetAlternateStorePath(const std::string& path) { s_strAlternateStorePath = path; }
    // An empty cache store is the working directory, where the converter
    // then writes; it is taken as it is when the path is set.
    static void SetCachePath(const std::string& path);
    static const std::string& GetAlternateStorePath() { return s_strAlternateStorePath; }

    static std::string s_strRegularStorePath;
    static std::string s_strAlternateStorePath;
    static std::string s_strCachePath;

private:
    // The search itself: the stores in order, then the built-in directory.
    static int SearchStores(std::string& name, int64_t* mtime);
    int ReadConfigFile(const std::string& path, std::string& why);
    int OpenHtmlInner(const std::string& name, bool send, bool loadData);
    // Binds the screen data for a page send or a form read-back.
    int BindScreenData(bool send, bool loadData);
    void PutPageValues();

    ZpageTemplate* m_pTemplate;
    const CZwFccMods* m_pFccMods;
    const CBuffer* m_pCda;
    // Not owned; the form read-back writes into it.
    CBuffer* m_pScreenData;
    CZwConfigParser* m_pConfig;
    int m_nSelectedField;
    _tagT3IVALUES* m_pValues;
    std::string m_strErrorText;
};

#endif
