/*
 * Serves getpid from a static where 0 means not yet asked; a handler registered once through
 * pthread_atfork zeroes it.
 */
#include "ProcessId.h"

#include <pthread.h>
#include <unistd.h>

namespace {

pid_t cachedPid = 0;

void ForgetPidInChild() { cachedPid = 0; }

}  // namespace

pid_t sesstbl::SelfPid() {
    if (cachedPid == 0) {
        static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPidInChild) == 0;
        (void)registered;
        cachedPid = getpid();
    }
    return cachedPid;
}
