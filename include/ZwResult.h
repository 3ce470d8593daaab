// Result codes of the gateway classes and the exceptions that carry them.
#ifndef ZW_RESULT_H
#define ZW_RESULT_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// One code space for every class-based operation: 0 success, negative
// errors grouped by area, positive notices that are not failures.
enum Result : int32_t {
    ResultSuccess = 0,   // success has no name of its own (not in the table)

    ConfigurationChanged = 2,

    Unknown = -1,
    FileNotFound = -2,
    NotImplemented = -3,
    NoMemory = -4,
    NoResource = -5,
    BadFormat = -6,
    InvalidParam = -7,

    AppGeneric = -100,

    CommTransTerminated = 1001,
    CommUnexpectedAccept = 1002,
    CommGeneric = -1000,
    CommDisconnected = -1001,
    CommKeepAlive = -1002,
    CommReadLen = -1003,
    CommBadDtpReply = -1004,
    CommNoHost = -1005,
    CommBadLocapZat = -1006,
    CommBadLocapZb = -1007,
    CommZatNotActive = -1008,
    CommClosed = -1009,
    CommScreenFormatNotFound = -1010,

    FormatGeneric = -2000,
    FormatUnknownError = -2001,
    FormatFileReadError = -2002,
    FormatConversionError = -2003,

    ParserGeneric = -3000,
    ParserFileNotFound = -3001,
    ParserBadDataRecord = -3002,
    ParserBadMcsData = -3003,
    ParserInvalidCachePath = -3004,
    ParserInvalidRegularStorePath = -3005,

    SessTblNoCleanerProcess = 4001,
    SessTblRecordLocked = 4002,
    SessTblIPCError = -4000,
    SessTblLockError = -4001,
    SessTblLockFileError = -4002,
    SessTblShmAttachError = -4003,
    SessTblFull = -4004,
    SessTblInvalidSessId = -4005,
    SessTblStopCleanerProcess = -4006,
    SessTblLatestMcsDataDir = -4007,
    SessTblLatestMcsDataFile = -4008,
    SessTblInvalidSessGuid = -4009,

    ZatAborted = -5001,
    ZatEof = -5002,
    ZatIo = -5003,
    ZatSecurity = -5004,
    ZatNotFound = -5005,
    ZatTimeout = -5006,
    ZatNoMem = -5007,
};

// One row of the name table.  isConstant: also published to templates as
// the integer constant "err." + name.
struct ResultName {
    Result value;
    const char* name;
    bool isConstant;
};

// The 51 named codes in their fixed order (the order of the error page's
// "err." items and of the template constants).
extern const ResultName g_ResultNames[];
extern const size_t g_ResultNameCount;

// Name of a code, or null when the code has no name (0, 1003, ...).
const char* ResultName2Text(int value);
// Code of a name (exact spelling); false when there is no such name.
bool ResultText2Value(const char* name, Result* value);

// Error of the data-record classes.  Thrown as a pointer to a heap object;
// whoever catches it deletes it.
class CZwDataException {
public:
    enum _ExceptionErrorCode {
        BadBinarySize = 2,  // a binary item of neither 1, 2 nor 4 bytes
        ItemNotFound = 3,   // no item of the given name
    };
    CZwDataException(_ExceptionErrorCode code, const std::string& itemName)
        : m_nError(code), m_strItem(itemName) {}
    _ExceptionErrorCode GetErrorCode() const { return m_nError; }
    const std::string& GetItemName() const { return m_strItem; }

private:
    _ExceptionErrorCode m_nError;
    std::string m_strItem;
};

// Error of the DTP packet classes.  Thrown as a pointer to a heap object;
// whoever catches it deletes it.
class CZwPktException {
public:
    enum _ExceptionErrorCode {
        UnknownPacketClass = 1,   // unknown packet class or MCS interface type
        PacketTooShort = 2,       // shorter than its class requires
        InvalidSubpacket = 4,     // MCS function class or code not understood
    };
    explicit CZwPktException(_ExceptionErrorCode code) : m_nError(code) {}
    _ExceptionErrorCode GetErrorCode() const { return m_nError; }
    Result ErrorCode2Result() const { return CommBadDtpReply; }

private:
    _ExceptionErrorCode m_nError;
};

// Error of the session table, thrown by value.  Carries the errno seen when
// it was made and the Result.  CZwSessionTable::Exception names this type.
class CZwSessionTableException : public std::runtime_error {
public:
    explicit CZwSessionTableException(int result);
    CZwSessionTableException(const CZwSessionTableException&) = default;
    CZwSessionTableException& operator=(const CZwSessionTableException&) = default;
    ~CZwSessionTableException() override;
    int GetErrno() const { return m_nErrno; }
    int GetResult() const { return m_nResult; }

private:
    int m_nErrno;
    int m_nResult;
};

#endif
