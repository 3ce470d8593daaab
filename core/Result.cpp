// Names of the result codes and the session table's exception.
#include "ZwResult.h"

#include <cerrno>
#include <cstring>

// Value and text come from one token and cannot drift apart: RESULT_ROW(NoMemory, true) becomes
// {NoMemory, "NoMemory", true}.
#define RESULT_ROW(name, constant) {name, #name, constant}

// Both lookups below search this table, so a new code needs a row here to be found by either.
// ResultSuccess has no row.
const ResultName g_ResultNames[] = {
    RESULT_ROW(ConfigurationChanged, false),
    RESULT_ROW(Unknown, true),
    RESULT_ROW(FileNotFound, true),
    RESULT_ROW(NotImplemented, true),
    RESULT_ROW(NoMemory, true),
    RESULT_ROW(NoResource, true),
    RESULT_ROW(BadFormat, true),
    RESULT_ROW(InvalidParam, true),
    RESULT_ROW(AppGeneric, true),
    RESULT_ROW(CommTransTerminated, true),
    RESULT_ROW(CommUnexpectedAccept, true),
    RESULT_ROW(CommGeneric, true),
    RESULT_ROW(CommDisconnected, true),
    RESULT_ROW(CommKeepAlive, true),
    RESULT_ROW(CommReadLen, true),
    RESULT_ROW(CommBadDtpReply, true),
    RESULT_ROW(CommNoHost, true),
    RESULT_ROW(CommBadLocapZat, true),
    RESULT_ROW(CommBadLocapZb, true),
    RESULT_ROW(CommZatNotActive, true),
    RESULT_ROW(CommClosed, true),
    RESULT_ROW(CommScreenFormatNotFound, true),
    RESULT_ROW(FormatGeneric, true),
    RESULT_ROW(FormatUnknownError, true),
    RESULT_ROW(FormatFileReadError, true),
    RESULT_ROW(FormatConversionError, true),
    RESULT_ROW(ParserGeneric, true),
    RESULT_ROW(ParserFileNotFound, true),
    RESULT_ROW(ParserBadDataRecord, true),
    RESULT_ROW(ParserBadMcsData, true),
    RESULT_ROW(ParserInvalidCachePath, true),
    RESULT_ROW(ParserInvalidRegularStorePath, true),
    RESULT_ROW(SessTblNoCleanerProcess, false),
    RESULT_ROW(SessTblRecordLocked, true),
    RESULT_ROW(SessTblIPCError, true),
    RESULT_ROW(SessTblLockError, true),
    RESULT_ROW(SessTblLockFileError, true),
    RESULT_ROW(SessTblShmAttachError, true),
    RESULT_ROW(SessTblFull, true),
    RESULT_ROW(SessTblInvalidSessId, true),
    RESULT_ROW(SessTblStopCleanerProcess, false),
    RESULT_ROW(SessTblLatestMcsDataDir, true),
    RESULT_ROW(SessTblLatestMcsDataFile, true),
    RESULT_ROW(SessTblInvalidSessGuid, true),
    RESULT_ROW(ZatAborted, true),
    RESULT_ROW(ZatEof, true),
    RESULT_ROW(ZatIo, true),
    RESULT_ROW(ZatSecurity, true),
    RESULT_ROW(ZatNotFound, true),
    RESULT_ROW(ZatTimeout, true),
    RESULT_ROW(ZatNoMem, true),
};

// Computed from the array, so an added row is counted without a further edit.
const size_t g_ResultNameCount = sizeof g_ResultNames / sizeof g_ResultNames[0];

// Takes an int, so a number outside the table can be asked for too and gives null; callers must
// check before printing. The text is a literal that lives as long as the program and must not be
// freed.
const char* ResultName2Text(int value) {
    for (size_t i = 0; i < g_ResultNameCount; ++i)
        if (g_ResultNames[i].value == value)
            return g_ResultNames[i].name;
    return nullptr;
}

// The match is exact, including case: "NoMemory" is found, "nomemory" is not. On failure *value
// keeps what it held.
bool ResultText2Value(const char* name, Result* value) {
    if (!name)
        return false;
    for (size_t i = 0; i < g_ResultNameCount; ++i)
        if (strcmp(g_ResultNames[i].name, name) == 0) {
            // A null value is allowed, for a caller that only asks whether the name exists.
            if (value)
                *value = g_ResultNames[i].value;
            return true;
        }
    return false;
}

// Copies errno during construction, so that later calls in a handler cannot overwrite it.
// Construct it right after the failing call, before anything else can change errno.
CZwSessionTableException::CZwSessionTableException(int result)
    : std::runtime_error(""), m_nErrno(errno), m_nResult(result) {}

CZwSessionTableException::~CZwSessionTableException() = default;
