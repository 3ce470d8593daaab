// Whether the process was started as a FastCGI responder.
#include <sys/socket.h>

#include "zpage/zpage.h"

bool zPageIsResponder() {
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}
