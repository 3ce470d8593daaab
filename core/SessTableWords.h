// Words of the session table segment: 32-bit little-endian at fixed offsets.
#ifndef ZW_SESS_TABLE_WORDS_H
#define ZW_SESS_TABLE_WORDS_H

#include <cstdint>
#include <ctime>

#include "common/numstore.h"

namespace sesstbl {

inline uint32_t Ld(const unsigned char* p) { return static_cast<uint32_t>(mldintle(p)); }
inline void St(unsigned char* p, uint32_t v) { mstintle(static_cast<int32_t>(v), p); }
inline uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace sesstbl

#endif
