// The calling process's id, asked of the system once per process.  The
// session table needs it on every lock, unlock and stamp; a child made by
// fork asks again (the cached id is dropped in the child).
#ifndef ZW_PROCESS_ID_H
#define ZW_PROCESS_ID_H

#include <sys/types.h>

namespace sesstbl {

pid_t SelfPid();

}  // namespace sesstbl

#endif
