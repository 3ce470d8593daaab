// Versions of a file told apart by modification time, size and inode.
#include "ZwFileStamp.h"

CZwFileStamp::CZwFileStamp(const struct stat& st)
    : m_nSeconds(static_cast<uint32_t>(st.st_mtim.tv_sec)),
      m_nNanoseconds(static_cast<uint32_t>(st.st_mtim.tv_nsec)),
      m_nSize(static_cast<uint32_t>(st.st_size)),
      m_nInode(static_cast<uint32_t>(st.st_ino)) {}

// A null path or a failed stat yields the default stamp, so the caller gets no separate error.
CZwFileStamp CZwFileStamp::Of(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? CZwFileStamp(st) : CZwFileStamp();
}

// Size and inode count here too, so a file replaced within the same timestamp can still differ.
bool CZwFileStamp::operator==(const CZwFileStamp& o) const {
    return m_nSeconds == o.m_nSeconds && m_nNanoseconds == o.m_nNanoseconds &&
           m_nSize == o.m_nSize && m_nInode == o.m_nInode;
}

// Nanoseconds decide only between equal seconds.
bool CZwFileStamp::IsLaterThan(const CZwFileStamp& o) const {
    return m_nSeconds != o.m_nSeconds ? m_nSeconds > o.m_nSeconds
                                      : m_nNanoseconds > o.m_nNanoseconds;
}
