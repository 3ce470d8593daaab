// CZwErrorLoader: the "err." items of an error page's record.
#include <string>

#include "ZwConversation.h"

// Adds to the record the administrator, the result as decimal text and one "err." item per
// g_ResultNames entry, so err.code can be matched against named values; without a record it
// returns ParserBadDataRecord.
int CZwErrorLoader::LoadErrorFields(int result, const std::string& administrator) {
    if (!m_pRecord) return ParserBadDataRecord;
    m_pRecord->AddItem("err.administrator", "X(50)", administrator.c_str());
    m_pRecord->AddItem("err.code", "X(6)", std::to_string(result).c_str());
    for (size_t i = 0; i < g_ResultNameCount; i++) {
        std::string name = std::string("err.") + g_ResultNames[i].name;
        m_pRecord->AddItem(name.c_str(), "X(6)", std::to_string(g_ResultNames[i].value).c_str());
    }
    return 0;
}
