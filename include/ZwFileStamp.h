// Which version of a file is which: its modification time to the nanosecond,
// its size and its inode number.  Whole seconds are not enough: an editor
// save right after another falls into the same second.  The configuration
// is replaced by renaming a new file over it, so even two saves of one size
// within the file system's clock granularity differ in their inode.
#ifndef ZW_FILE_STAMP_H
#define ZW_FILE_STAMP_H

#include <sys/stat.h>

#include <cstdint>

class CZwFileStamp {
public:
    CZwFileStamp() = default;
    explicit CZwFileStamp(const struct stat& st);
    CZwFileStamp(uint32_t seconds, uint32_t nanoseconds, uint32_t size = 0, uint32_t inode = 0)
        : m_nSeconds(seconds), m_nNanoseconds(nanoseconds), m_nSize(size), m_nInode(inode) {}

    // The stamp of the file at path; all zero when it cannot be examined.
    static CZwFileStamp Of(const char* path);

    // Seconds as the session table stores times (32 bits).
    uint32_t Seconds() const { return m_nSeconds; }
    uint32_t Nanoseconds() const { return m_nNanoseconds; }

    // Another time, size or inode: another version of the file.
    bool operator==(const CZwFileStamp& o) const;
    bool operator!=(const CZwFileStamp& o) const { return !(*this == o); }
    // A later modification time than o's (seconds, then nanoseconds).
    bool IsLaterThan(const CZwFileStamp& o) const;

private:
    uint32_t m_nSeconds = 0;
    uint32_t m_nNanoseconds = 0;
    uint32_t m_nSize = 0;
    uint32_t m_nInode = 0;
};

#endif
