// zatweb: the gateway program, a FastCGI responder on descriptor 0.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ZwApp.h"
#include "common/crash.h"
#include "common/search_path.h"
#include "zpage/settings.h"

CZwApp theApp;

int main(int argc, char** argv) {
    // The log and the host sockets must never land on descriptors 1 and 2.
    for (int fd = 1; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }

    bool reconf = false;
    for (int i = 1; i < argc; i++)
        if (strcasecmp(argv[i], "-reconf") == 0) reconf = true;

    // The crash handler and the engine need the whole path: a longer one is
    // refused, never cut to the name of another file.
    const char* self = argc > 0 ? searchPath(argv[0], nullptr) : nullptr;
    if (self && strlen(self) >= sizeof zwgw::binaryName) {
        zwgw::TellFailure("#App: program path longer than %d characters: %s\n",
                          static_cast<int>(sizeof zwgw::binaryName - 1), self);
        return InvalidParam;
    }
    snprintf(zwgw::binaryName, sizeof zwgw::binaryName, "%s", self ? self : "");
    saveBinaryName(zwgw::binaryName);
    gosCoreHandler(zwgw::binaryName[0] ? zwgw::binaryName : nullptr, nullptr);

    int result = theApp.Init(reconf);
    if (!reconf && result == 0) result = theApp.Run();
    theApp.Exit();
    return result;
}
