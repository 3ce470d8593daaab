// Test helper for the DTP protocol engine: a fresh working directory (the
// session table's key comes from it) with "logs", a scenario directory and a
// cache store; simulated session servers started on demand; and the
// protocol object under test.  Everything is removed afterwards, also when
// a test fails.  Include from *_serial_test.cpp programs only.
#ifndef TESTS_GATEWAY_PROTOCOL_TEST_ENV_H
#define TESTS_GATEWAY_PROTOCOL_TEST_ENV_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZbParserIntegrator.h"
#include "ZwApp.h"
#include "ZwConfigParser.h"
#include "ZwDtpProtocol.h"
#include "tests/support/child_process.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/wait.h"
#include "transport_sim.h"
#include "zpage/zpage.h"

namespace protocol_test {

// What the session table holds for a local id.
struct Entry {
    bool found = false;
    bool open = false;
    uint32_t dtpId = 0;
    std::string locap;
    uint32_t lastAccessed = 0;
};

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zat_proto_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_root = tmpl;
        ASSERT_EQ(0, mkdir((m_root + "/work").c_str(), 0700));
        ASSERT_EQ(0, mkdir((m_root + "/logs").c_str(), 0700));
        ASSERT_EQ(0, mkdir((m_root + "/scn").c_str(), 0700));
        ASSERT_EQ(0, mkdir((m_root + "/cache").c_str(), 0700));
        ASSERT_NE(nullptr, getcwd(m_oldCwd, sizeof m_oldCwd));
        ASSERT_EQ(0, chdir((m_root + "/work").c_str()));
        fcgicap::reset();   // the engine's FastCGI calls go to the stand-in
        m_key = ftok(".", 'j');
        RemoveSegment();
        m_proto.reset(NewProtocol());
    }

    void TearDown() override {
        if (m_root.empty()) return;   // skipped before set-up
        for (pid_t pid : m_children) {
            if (pid <= 1) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        m_proto.reset();
        m_sims.clear();
        RemoveSegment();
        unlink(CZwSessionTable::LockFilePath(m_key).c_str());
        if (chdir(m_oldCwd) != 0) perror("chdir");
        std::string cmd = "rm -rf '" + m_root + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }

    void RemoveSegment() {
        int id = shmget(m_key, 0, 0);
        if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }

    // A protocol object of this process on the directory's table.
    CZwDtpProtocol* NewProtocol() {
        auto* p = new CZwDtpProtocol;
        p->SetLocap("ZATWEB");
        int r = p->Init(m_root + "/cache", 1, 100, 64, 0);
        EXPECT_EQ(0, r);
        return p;
    }

    // A simulated server for LOCAP name with the test's scenario directory.
    transport_sim::Sim& StartSim(const std::string& name = "SIM1",
                                 std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"--locap", name, "--scenarios", m_root + "/scn"});
        m_sims.emplace_back(new transport_sim::Sim(options));
        EXPECT_NE(0, m_sims.back()->Port());
        return *m_sims.back();
    }

    void Scenario(const std::string& transaction, const std::string& text) {
        std::ofstream(m_root + "/scn/" + transaction + ".scn") << text;
    }

    // Opens a new session on sim's LOCAP; the local id (0 on failure, with the result).
    unsigned Open(transport_sim::Sim& sim, const std::string& locap = "SIM1", int* result = nullptr,
                  CZwDtpProtocol* proto = nullptr) {
        unsigned id = 0;
        int r = (proto ? proto : m_proto.get())
                    ->OpenSession(locap, "127.0.0.1", sim.Port(), id, false, 0);
        if (result) *result = r;
        else EXPECT_EQ(0, r);
        return r == 0 ? id : 0;
    }

    // Enters a LOCAP of the configuration: 127.0.0.1 and port.
    void Configure(const std::string& name, unsigned short port) {
        CZwLocapInfo info;
        info.m_strAddress = "127.0.0.1";
        info.m_nPort = port;
        m_locaps.Add(name, info);
    }
    void Configure(const std::string& name, const transport_sim::Sim& sim) {
        Configure(name, sim.Port());
    }

    // A session the host has accepted, entered in the table by hand (for a
    // host that no longer answers); its local id.
    unsigned AcceptedSession(const std::string& locap, uint32_t dtpId) {
        CZwSessionTable::Record* record = nullptr;
        EXPECT_EQ(0, m_proto->GetSessionTable().Get(0u, &record, true, true));
        if (!record) return 0;
        unsigned id = record->GetLocalSessionId();
        record->SetLocap(CZwName(locap, 8));
        record->SetDtpSessionId(dtpId);
        record->SetOpenState(true);
        delete record;
        return id;
    }

    Entry Get(unsigned id) {
        Entry e;
        CZwSessionTable::Record* record = nullptr;
        // Also an entry that another process holds (4002).
        int r = m_proto->GetSessionTable().Get(id, &record, false, false);
        if ((r == 0 || r == SessTblRecordLocked) && record) {
            e.found = true;
            e.open = record->IsOpen();
            e.dtpId = record->GetDtpSessionId();
            CZwName name(8);
            record->GetLocap(name);
            e.locap = name.Stripped();
            e.lastAccessed = record->GetLastAccessed();
        }
        delete record;
        return e;
    }

    // The pid-pool number of the entry of a local id (0: none).
    uint32_t PoolNumber(unsigned id) {
        CZwSessionTable::Record* record = nullptr;
        EXPECT_EQ(0, m_proto->GetSessionTable().Get(id, &record, false, false));
        uint32_t n = record ? record->GetSessionPidPool() : 0;
        delete record;
        return n;
    }

    // Whether another process gets the entry of a local id at once.
    bool OthersGetIt(unsigned id) {
        pid_t other = Spawn([&]() -> int {
            CZwSessionTable::Record* record = nullptr;
            Result r = m_proto->GetSessionTable().Get(id, &record, false, false);
            bool got = r == 0 && record && record->IsLockSuccessful();
            delete record;
            return got ? 0 : 1;
        });
        return Wait(other) == 0;
    }

    // The screen data after the 20-byte header of the latest screen of a session.
    std::string LatestData(unsigned id) {
        CBuffer screen(20);
        EXPECT_EQ(0, m_proto->LoadLastMcsData(id, screen, 40));
        std::string s(screen.GetBuffer() + 20, static_cast<size_t>(screen.GetLength() - 20));
        return s.substr(0, s.find('\0'));
    }

    // Runs body in a child process; its result is the exit code.
    pid_t Spawn(const std::function<int()>& body) {
        pid_t pid = SpawnChild(body);
        m_children.push_back(pid);
        return pid;
    }

    // A child process that holds the entry of local id (0 when it could not
    // take it) until it is killed.
    pid_t HoldEntry(unsigned id) {
        int ready[2];
        if (pipe(ready) != 0) return 0;
        pid_t pid = Spawn([&]() -> int {
            CZwSessionTable::Record* record = nullptr;
            if (m_proto->GetSessionTable().Get(id, &record, true, false) != 0) return 1;
            if (write(ready[1], "h", 1) != 1) return 2;
            pause();
            return 0;
        });
        char c = 0;
        bool held = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        close(ready[1]);
        return held ? pid : 0;
    }

    // A worker's request loop on this directory's table, configured with
    // conf (the elements inside ZwConf).  A cleaner of the table runs in a
    // child, so the worker starts none.
    void StartWorker(CZwApp& app, const std::string& conf) {
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        Spawn([&]() -> int {
            CZwSessionTable::Cleaner cleaner(&m_proto->GetSessionTable());
            if (!cleaner.IsCleaner() || write(ready[1], "c", 1) != 1) return 1;
            pause();
            return 0;
        });
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        close(ready[1]);

        std::ofstream(m_root + "/z.conf") << "<ZwConf>" << conf << "</ZwConf>";
        zwgw::sSessId = "SID";
        zwgw::sConfFile[0] = 0;
        app.Reset();
        ASSERT_EQ(0, CZbParserIntegrator(&app).OpenConfigFile(m_root + "/z.conf"));
        ASSERT_EQ(0, app.GetConversation().InitDtp(m_root + "/cache", "", "", 1, 100, 64, 0));
        app.GetConversation().SetLocapTable(&app.GetLocapTable());
    }

    // The exit code of a child of Spawn (-1 when a signal ended it, -2 while
    // it still runs after the bound for an event).
    int Wait(pid_t pid) {
        int status = 0;
        if (!testwait::Reaped(pid, &status)) return -2;
        for (auto& c : m_children)
            if (c == pid) c = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_root;
    char m_oldCwd[4096];
    key_t m_key = -1;
    std::unique_ptr<CZwDtpProtocol> m_proto;
    std::vector<std::unique_ptr<transport_sim::Sim>> m_sims;
    std::vector<pid_t> m_children;
    CZwLocapTable m_locaps;
};

// Bytes as hex digits for a scenario's x"..." text.
inline std::string Hex(const std::string& bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// A local session id as log lines show it ("R%X").
inline std::string R(unsigned id) {
    char buf[16];
    snprintf(buf, sizeof buf, "R%X", id);
    return buf;
}

// One GET of path with query as the request loop serves it, from its
// accept to its end; the answer is in fcgicap::output().
inline bool Serve(CZwApp& app, const std::string& path, const std::string& query) {
    std::string uri = query.empty() ? path : path + "?" + query;
    setenv("REQUEST_URI", uri.c_str(), 1);
    setenv("QUERY_STRING", query.c_str(), 1);
    setenv("REQUEST_METHOD", "GET", 1);
    fcgicap::reset();
    bool served = zPageAccept() && app.ServeRequest();
    for (const char* name : {"REQUEST_URI", "QUERY_STRING", "REQUEST_METHOD"}) unsetenv(name);
    return served;
}

inline std::string Be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

}  // namespace protocol_test

#endif
