// Test helper: a zatsim process of its own for one test, and small calls
// to send built packets over a transport. Include from test programs only.
#ifndef TESTS_GATEWAY_TRANSPORT_SIM_H
#define TESTS_GATEWAY_TRANSPORT_SIM_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DtpPacket.h"
#include "SocketTransport.h"
#include "tests/support/wait.h"

namespace transport_sim {

// One zatsim process (LOCAP SIM1, scenarios and formats from the fixtures)
// with its own directory; stopped by its pid and cleaned up when the object
// goes, whatever the test did. Extra command-line options are appended.
class Sim {
public:
    explicit Sim(std::vector<std::string> options) {
        char dirTemplate[] = "/tmp/zatsim_test_XXXXXX";
        dir_ = mkdtemp(dirTemplate);
        std::string portFile = dir_ + "/port";
        std::vector<std::string> args = {ZAT_BINARY_DIR "/tests/sim/zatsim",
                                         "--locap", "SIM1",
                                         "--scenarios", ZAT_FIXTURES "/sim",
                                         "--formats", ZAT_FIXTURES "/t3z",
                                         "--log", dir_ + "/sim.log",
                                         "--port-file", portFile,
                                         "--time-limit", "300"};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The port once it is listening (0 when it ended before).
        testwait::Until([&] {
            std::ifstream f(portFile);
            if (f >> port_) return true;
            if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
            pid_ = -1;
            return true;
        });
    }
    ~Sim() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            testwait::ReapOrKill(pid_, nullptr, std::chrono::seconds(10));
        }
        unlink((dir_ + "/sim.log").c_str());
        unlink((dir_ + "/port").c_str());
        rmdir(dir_.c_str());
    }
    unsigned short Port() const { return static_cast<unsigned short>(port_); }
    // The record, once it holds `want` (or the bound for an event has passed).
    std::string Log(const std::string& want = "") const {
        testwait::FileHolds(dir_ + "/sim.log", want);
        return testwait::FileText(dir_ + "/sim.log");
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A loopback listener whose queue is full: the kernel drops every further
// SYN, so a connect to it never completes (a session server that has
// stopped accepting).  Full() is false when the queue could not be filled.
class FullListener {
public:
    FullListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 0) != 0)
            return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Connections that are never accepted fill the queue, each waited for
        // until the listener holds it; the queue is full once it holds more
        // than its backlog, as the listener tells.
        for (int i = 0; i < 16 && !full_; ++i) {
            const unsigned before = Queued();
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(c);
            connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            if (!testwait::Until([&] { return Queued() > before; }))
                return;
            full_ = Queued() > Backlog();
        }
    }
    ~FullListener() {
        for (int c : fillers_) close(c);
        if (fd_ >= 0) close(fd_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    bool Full() const { return full_; }
    unsigned short Port() const { return port_; }

private:
    // The listener's accept queue, as a listening socket's TCP_INFO has it:
    // the connections in it, and its backlog.
    tcp_info Info() const {
        tcp_info info = {};
        socklen_t size = sizeof info;
        getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size);
        return info;
    }
    unsigned Queued() const { return Info().tcpi_unacked; }
    unsigned Backlog() const { return Info().tcpi_sacked; }

    int fd_ = -1;
    unsigned short port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

// Sends a built packet and gives its interface back.
inline int Send(CZwSocketTransport& t, TBasePktInterface* iface, CBuffer& reply, int read) {
    int result = t.SendMessage(*iface->GetBuffer(), reply, read);
    iface->ReleasePacketInterface();
    return result;
}

// Connects and takes the server's HELLO.
inline void Connect(CZwSocketTransport& t, const Sim& sim, CBuffer& hello) {
    ASSERT_NE(0, sim.Port());
    ASSERT_EQ(0, t.Create("127.0.0.1", sim.Port()));
    ASSERT_EQ(0, t.ReadMessage(hello));
}

}  // namespace transport_sim

#endif
