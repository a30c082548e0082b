#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What both benchmark sinks do alike: one listener on loopback whose port
// goes to a file, an epoll loop that stops on SIGTERM or SIGINT, and writes
// held back until their moment comes.
namespace SinkSupport {

using Clock = std::chrono::steady_clock;

// Wire bytes waiting for their round trip, each with the moment it may leave.
using HeldWrites = std::deque<std::pair<Clock::time_point, std::string>>;

inline volatile sig_atomic_t stopRequested = 0;

inline void requestStop(int)
{
    stopRequested = 1;
}

inline void stopOnTermOrInt()
{
    struct sigaction action {};
    action.sa_handler = requestStop; // no SA_RESTART: epoll_pwait2 returns at once
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// A non-blocking listener on 127.0.0.1, on a port the kernel picks; -1 after
// saying why (the message starts with name).
inline int listenOnLoopback(int backlog, const char *name, int *port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, backlog) != 0) {
        std::perror((std::string(name) + ": listen").c_str());
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// Written whole, then renamed: whoever waits for the file never reads half of it.
inline bool writePortFile(const char *path, int port, const char *name)
{
    const std::string temporary = std::string(path) + ".tmp";
    FILE *file = std::fopen(temporary.c_str(), "w");
    if (!file) {
        std::perror((std::string(name) + ": port file").c_str());
        return false;
    }
    std::fprintf(file, "%d\n", port);
    std::fclose(file);
    std::rename(temporary.c_str(), path);
    return true;
}

// An epoll set that already watches the listener for clients.
inline int epollWatchingListener(int listener)
{
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    return epoll;
}

// All a sink does before its loop: stop on a signal, listen, write the port
// file, watch the listener. False after saying why (the message starts with name).
inline bool startSink(const char *portFile, int backlog, const char *name, int *listener, int *epoll)
{
    stopOnTermOrInt();
    int port = 0;
    *listener = listenOnLoopback(backlog, name, &port);
    if (*listener < 0 || !writePortFile(portFile, port, name))
        return false;
    *epoll = epollWatchingListener(*listener);
    return true;
}

// The next waiting client, without Nagle's delay and watched for reading;
// -1 when none waits.
inline int acceptClient(int listener, int epoll)
{
    const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0)
        return -1;
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = client;
    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event);
    return client;
}

// Hands on what one wait brought: each client waiting at the listener, as a
// new connection kept in open under its socket, to onClient(c); any other
// event to onEvent(c, events), unless its connection was closed earlier in
// this round.
template <typename Open, typename OnClient, typename OnEvent>
void dispatch(const epoll_event *events, int ready, int listener, int epoll, Open &open,
              OnClient onClient, OnEvent onEvent)
{
    using Connection = typename Open::mapped_type::element_type;
    for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener) {
            for (int client; (client = acceptClient(listener, epoll)) >= 0;) {
                Connection &c = *open.emplace(client, std::make_unique<Connection>()).first->second;
                c.fd = client;
                onClient(c);
            }
        } else if (const auto found = open.find(fd); found != open.end()) {
            onEvent(*found->second, events[i].events);
        }
    }
}

// Reads what has arrived: the byte count, 0 when nothing has yet, -1 when
// the client closed or the connection failed.
inline ssize_t receive(int fd, char *buffer, size_t size)
{
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return -1;
    return n < 0 ? 0 : n;
}

// Asks epoll for reading (unless the client is done) and for room to write
// when there is something to write. Only a change of interest costs a system
// call; a connection not read any more is set each time.
inline void watchFor(int epoll, int fd, bool *watchingOut, bool wantOut, bool reading)
{
    if (wantOut == *watchingOut && reading)
        return;
    *watchingOut = wantOut;
    epoll_event event {};
    event.events = (reading ? unsigned(EPOLLIN) : 0u) | (wantOut ? unsigned(EPOLLOUT) : 0u);
    event.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
}

// When the loop must wake: at the latest in 100 ms, sooner for the first held
// write that falls due. Open maps a socket to a pointer to its connection.
template <typename Open>
Clock::time_point nextWake(const Open &open)
{
    auto wake = Clock::now() + std::chrono::milliseconds(100);
    for (const auto &entry : open)
        if (!entry.second->held.empty() && entry.second->held.front().first < wake)
            wake = entry.second->held.front().first;
    return wake;
}

// To the nanosecond, for epoll_pwait2; zero when the moment has passed.
inline timespec timeoutUntil(Clock::time_point wake)
{
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
    timespec timeout {};
    if (wait.count() > 0) {
        timeout.tv_sec = time_t(wait.count() / 1000000000);
        timeout.tv_nsec = long(wait.count() % 1000000000);
    }
    return timeout;
}

// Waits for events until the next held write falls due; how many came.
template <typename Open, int size>
int waitForEvents(int epoll, epoll_event (&events)[size], const Open &open)
{
    const timespec timeout = timeoutUntil(nextWake(open));
    return epoll_pwait2(epoll, events, size, &timeout, nullptr);
}

// Moves the held writes whose moment has come to out; says whether any did.
inline bool releaseDue(HeldWrites &held, std::string &out, Clock::time_point now)
{
    bool released = false;
    while (!held.empty() && held.front().first <= now) {
        out += held.front().second;
        held.pop_front();
        released = true;
    }
    return released;
}

// Sends what the socket takes now; false when the connection has failed.
inline bool sendWhatFits(int fd, std::string &out)
{
    while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            if (errno == EINTR)
                continue;
            return false;
        }
        out.erase(0, size_t(n));
    }
    return true;
}

template <typename Open>
void closeConnection(int epoll, Open &open, int fd)
{
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    open.erase(fd);
}

// After a connection's turn: sends what it has and watches it on, or closes
// it when it is done. flush(c) says whether the connection goes on.
template <typename Open, typename Connection, typename Flush, typename Watch>
void sendOrClose(int epoll, Open &open, Connection &c, bool alive, Flush flush, Watch watch)
{
    if (alive)
        alive = flush(c);
    if (!alive)
        closeConnection(epoll, open, c.fd);
    else
        watch(c);
}

// Sends every connection's held writes that fell due by now; with
// alsoUnsent, also what an earlier send left unsent.
template <typename Open, typename Flush, typename Watch>
void sendDueWrites(int epoll, Open &open, Clock::time_point now, bool alsoUnsent, Flush flush,
                   Watch watch)
{
    std::vector<int> done;
    for (auto &entry : open) {
        auto &c = *entry.second;
        if (releaseDue(c.held, c.out, now) || (alsoUnsent && !c.out.empty())) {
            if (!flush(c))
                done.push_back(entry.first);
            else
                watch(c);
        }
    }
    for (int fd : done)
        closeConnection(epoll, open, fd);
}

template <typename Open>
void closeAll(Open &open, int listener)
{
    for (auto &entry : open)
        ::close(entry.first);
    ::close(listener);
}

} // namespace SinkSupport
