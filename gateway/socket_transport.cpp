// TCP transport of DTP messages to one LOCAP's session server.
#include "SocketTransport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "DtpPacket.h"
#include "ZwResult.h"
#include "common/log.h"
#include "common/numstore.h"
#include "dtp_protocol_dump.h"
#include "zpage/zpage.h"

namespace {

const int kReceiveBuffer = 2560;
const size_t kKeptInput = 64 * 1024;   // input room kept between messages
const int kReadSlackMs = 10;            // a read may end this much after the deadline
const int kConnectAttempts = 8;

bool logging(int bit) { return (logCtrlFlgs & bit) != 0; }

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The consistency-check line; the caller carries on.
void check(bool ok, int line) {
    if (!ok) logPrintf("%s Line %d Something asserted\n", "SocketTransport", line);
}

// Host in network order from a dotted address or, failing that, a name.
bool resolve(const std::string& host, in_addr& out) {
    if (inet_aton(host.c_str(), &out)) return true;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    out = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return true;
}

// The communication dump of a message, secrets masked.
void dumpMessage(const char* title, const char* data, int length) {
    std::string shown = zwgw::DtpMessageForLog(data, length);
    logDumpHex(title, shown.data(), static_cast<int>(shown.size()));
}

}  // namespace

CZwSocketTransport::CZwSocketTransport(const std::string& locap)
    : m_strLocap(locap), m_nSocket(-1), m_bConnected(false) {}

CZwSocketTransport::~CZwSocketTransport() {}

int CZwSocketTransport::Write(int fd, const char* data, int length) {
    // No SIGPIPE for a peer that has gone: the error number tells.
    return static_cast<int>(send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int CZwSocketTransport::Read(int fd, char* data, int length) {
    return static_cast<int>(read(fd, data, static_cast<size_t>(length)));
}

int CZwSocketTransport::CloseSocket(int fd) { return close(fd); }

bool CZwSocketTransport::IsClosed(int error) {
    return error == EPIPE || error == ENOENT || error == ECONNRESET || error == ENOTCONN ||
           error == ECONNABORTED;
}

bool CZwSocketTransport::IsError(int error) { return error != EINTR && error != EAGAIN; }

int CZwSocketTransport::GetError() { return errno; }

int CZwSocketTransport::NewSocket(const std::string& host, unsigned short port, uint32_t& address) {
    check(m_nSocket == -1, __LINE__);
    check(!m_bConnected, __LINE__);
    if (logging(LOG_DEBUG))
        logPrintf("#Socket: *** Attempt to connect to %s:%d ***\n", host.c_str(), port);
    in_addr resolved;
    if (!resolve(host, resolved)) {
        if (logging(LOG_WARN)) logPrintf("#Socket: **** Bad Host name `%s'\n", host.c_str());
        return CommNoHost;
    }
    address = ntohl(resolved.s_addr);
    // Non-blocking until connected: the connect is waited for with poll,
    // within the deadline.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (logging(LOG_WARN)) logPrintf("#Socket: **** Unable to get socket! error=%d\n", errno);
        return NoResource;
    }
    return fd;
}

int CZwSocketTransport::Create(const std::string& host, unsigned short port) {
    uint32_t address = 0;
    int fd = NewSocket(host, port, address);
    if (fd < 0) return fd;
    if (!Connect(fd, address, port)) {
        int error = errno;
        CloseSocket(fd);
        if (error == ETIMEDOUT && m_nDeadline != 0) {
            logPrintf("#Socket: no connection within %d ms to locap %s\n", m_nDeadlineMs,
                      m_strLocap.c_str());
            return ZatTimeout;
        }
        if (logging(LOG_WARN)) logPrintf("#Socket: **** Unable to connect! error=%d\n", error);
        return CommDisconnected;
    }
    return Adopt(fd);
}

int CZwSocketTransport::BeginCreate(const std::string& host, unsigned short port) {
    uint32_t address = 0;
    int fd = NewSocket(host, port, address);
    if (fd < 0) return fd;
    int r = StartConnect(fd, address, port);
    if (r == 2) {
        m_nSocket = fd;   // not connected yet: CompleteCreate or Close
        return 1;
    }
    if (r == 1) return Adopt(fd);
    if (logging(LOG_WARN)) logPrintf("#Socket: **** Unable to connect! error=%d\n", errno);
    CloseSocket(fd);
    return CommDisconnected;
}

int CZwSocketTransport::CompleteCreate() {
    int fd = m_nSocket;
    m_nSocket = -1;
    if (fd < 0 || m_bConnected) return CommGeneric;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) {
        if (logging(LOG_WARN)) logPrintf("#Socket: **** Unable to connect! error=%d\n", error);
        CloseSocket(fd);
        return CommDisconnected;
    }
    return Adopt(fd);
}

int CZwSocketTransport::Adopt(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size < kReceiveBuffer) {
        size = kReceiveBuffer;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        if (logging(LOG_WARN)) logPrintf("#Socket: setsockopt keepalive error = %d\n", errno);
        CloseSocket(fd);
        return CommKeepAlive;
    }
    m_nSocket = fd;
    m_nReadTimeoutMs = 0;
    m_bConnected = true;
    zPageAddPoll(fd);
    return 0;
}

int CZwSocketTransport::StartConnect(int fd, unsigned address, int port) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(static_cast<uint16_t>(port));
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (logging(LOG_TRACE)) logPrintf("#Socket: connect - try sock[%d] port[%d]\n", fd, port);
        int ret = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        int error = ret == 0 ? 0 : errno;
        if (logging(LOG_TRACE))
            logPrintf("#Socket: connect - sock[%d] port[%d] ret[%d] error[%d]\n", fd, port, ret,
                      error);
        // A retried connect that completed in the meantime reports EISCONN.
        if (ret == 0 || error == EISCONN) {
            if (logging(LOG_TRACE)) logPrintf("#Socket: connect - connected OK....\n");
            return 1;
        }
        // The handshake goes on: its end is waited for with poll.
        if (error == EINPROGRESS || error == EALREADY) return 2;
        if (IsError(error)) {
            if (logging(LOG_WARN)) logPrintf("#Socket: connect - connect failed");
            errno = error;
            return 0;
        }
        if (logging(LOG_WARN))
            logPrintf("#Socket: connect - ignore return code and retry connect\n");
    }
    return 0;
}

int CZwSocketTransport::Connect(int fd, unsigned address, int port) {
    int r = StartConnect(fd, address, port);
    if (r != 2) return r;
    if (!WaitWritable(fd)) {
        errno = ETIMEDOUT;
        return 0;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) {
        if (logging(LOG_WARN)) logPrintf("#Socket: connect - connect failed");
        errno = error;
        return 0;
    }
    if (logging(LOG_TRACE)) logPrintf("#Socket: connect - connected OK....\n");
    return 1;
}

bool CZwSocketTransport::WaitWritable(int fd) {
    for (;;) {
        int left = MsLeft();
        if (left == 0) return false;
        pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, left);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;   // SO_ERROR tells
    }
}

int CZwSocketTransport::Read(CBuffer& buffer) {
    if (!m_bConnected) {
        if (logging(LOG_WARN)) logPrintf("#Socket: socket not open in read\n");
        return CommDisconnected;
    }
    // The room a very long message needed is not kept for the next one.
    if (buffer.GetActualLength() > static_cast<int>(kKeptInput)) {
        buffer.SetLength(0, 0);
        buffer.FreeExtra();
    }
    if (buffer.GetActualLength() < kReceiveBuffer) buffer.SetLength(kReceiveBuffer, 1);
    buffer.SetLength(4, 0);
    int got = Fill(4);
    if (got < 0) {
        if (logging(LOG_WARN))
            logPrintf("#Socket: Read Failed: rcvdSize[%d], error[%d]\n", got, errno);
        return got;
    }
    const char* in = m_in.data() + m_nInStart;
    memcpy(buffer.GetBuffer(), in, 4);
    uint32_t length = mlduint(in);
    // A length beyond any sane message means the stream is out of step:
    // nothing more on this connection can be trusted.  Room for a message
    // is taken as its bytes come, never on the word of its prefix alone.
    bool fits = length <= static_cast<uint32_t>(cm_nMaxMessage - 4);
    if (fits) {
        try {
            got = Fill(length + 4);
            if (got < 0) return got;
            buffer.SetLength(static_cast<int>(length) + 4, 1);
        } catch (const std::bad_alloc&) {
            fits = false;
        }
    }
    if (!fits) {
        logPrintf("#Socket: message length %u refused\n", length);
        buffer.SetLength(4, 1);
        buffer.SetOffset(4);
        Close();
        return CommReadLen;
    }
    memcpy(buffer.GetBuffer() + 4, m_in.data() + m_nInStart + 4, length);
    Consume(length + 4);
    buffer.SetOffset(4);
    if (length == 0) return 0;
    if (logging(LOG_SOCKDUMP))
        dumpMessage("Socket Read Msg", buffer.GetBuffer(), static_cast<int>(length));
    else if (logging(LOG_TRACE))
        logPrintf("#Socket: >>>>> Received %d bytes\n", static_cast<int>(length));
    return 0;
}

void CZwSocketTransport::SetDeadline(int ms) {
    m_nDeadlineMs = ms > 0 ? ms : 0;
    m_nDeadline = ms > 0 ? nowMs() + ms : 0;
}

int CZwSocketTransport::MsLeft() const {
    if (m_nDeadline == 0) return -1;
    int64_t left = m_nDeadline - nowMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void CZwSocketTransport::BoundReads(int left) {
    // The read itself waits (no poll before it): the socket's receive
    // time-out ends it near the deadline.  The time-out is set again only
    // when it would end the wait more than kReadSlackMs after the deadline,
    // or long before it, so that one exchange after another sets it once.
    int want = left < 0 ? 0 : left;
    bool set = want == 0 ? m_nReadTimeoutMs != 0
                         : m_nReadTimeoutMs == 0 || m_nReadTimeoutMs > want + kReadSlackMs ||
                               m_nReadTimeoutMs < want / 2;
    if (!set) return;
    timeval tv = {want / 1000, (want % 1000) * 1000};
    if (setsockopt(m_nSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) m_nReadTimeoutMs = want;
}

int CZwSocketTransport::ReadBlock(char* data, int length) {
    if (length <= 0) return 0;
    int r = Fill(static_cast<size_t>(length));
    if (r < 0) return r;
    memcpy(data, m_in.data() + m_nInStart, static_cast<size_t>(length));
    Consume(static_cast<size_t>(length));
    return length;
}

void CZwSocketTransport::Consume(size_t n) {
    m_nInStart += n;
    if (m_nInStart < m_nInEnd) return;
    m_nInStart = m_nInEnd = 0;
    // The room a very long message needed is not kept.
    if (m_in.size() > kKeptInput) std::vector<char>().swap(m_in);
}

int CZwSocketTransport::Fill(size_t want) {
    if (!m_bConnected) {
        if (logging(LOG_WARN)) logPrintf("#Socket: socket not connected \n");
        return CommDisconnected;
    }
    if (m_nInEnd - m_nInStart >= want) return 0;
    if (m_nInStart > 0) {
        memmove(m_in.data(), m_in.data() + m_nInStart, m_nInEnd - m_nInStart);
        m_nInEnd -= m_nInStart;
        m_nInStart = 0;
    }
    if (m_in.size() < static_cast<size_t>(kReceiveBuffer)) m_in.resize(kReceiveBuffer);
    while (m_nInEnd < want) {
        // The room doubles as the bytes fill it, up to the message's end:
        // what is held stays within twice what has come.
        if (m_nInEnd == m_in.size()) m_in.resize(std::min(want, 2 * m_in.size()));
        int left = MsLeft();
        if (left == 0) {
            // A late reply would answer the wrong request: the connection goes.
            logPrintf("#Socket: no reply within %d ms from locap %s\n", m_nDeadlineMs,
                      m_strLocap.c_str());
            Close();
            return ZatTimeout;
        }
        BoundReads(left);
        // As much as has come, up to the room there is: a message whole in
        // one read, and what follows it kept for the next.
        int n = Read(m_nSocket, m_in.data() + m_nInEnd, static_cast<int>(m_in.size() - m_nInEnd));
        if (n > 0) {
            m_nInEnd += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            if (logging(LOG_TRACE)) logPrintf("#Socket %d EOF detected\n", m_nSocket);
            Close();
            return CommClosed;
        }
        int error = errno;
        // A signal during the wait (a graceful stop) must not lose the reply.
        if (!IsError(error)) continue;
        Close();
        if (IsClosed(error)) {
            if (logging(LOG_TRACE)) logPrintf("#Socket Eof detected while reading\n");
            return CommClosed;
        }
        if (logging(LOG_DEBUG)) logPrintf("#Socket Other Error %d reading '%s'\n", error, strerror(error));
        return CommGeneric;
    }
    return 0;
}

// Writes all bytes; EINTR and EAGAIN repeat the write from the same byte.
static int writeAll(int fd, const char* data, int length, int* written) {
    int done = 0;
    while (done < length) {
        int n = CZwSocketTransport::Write(fd, data + done, length - done);
        if (n > 0) {
            done += n;
            continue;
        }
        int error = n < 0 ? errno : EPIPE;
        if (!CZwSocketTransport::IsError(error)) continue;
        if (written) *written = done;
        if (CZwSocketTransport::IsClosed(error)) return CommClosed;
        if (logging(LOG_WARN)) logPrintf("#Socket: write failed with error %d\n", error);
        return CommGeneric;
    }
    if (written) *written = done;
    return 0;
}

int CZwSocketTransport::WriteText(const char* data, int length) {
    // Prefix and packet go out as one block: two writes would meet Nagle
    // and delayed acknowledgement.
    std::vector<char> block(static_cast<size_t>(length) + 4);
    mstuint(static_cast<uint32_t>(length), block.data());
    if (length > 0) memcpy(block.data() + 4, data, static_cast<size_t>(length));
    int result = writeAll(m_nSocket, block.data(), static_cast<int>(block.size()), nullptr);
    // Whatever part of the message went out, the peer can no longer be in step.
    if (result != 0) Close();
    return result;
}

int CZwSocketTransport::WriteBlock(CBuffer& buffer) {
    int written = 0;
    int result = writeAll(m_nSocket, buffer.GetBuffer(), buffer.GetLength(), &written);
    buffer.SetOffset(written);
    if (result != 0) Close();
    return result;
}

int CZwSocketTransport::SendMessage(CBuffer& packet, CBuffer& reply, int read) {
    if (!m_bConnected) return CommDisconnected;
    if (logging(LOG_SOCKDUMP))
        dumpMessage("Socket Send Msg", packet.GetBuffer(), packet.GetLength());
    else if (logging(LOG_TRACE))
        logPrintf("#Socket: <<<<< Sending %d bytes then %s\n", packet.GetLength(),
                  read ? "read" : "return");
    int result = WriteText(packet.GetBuffer(), packet.GetLength());
    if (result != 0) {
        if (logging(LOG_TRACE)) logPrintf("#Socket: ----- error %d on send\n", result);
        return result;
    }
    if (!read) return 0;
    if (logging(LOG_TRACE)) logPrintf("#Socket: ----- Sent, Now read\n");
    return Read(reply);
}

int CZwSocketTransport::Poll(int timeout) {
    if (!m_bConnected) {
        if (logging(LOG_WARN)) logPrintf("#Socket: socket not open in read\n");
        return CommDisconnected;
    }
    // What came along with the last message is input already.
    if (HasBufferedInput()) return cm_nPollInput;
    pollfd p;
    p.fd = m_nSocket;
    p.events = POLLIN | POLLRDHUP;
    p.revents = 0;
    int n = poll(&p, 1, timeout);
    if (n == 0) return cm_nPollTimeout;
    if (n < 0) {
        int error = errno;
        logPrintf("#Error in Socket Poll: %d '%s'\n", error, strerror(error));
        return 1;
    }
    bool hungUp = (p.revents & (POLLHUP | POLLRDHUP)) != 0;
    if (p.revents & POLLIN) {
        // A peer that closed without sending anything more reads as end of
        // stream: report it as the hang-up it is.
        char c;
        if (!hungUp || recv(m_nSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return cm_nPollInput;
    } else if (!hungUp) {
        return 1;
    }
    if (logging(LOG_TRACE)) logPrintf("#Socket %d hang-up detected\n", m_nSocket);
    Close();
    return CommDisconnected;
}

int CZwSocketTransport::Close() {
    // Bytes of a connection that has ended are no message.
    m_nInStart = m_nInEnd = 0;
    if (!m_bConnected) {
        // A connect that was begun and never completed.
        if (m_nSocket >= 0) CloseSocket(m_nSocket);
        m_nSocket = -1;
        return 0;
    }
    if (logging(LOG_WARN)) logPrintf("#Socket: *** connection closed ***\n");
    if (m_nSocket >= 0) {
        zPageDelPoll(m_nSocket);
        CloseSocket(m_nSocket);
        m_nSocket = -1;
    }
    m_bConnected = false;
    return 0;
}
