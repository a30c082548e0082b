// The reference for what this protocol allows: a blocking client on plain
// sockets, one connection per address, the dialogue Quillora has (greeting,
// HELO, MAIL FROM, RCPT TO, DATA, message text, close without QUIT), every
// command and the whole message text in one write, TCP_NODELAY on.
//
//   minimal_client --port P --count N --message FILE [--poll]
//
// --poll: the same client as an event loop is at its leanest: a non-blocking
// socket, and a poll() for the connection and before every read.
//
// FILE is the message text without its final "."; "{rcpt}" in it stands for
// the address. Prints messages=, failures=, wall=, cpu= (seconds).

#include "benchclock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool g_poll = false;

// With --poll: waits until the socket is ready as an event loop would.
bool waitFor(int fd, short events)
{
    if (!g_poll)
        return true;
    pollfd ready {fd, events, 0};
    while (::poll(&ready, 1, 60 * 1000) < 0)
        if (errno != EINTR)
            return false;
    return ready.revents == events;
}

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT))
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads one reply, multi-line ones whole; returns its code, or 0.
int readReply(int fd, std::string &buffer)
{
    for (;;) {
        size_t start = 0;
        for (;;) {
            const size_t eol = buffer.find("\r\n", start);
            if (eol == std::string::npos)
                break;
            const bool last = eol - start < 4 || buffer[start + 3] != '-';
            if (last) {
                const int code = std::atoi(buffer.substr(start, 3).c_str());
                buffer.erase(0, eol + 2);
                return code;
            }
            start = eol + 2;
        }
        char chunk[4096];
        if (!waitFor(fd, POLLIN))
            return 0;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        buffer.append(chunk, size_t(n));
    }
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool deliver(const sockaddr_in &server, const std::string &recipient, const std::string &sender,
             const std::string &message)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (g_poll ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0
        || (g_poll && errno == EINPROGRESS && waitFor(fd, POLLOUT));
    std::string buffer;
    ok = ok && readReply(fd, buffer) == 220;
    ok = ok && writeAll(fd, "HELO bench.localdomain\r\n") && readReply(fd, buffer) == 250;
    ok = ok && writeAll(fd, "MAIL FROM: <" + sender + ">\r\n") && readReply(fd, buffer) == 250;
    ok = ok && writeAll(fd, "RCPT TO: <" + recipient + ">\r\n") && readReply(fd, buffer) == 250;
    ok = ok && writeAll(fd, "DATA\r\n") && readReply(fd, buffer) == 354;
    ok = ok && writeAll(fd, replaceAll(message, "{rcpt}", recipient) + ".\r\n")
        && readReply(fd, buffer) == 250;
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0;
    long count = 0;
    const char *messageFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (!std::strcmp(argv[i], "--poll"))
            g_poll = true;
        else if (valued && !std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[++i]);
        else if (valued && !std::strcmp(argv[i], "--count"))
            count = std::atol(argv[++i]);
        else if (valued && !std::strcmp(argv[i], "--message"))
            messageFile = argv[++i];
    }
    if (port <= 0 || count <= 0 || !messageFile) {
        std::fprintf(stderr, "usage: %s --port P --count N --message FILE [--poll]\n", argv[0]);
        return 2;
    }
    std::ifstream in(messageFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string message = text.str();

    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(uint16_t(port));

    std::vector<double> times;
    times.reserve(size_t(count));
    const BenchClock::Sample start = BenchClock::now();
    long failures = 0;
    for (long i = 0; i < count; ++i) {
        const double before = BenchClock::wallNow();
        if (!deliver(server, "user" + std::to_string(i) + "@example.com", "sender@example.com",
                     message))
            ++failures;
        times.push_back(BenchClock::wallNow() - before);
    }
    const BenchClock::Sample end = BenchClock::now();
    // Median time per message in each tenth of the run, in ms.
    std::string deciles;
    for (size_t d = 0; d < 10 && times.size() >= 10; ++d) {
        std::vector<double> part(times.begin() + long(times.size() * d / 10),
                                 times.begin() + long(times.size() * (d + 1) / 10));
        std::nth_element(part.begin(), part.begin() + long(part.size() / 2), part.end());
        char figure[32];
        std::snprintf(figure, sizeof figure, "%s%.3f", d ? "," : "", part[part.size() / 2] * 1e3);
        deciles += figure;
    }
    std::printf("messages=%ld failures=%ld wall=%.6f cpu=%.6f deciles=%s\n", count - failures,
                failures, end.wall - start.wall, end.cpu - start.cpu,
                deciles.empty() ? "-" : deciles.c_str());
    return failures ? 1 : 0;
}
