// A fast SMTP sink on loopback for the benchmarks: one epoll loop, any number
// of connections, one reply per command, messages counted and thrown away.
// With --silent it accepts connections and never says a word. With
// --round-trip-ms MS it models a distant server: every reply leaves MS after
// what it answers arrived, and the replies to commands that arrived together
// (pipelined) leave together. --pipelining offers PIPELINING in its EHLO reply.
//
//   smtp_sink --port-file FILE [--silent] [--max-seconds S] [--round-trip-ms MS] [--pipelining]
//
// Writes the port it listens on to FILE, runs until SIGTERM or SIGINT or S
// seconds (default 600), then prints "messages=M connections=C".

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

struct Connection
{
    int fd = -1;
    bool inData = false;
    bool closeAfterWrite = false;
    bool watchingOut = false; // EPOLLOUT asked for: replies wait for room
    std::string in;      // command bytes not yet parsed
    std::string dataTail; // last bytes of the message text, to find "\r\n.\r\n" across reads
    std::string out;      // replies not yet written
    // Replies held back to model the round trip, with the moment each may leave.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> held;
};

long long messages = 0;
long long connections = 0;
bool silent = false;
bool pipelining = false;
std::chrono::microseconds roundTrip{0};

bool startsWithVerb(const std::string &line, const char *verb)
{
    for (size_t i = 0; verb[i]; ++i) {
        if (i >= line.size() || (line[i] & ~0x20) != verb[i])
            return false;
    }
    return true;
}

void handleCommands(Connection &c);

// Message text: look for the end marker; the text itself is dropped.
void handleData(Connection &c, const char *bytes, size_t size)
{
    std::string window = c.dataTail;
    window.append(bytes, size);
    const size_t end = window.find("\r\n.\r\n");
    if (end == std::string::npos) {
        c.dataTail = window.size() > 4 ? window.substr(window.size() - 4) : window;
        return;
    }
    ++messages;
    c.out += "250 2.0.0 Ok: queued\r\n";
    c.inData = false;
    c.dataTail.clear();
    c.in.assign(window, end + 5, std::string::npos);
    handleCommands(c);
}

void handleCommands(Connection &c)
{
    size_t start = 0;
    while (!c.inData && !c.closeAfterWrite) {
        const size_t eol = c.in.find('\n', start);
        if (eol == std::string::npos)
            break;
        const std::string line = c.in.substr(start, eol - start);
        start = eol + 1;
        if (startsWithVerb(line, "EHLO") && pipelining) {
            c.out += "250-sink\r\n250 PIPELINING\r\n";
        } else if (startsWithVerb(line, "HELO") || startsWithVerb(line, "EHLO")) {
            c.out += "250 sink\r\n";
        } else if (startsWithVerb(line, "MAIL") || startsWithVerb(line, "RCPT")
                   || startsWithVerb(line, "RSET") || startsWithVerb(line, "NOOP")) {
            c.out += "250 2.0.0 Ok\r\n";
        } else if (startsWithVerb(line, "DATA")) {
            c.out += "354 End data with <CR><LF>.<CR><LF>\r\n";
            c.inData = true;
            // The text starts at a line start: a lone "." ends an empty message.
            c.dataTail = "\r\n";
            const std::string rest = c.in.substr(start);
            c.in.clear();
            handleData(c, rest.data(), rest.size());
            return;
        } else if (startsWithVerb(line, "QUIT")) {
            c.out += "221 2.0.0 Bye\r\n";
            c.closeAfterWrite = true;
        } else {
            c.out += "502 5.5.2 Error: command not recognized\r\n";
        }
    }
    c.in.erase(0, start);
}

// What was just answered waits its round trip.
void holdReplies(Connection &c)
{
    if (roundTrip.count() == 0 || c.out.empty())
        return;
    c.held.emplace_back(std::chrono::steady_clock::now() + roundTrip, std::move(c.out));
    c.out.clear();
}

// Moves the replies whose moment has come to the output; says whether any did.
bool releaseReplies(Connection &c, std::chrono::steady_clock::time_point now)
{
    bool released = false;
    while (!c.held.empty() && c.held.front().first <= now) {
        c.out += c.held.front().second;
        c.held.pop_front();
        released = true;
    }
    return released;
}

// False when the connection is done.
bool flush(Connection &c)
{
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            if (errno == EINTR)
                continue;
            return false;
        }
        c.out.erase(0, size_t(n));
    }
    return !c.closeAfterWrite || !c.held.empty(); // a held 221 still has to go
}

} // namespace

int main(int argc, char **argv)
{
    const char *portFile = nullptr;
    double maxSeconds = 600;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--silent"))
            silent = true;
        else if (!std::strcmp(argv[i], "--port-file") && i + 1 < argc)
            portFile = argv[++i];
        else if (!std::strcmp(argv[i], "--max-seconds") && i + 1 < argc)
            maxSeconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--round-trip-ms") && i + 1 < argc)
            roundTrip = std::chrono::microseconds(static_cast<long long>(std::atof(argv[++i]) * 1000));
        else if (!std::strcmp(argv[i], "--pipelining"))
            pipelining = true;
        else {
            std::fprintf(stderr, "usage: %s --port-file FILE [--silent] [--max-seconds S] "
                                 "[--round-trip-ms MS] [--pipelining]\n", argv[0]);
            return 2;
        }
    }
    if (!portFile) {
        std::fprintf(stderr, "smtp_sink: --port-file is required\n");
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = onSignal; // no SA_RESTART: epoll_wait returns at once
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 4096) != 0) {
        std::perror("smtp_sink: listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);

    // Written whole, then renamed: whoever waits for the file never reads half of it.
    const std::string temporary = std::string(portFile) + ".tmp";
    if (FILE *file = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(file, "%d\n", ntohs(address.sin_port));
        std::fclose(file);
        std::rename(temporary.c_str(), portFile);
    } else {
        std::perror("smtp_sink: port file");
        return 1;
    }

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

    std::unordered_map<int, std::unique_ptr<Connection>> open;
    auto closeConnection = [&](int fd) {
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open.erase(fd);
    };
    // Only a change of interest costs a system call.
    auto watch = [&](Connection &c) {
        const bool wantOut = !c.out.empty();
        if (wantOut == c.watchingOut)
            return;
        c.watchingOut = wantOut;
        epoll_event e {};
        e.events = EPOLLIN | (c.out.empty() ? 0u : unsigned(EPOLLOUT));
        e.data.fd = c.fd;
        epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
    };

    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(static_cast<long long>(maxSeconds * 1000));
    epoll_event events[256];
    char buffer[65536];
    while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
        // Wakes for the next held reply, to the microsecond.
        auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (const auto &entry : open)
            if (!entry.second->held.empty() && entry.second->held.front().first < wake)
                wake = entry.second->held.front().first;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            wake - std::chrono::steady_clock::now());
        timespec timeout{};
        if (wait.count() > 0) {
            timeout.tv_sec = time_t(wait.count() / 1000000000);
            timeout.tv_nsec = long(wait.count() % 1000000000);
        }
        const int ready = epoll_pwait2(epoll, events, 256, &timeout, nullptr);
        if (roundTrip.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            std::vector<int> done;
            for (auto &entry : open) {
                Connection &c = *entry.second;
                if (releaseReplies(c, now)) {
                    if (!flush(c))
                        done.push_back(entry.first);
                    else
                        watch(c);
                }
            }
            for (int fd : done)
                closeConnection(fd);
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0)
                        break;
                    ++connections;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto c = std::make_unique<Connection>();
                    c->fd = client;
                    if (!silent) {
                        c->out = "220 sink ESMTP\r\n";
                        holdReplies(*c);
                    }
                    epoll_event e {};
                    e.events = EPOLLIN;
                    e.data.fd = client;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &e);
                    Connection &ref = *c;
                    open.emplace(client, std::move(c));
                    if (!flush(ref))
                        closeConnection(client);
                    else
                        watch(ref);
                }
                continue;
            }
            auto found = open.find(fd);
            if (found == open.end())
                continue;
            Connection &c = *found->second;
            bool alive = true;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    alive = false;
                } else if (n > 0 && !silent) {
                    if (c.inData) {
                        handleData(c, buffer, size_t(n));
                    } else {
                        c.in.append(buffer, size_t(n));
                        handleCommands(c);
                    }
                    holdReplies(c);
                }
            }
            if (alive)
                alive = flush(c);
            if (!alive)
                closeConnection(fd);
            else
                watch(c);
        }
    }
    for (auto &entry : open)
        ::close(entry.first);
    ::close(listener);
    std::printf("messages=%lld connections=%lld\n", messages, connections);
    return 0;
}
