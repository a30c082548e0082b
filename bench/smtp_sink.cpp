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

#include "sinksupport.h"

#include <sys/epoll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

using namespace SinkSupport;

struct Connection
{
    int fd = -1;
    bool inData = false;
    bool closeAfterWrite = false;
    bool watchingOut = false; // EPOLLOUT asked for: replies wait for room
    std::string in;      // command bytes not yet parsed
    std::string dataTail; // last bytes of the message text, to find "\r\n.\r\n" across reads
    std::string out;      // replies not yet written
    HeldWrites held; // replies held back to model the round trip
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
    c.held.emplace_back(Clock::now() + roundTrip, std::move(c.out));
    c.out.clear();
}

// False when the connection is done.
bool flush(Connection &c)
{
    if (!sendWhatFits(c.fd, c.out))
        return false;
    return !c.out.empty() || !c.closeAfterWrite || !c.held.empty(); // a held 221 still has to go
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

    int listener = -1;
    int epoll = -1;
    if (!startSink(portFile, 4096, "smtp_sink", &listener, &epoll))
        return 1;

    std::unordered_map<int, std::unique_ptr<Connection>> open;
    auto watch = [&](Connection &c) { watchFor(epoll, c.fd, &c.watchingOut, !c.out.empty(), true); };

    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(maxSeconds * 1000));
    epoll_event events[256];
    char buffer[65536];
    while (!stopRequested && Clock::now() < deadline) {
        const int ready = waitForEvents(epoll, events, open);
        if (roundTrip.count() > 0)
            sendDueWrites(epoll, open, Clock::now(), false, flush, watch);
        auto greet = [&](Connection &c) {
            ++connections;
            if (!silent) {
                c.out = "220 sink ESMTP\r\n";
                holdReplies(c);
            }
            sendOrClose(epoll, open, c, true, flush, watch);
        };
        auto serve = [&](Connection &c, unsigned happened) {
            bool alive = true;
            if (happened & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                const ssize_t n = receive(c.fd, buffer, sizeof buffer);
                if (n < 0) {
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
            sendOrClose(epoll, open, c, alive, flush, watch);
        };
        dispatch(events, ready, listener, epoll, open, greet, serve);
    }
    closeAll(open, listener);
    std::printf("messages=%lld connections=%lld\n", messages, connections);
    return 0;
}
