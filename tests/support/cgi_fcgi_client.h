// One FastCGI request through the cgi-fcgi tool (Debian libfcgi-bin): the test
// programs that drive a real responder over its socket share this client.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Sends one request with these CGI variables and body to the responder at
// `socket` and returns everything cgi-fcgi printed (header lines and body).
// With killWhen the client is killed once that holds, as a browser that goes
// away; the exchange ends after maxWaitMs without output.  With onOutput the
// output goes there as it comes instead, and nothing is returned.
inline std::string CgiFcgiRequest(const std::string& socket,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& body,
                                  std::function<bool()> killWhen = nullptr,
                                  int maxWaitMs = 60000,
                                  const std::function<void(const char*, size_t)>& onOutput = nullptr) {
    std::vector<std::string> text;
    for (const auto& v : env) text.push_back(v.first + "=" + v.second);
    std::vector<char*> envp;
    for (std::string& s : text) envp.push_back(&s[0]);
    envp.push_back(nullptr);

    int in[2], out[2];
    if (pipe(in) != 0) return "<pipe>";
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return "<pipe>";
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execle("/usr/bin/cgi-fcgi", "cgi-fcgi", "-bind", "-connect", socket.c_str(),
               static_cast<char*>(nullptr), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // A client that already went away makes this write fail: that is the point
    // of killWhen, so a short write is not an error here.
    signal(SIGPIPE, SIG_IGN);
    if (!body.empty()) {
        ssize_t n = write(in[1], body.data(), body.size());
        (void)n;
    }
    close(in[1]);
    std::string result;
    char buf[65536];
    for (int waited = 0; waited <= maxWaitMs;) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 10) == 0) {
            waited += 10;
            if (killWhen && killWhen()) {
                kill(pid, SIGKILL);
                killWhen = nullptr;
            }
            continue;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        if (onOutput)
            onOutput(buf, static_cast<size_t>(n));
        else
            result.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return result;
}
