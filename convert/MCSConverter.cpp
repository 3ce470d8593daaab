// The screen-format converter: definition in, field table and page
// template out.
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KivLYTFieldMeta.h"
#include "KivLYTFormat.h"
#include "KivLYTFormatSaver.h"
#include "ZwBuffer.h"
#include "ZwMCSConverter.h"
#include "ZwResult.h"

namespace {

// Reads all of fd's size bytes; false when the read fails or comes short.
bool ReadAll(int fd, std::vector<char>& bytes) {
    // An empty vector needs no read and succeeds at once.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        // A read interrupted by a signal before any byte arrived is tried again. Zero bytes mean
        // the file ended before the size taken from fstat, so that counts as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

}  // namespace

CZwMCSConverter::CZwMCSConverter() : m_pFormat(new CKivLYTFormat()) {}

CZwMCSConverter::~CZwMCSConverter() { delete m_pFormat; }

// An empty directory stays empty and gets no slash, so the output paths are then relative to the
// working directory and not to the root.
void CZwMCSConverter::SetOutputDirectory(const BasicSafeString& dir) {
    m_sOutputDir = dir;
    if (!m_sOutputDir.empty() && m_sOutputDir.back() != '/')
        m_sOutputDir += '/';
}

void CZwMCSConverter::SetFccModsStyle(FccModsLevel level) { m_pFormat->SetFccModsStyle(level); }

// The name ends at its first whitespace or NUL and is put in lower case: "PAY01   " with ".x"
// gives "pay01.x". A null ext adds nothing.
BasicSafeString CZwMCSConverter::GetFormatFileName(const BasicSafeString& formatName, const char* ext) {
    BasicSafeString name;
    for (char c : formatName) {
        if (c == '\0' || isspace((unsigned char)c))
            break;
        name += (char)tolower((unsigned char)c);
    }
    return name + (ext ? ext : "");
}

int CZwMCSConverter::Convert(CBuffer& buffer) {
    m_pFormat->ReadFromBuffer(buffer);
    m_pFormat->SetZatwebFileHTMLType(CKivLYTFormat::RowTables);
    m_pFormat->SetHtmlUseStyleSheet(1);
    m_pFormat->SetHtmlStyleSheetPath(m_sStylesheet.c_str());

    // The name is asked for only after the buffer has been read. A slash anywhere in it is
    // refused, because the name becomes part of a path and could otherwise lead out of
    // m_sOutputDir.
    const BasicSafeString& name = m_pFormat->GetFormatName();
    if (name.find('/') != BasicSafeString::npos)
        return FormatConversionError;
    CKivLYTZatwebFilesInfo files;
    files.SetT3IPath(m_sOutputDir + GetFormatFileName(name, g_ZatwebT3IExt));
    files.SetHTXPath(m_sOutputDir + GetFormatFileName(name, g_ZatwebHTXExt));
    CKivLYTFormatSaver saver(m_pFormat, m_sAdditionalHtml.c_str());
    return saver.WriteZatwebFile(&files);
}

int CZwMCSConverter::Convert(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FormatUnknownError;
    int result = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        result = FormatUnknownError;
    } else if (!S_ISREG(st.st_mode) || st.st_size > CBuffer::cm_nMaxCapacity) {
        // Only a regular file of a size a buffer can hold is read at all.
        result = FormatFileReadError;
    } else {
        try {
            std::vector<char> bytes((size_t)st.st_size);
            if (!ReadAll(fd, bytes)) {
                result = FormatFileReadError;
            } else {
                CBuffer buffer(bytes.data(), (int)bytes.size());
                result = Convert(buffer);
            }
        } catch (...) {
            // Anything thrown while reading or converting, such as a failed allocation, becomes a
            // result code here, so the descriptor is still closed below.
            result = FormatUnknownError;
        }
    }
    close(fd);
    return result;
}
