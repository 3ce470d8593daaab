// One TCP connection from a gateway process to the session server of one
// LOCAP: connect, send one length-prefixed DTP message, read one, poll.
//
// Messages are framed as a 4-byte big-endian length and the packet. A read
// leaves the buffer holding the prefix and the packet, with its read
// position on the packet's first byte. Every failure is a negative Result
// (no exceptions). The descriptor joins the web page engine's poll set while
// the transport is connected.
//
// A connection that can no longer be used (end of stream, a reset or other
// read or write failure, a refused length, no reply in time) is closed by
// the transport itself: IsConnected tells its owner that it is dead.
//
// Connecting never blocks beyond the deadline (SetDeadline before Create):
// a host whose listen queue is full, or that never completes the handshake,
// costs the caller that long and no more.
#ifndef SOCKET_TRANSPORT_H
#define SOCKET_TRANSPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "ZwBuffer.h"

class CZwSocketTransport {
public:
    // Largest message accepted from the peer, length prefix included; a
    // longer one is refused with -1003 and the connection dropped.
    static constexpr int cm_nMaxMessage = 16 * 1024 * 1024;
    // Poll results that are not named Results.
    static constexpr int cm_nPollTimeout = -1011;
    static constexpr int cm_nPollInput = 1012;

    explicit CZwSocketTransport(const std::string& locap);
    // Releases only the name: Close a transport before deleting it.
    ~CZwSocketTransport();

    // Connects to host (dotted IPv4 or a name) and port, within the
    // deadline when one is set: 0, ZatTimeout when the connection was not
    // made in time, or another negative Result.
    int Create(const std::string& host, unsigned short port);
    // Opening several connections side by side: BeginCreate starts
    // connecting without waiting (0 connected, 1 in progress, or a negative
    // Result); once GetSocket() is writable, CompleteCreate finishes it (0
    // or a negative Result).  Close abandons a connect in progress.
    int BeginCreate(const std::string& host, unsigned short port);
    int CompleteCreate();
    // Up to eight connect attempts on an open socket, the last one waited
    // for until the deadline; 1 when connected (errno ETIMEDOUT: not in time).
    int Connect(int fd, unsigned address, int port);
    // Sends packet's unread bytes as one message; with read set, then reads
    // the reply into reply.
    int SendMessage(CBuffer& packet, CBuffer& reply, int read);
    int ReadMessage(CBuffer& buffer) { return Read(buffer); }
    int Read(CBuffer& buffer);
    // The framed write: prefix and data in one block.
    int WriteText(const char* data, int length);
    // Reads exactly length bytes: length or a negative Result.
    int ReadBlock(char* data, int length);
    // True when bytes that came after the last message read wait in the
    // transport (a read takes all the socket has): input no poll of the
    // socket reports.  Poll reports it.
    bool HasBufferedInput() const { return m_nInEnd > m_nInStart; }
    // A connect and the reads that follow must be done within ms
    // milliseconds from now; past that (a read may notice up to 10 ms
    // late) they fail with ZatTimeout and the connection is closed.  0: no
    // limit (the default).
    void SetDeadline(int ms);
    // Milliseconds left before the deadline: 0 once it has passed, -1
    // without one.
    int MsLeft() const;
    // 1012 input ready, -1011 time-out, -1001 not connected or hung up, 1 otherwise.
    int Poll(int timeout);
    int Close();
    // Writes the buffer's unread bytes without a prefix, consuming them.
    int WriteBlock(CBuffer& buffer);

    static int Write(int fd, const char* data, int length);
    static int Read(int fd, char* data, int length);
    static int CloseSocket(int fd);
    static bool IsClosed(int error);
    static bool IsError(int error);
    static int GetError();

    const std::string& GetLocap() const { return m_strLocap; }
    int GetSocket() const { return m_nSocket; }
    bool IsConnected() const { return m_bConnected; }

private:
    // Makes the socket's reads end by the deadline (left milliseconds from
    // now, -1 none), close enough.
    void BoundReads(int left);
    // Makes at least want bytes wait in the input, reading as much as the
    // socket has each time: 0 or a negative Result (the transport closed).
    int Fill(size_t want);
    // The first n bytes of the input have been taken.
    void Consume(size_t n);
    // Waits until fd can be written (its connect has ended) or the deadline
    // has passed.
    bool WaitWritable(int fd);
    // Starts a connect on a non-blocking socket: 1 connected, 2 in
    // progress, 0 failed (errno).
    int StartConnect(int fd, unsigned address, int port);
    // A connected socket becomes the transport's: blocking again, its
    // options set, in the poll set.  0 or a negative Result.
    int Adopt(int fd);
    // A new non-blocking socket for host, whose address (host byte order)
    // it gives: fd, or a negative Result.
    int NewSocket(const std::string& host, unsigned short port, uint32_t& address);

    std::string m_strLocap;
    int m_nSocket;
    bool m_bConnected;
    std::vector<char> m_in;    // input read from the socket, not yet taken:
    size_t m_nInStart = 0;     // the bytes [m_nInStart, m_nInEnd) of m_in
    size_t m_nInEnd = 0;
    int m_nReadTimeoutMs = 0;  // the socket's receive time-out; 0: none
    int64_t m_nDeadline = 0;   // monotonic milliseconds; 0: none
    int m_nDeadlineMs = 0;     // the limit it was set with, for the log
};

#endif
