// An SMTP sink a round trip away, for the distant rows of the benchmarks: one
// epoll loop on loopback, any number of connections at once. Everything it
// writes leaves a set time (--rtt-ms) after the bytes it answers arrived:
// the greeting after the connection, each reply after its command, the TLS
// handshake's flights after the client's, the message's reply after its
// final "." or its last BDAT chunk. What one read brought in is answered in
// one write, so pipelined commands that arrived together cost one round trip.
//
// Its EHLO offers 8BITMIME, STARTTLS (with --cert and --key), AUTH PLAIN LOGIN
// (after STARTTLS, when it offers STARTTLS), PIPELINING with --pipelining and
// CHUNKING with --chunking. The sign-in's password is taken from the
// environment (BENCH_SIGN_IN_PASSWORD), so that it is never on a command line
// or in a file; unset, any password is accepted. Any user name is.
//
//   rtt_sink --port-file FILE [--rtt-ms MS] [--cert PEM --key PEM] [--pipelining]
//            [--chunking] [--max-seconds S]
//
// Writes the port it listens on to FILE, runs until SIGTERM or SIGINT or S
// seconds (default 600), then prints "messages=M connections=C rounds=R
// signins=S": R is the writes it held for a round trip, S the sign-ins taken.

#include "sinksupport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

using namespace SinkSupport;

struct Options
{
    std::chrono::microseconds roundTrip{20000};
    bool pipelining = false;
    bool chunking = false;
    SSL_CTX *tls = nullptr; // STARTTLS offered when set
    bool anyPassword = true;
    std::string password;
};

Options options;
long long messages = 0;
long long connections = 0;
long long rounds = 0;
long long signIns = 0;

enum class Mode { Commands, Data, Chunk };
enum class AuthStep { None, PlainResponse, LoginUser, LoginPassword };

struct Connection
{
    int fd = -1;
    SSL *ssl = nullptr; // after STARTTLS; its BIOs are memory ones
    BIO *tlsIn = nullptr;
    BIO *tlsOut = nullptr;
    bool startTls = false; // the 220 is written; TLS from the next byte on
    bool quitting = false; // close once the 221 has left
    bool closed = false;   // the client is done
    bool watchingOut = false;
    Mode mode = Mode::Commands;
    AuthStep auth = AuthStep::None;
    bool signedIn = false;
    bool haveSender = false;
    int recipients = 0;
    size_t chunkLeft = 0;
    bool chunkLast = false;
    std::string in;    // plain bytes not yet taken
    std::string reply; // plain replies to what this read brought
    std::string out;   // wire bytes whose moment came, not yet written
    HeldWrites held;

    ~Connection()
    {
        if (ssl)
            SSL_free(ssl); // frees its BIOs too
    }
};

bool startsWithVerb(const std::string &line, const char *verb)
{
    size_t i = 0;
    for (; verb[i]; ++i) {
        if (i >= line.size() || (line[i] & ~0x20) != verb[i])
            return false;
    }
    return i == line.size() || line[i] == ' ';
}

std::string argumentOf(const std::string &line)
{
    const size_t space = line.find(' ');
    return space == std::string::npos ? std::string() : line.substr(space + 1);
}

std::string base64Decode(const std::string &text)
{
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char ch : text) {
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char *at = ch ? std::strchr(alphabet, ch) : nullptr;
        if (!at)
            continue; // padding and spaces
        bits = (bits << 6) | unsigned(at - alphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xff);
        }
    }
    return out;
}

bool passwordAccepted(const std::string &password)
{
    return options.anyPassword || password == options.password;
}

void resetTransaction(Connection &c)
{
    c.haveSender = false;
    c.recipients = 0;
}

void answerSignIn(Connection &c, bool accepted)
{
    c.auth = AuthStep::None;
    if (accepted) {
        c.signedIn = true;
        ++signIns;
        c.reply += "235 2.7.0 Authentication successful\r\n";
    } else {
        c.reply += "535 5.7.8 Authentication credentials invalid\r\n";
    }
}

// "\0user\0password", base64.
void takePlainResponse(Connection &c, const std::string &encoded)
{
    const std::string decoded = base64Decode(encoded);
    const size_t second = decoded.find('\0', decoded.find('\0') + 1);
    answerSignIn(c, decoded.find('\0') != std::string::npos && second != std::string::npos
                        && passwordAccepted(decoded.substr(second + 1)));
}

void command(Connection &c, const std::string &line)
{
    if (c.auth != AuthStep::None) {
        if (line == "*") {
            c.auth = AuthStep::None;
            c.reply += "501 5.0.0 Sign-in cancelled\r\n";
        } else if (c.auth == AuthStep::PlainResponse) {
            takePlainResponse(c, line);
        } else if (c.auth == AuthStep::LoginUser) {
            c.auth = AuthStep::LoginPassword;
            c.reply += "334 UGFzc3dvcmQ6\r\n";
        } else {
            answerSignIn(c, passwordAccepted(base64Decode(line)));
        }
        return;
    }
    const bool tlsOffered = options.tls && !c.ssl;
    const bool authOffered = !options.tls || c.ssl;
    if (startsWithVerb(line, "EHLO")) {
        resetTransaction(c);
        c.reply += "250-sink\r\n250-8BITMIME\r\n";
        if (options.pipelining)
            c.reply += "250-PIPELINING\r\n";
        if (options.chunking)
            c.reply += "250-CHUNKING\r\n";
        if (tlsOffered)
            c.reply += "250-STARTTLS\r\n";
        if (authOffered)
            c.reply += "250-AUTH PLAIN LOGIN\r\n";
        c.reply += "250 ENHANCEDSTATUSCODES\r\n";
    } else if (startsWithVerb(line, "HELO")) {
        resetTransaction(c);
        c.reply += "250 sink\r\n";
    } else if (startsWithVerb(line, "STARTTLS")) {
        if (!tlsOffered) {
            c.reply += "454 4.7.0 TLS not available\r\n";
        } else {
            c.reply += "220 2.0.0 Ready to start TLS\r\n";
            c.startTls = true;
        }
    } else if (startsWithVerb(line, "AUTH")) {
        const std::string argument = argumentOf(line);
        const std::string mechanism = argument.substr(0, argument.find(' '));
        const std::string initial = argument.find(' ') == std::string::npos
            ? std::string() : argument.substr(argument.find(' ') + 1);
        if (!authOffered) {
            c.reply += "538 5.7.11 Encryption required for requested authentication mechanism\r\n";
        } else if (c.signedIn) {
            c.reply += "503 5.5.1 Already authenticated\r\n";
        } else if (startsWithVerb(mechanism, "PLAIN")) {
            if (initial.empty()) {
                c.auth = AuthStep::PlainResponse;
                c.reply += "334 \r\n";
            } else {
                takePlainResponse(c, initial);
            }
        } else if (startsWithVerb(mechanism, "LOGIN")) {
            c.auth = initial.empty() ? AuthStep::LoginUser : AuthStep::LoginPassword;
            c.reply += initial.empty() ? "334 VXNlcm5hbWU6\r\n" : "334 UGFzc3dvcmQ6\r\n";
        } else {
            c.reply += "504 5.5.4 Unrecognized authentication type\r\n";
        }
    } else if (startsWithVerb(line, "MAIL")) {
        if (c.haveSender) {
            c.reply += "503 5.5.1 Error: nested MAIL command\r\n";
        } else {
            c.haveSender = true;
            c.reply += "250 2.1.0 Ok\r\n";
        }
    } else if (startsWithVerb(line, "RCPT")) {
        if (!c.haveSender) {
            c.reply += "503 5.5.1 Error: need MAIL command\r\n";
        } else {
            ++c.recipients;
            c.reply += "250 2.1.5 Ok\r\n";
        }
    } else if (startsWithVerb(line, "DATA")) {
        if (c.recipients == 0) {
            c.reply += "503 5.5.1 Error: need RCPT command\r\n";
        } else {
            c.reply += "354 End data with <CR><LF>.<CR><LF>\r\n";
            c.mode = Mode::Data;
        }
    } else if (startsWithVerb(line, "BDAT") && options.chunking) {
        // The chunk is taken whatever the state; its reply says whether it counted.
        const std::string argument = argumentOf(line);
        char *end = nullptr;
        c.chunkLeft = size_t(std::strtoull(argument.c_str(), &end, 10));
        while (*end == ' ')
            ++end;
        c.chunkLast = startsWithVerb(end, "LAST");
        c.mode = Mode::Chunk;
    } else if (startsWithVerb(line, "RSET")) {
        resetTransaction(c);
        c.reply += "250 2.0.0 Ok\r\n";
    } else if (startsWithVerb(line, "NOOP")) {
        c.reply += "250 2.0.0 Ok\r\n";
    } else if (startsWithVerb(line, "QUIT")) {
        c.reply += "221 2.0.0 Bye\r\n";
        c.quitting = true;
    } else {
        c.reply += "502 5.5.2 Error: command not recognized\r\n";
    }
}

// Takes what it can of c.in; what is left waits for more bytes.
void takeInput(Connection &c)
{
    size_t start = 0;
    while (!c.quitting && !c.startTls) {
        if (c.mode == Mode::Data) {
            const size_t end = c.in.find("\r\n.\r\n", start);
            if (end == std::string::npos) {
                // The text is dropped; its last bytes may begin the end marker.
                const size_t keep = std::min<size_t>(4, c.in.size() - start);
                c.in.erase(0, c.in.size() - keep);
                return;
            }
            ++messages;
            resetTransaction(c);
            c.reply += "250 2.0.0 Ok: queued\r\n";
            c.mode = Mode::Commands;
            start = end + 5;
        } else if (c.mode == Mode::Chunk) {
            const size_t taken = std::min(c.chunkLeft, c.in.size() - start);
            start += taken;
            c.chunkLeft -= taken;
            if (c.chunkLeft > 0)
                break;
            c.mode = Mode::Commands;
            if (c.recipients == 0) {
                c.reply += "503 5.5.1 Error: need RCPT command\r\n";
            } else if (c.chunkLast) {
                ++messages;
                resetTransaction(c);
                c.reply += "250 2.0.0 Ok: queued\r\n";
            } else {
                c.reply += "250 2.0.0 Ok: chunk taken\r\n";
            }
        } else {
            const size_t eol = c.in.find('\n', start);
            if (eol == std::string::npos)
                break;
            std::string line = c.in.substr(start, eol - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            start = eol + 1;
            command(c, line);
            // The text starts at a line start: a lone "." ends an empty message.
            if (c.mode == Mode::Data)
                c.in.insert(start, "\r\n");
        }
    }
    c.in.erase(0, start);
}

bool beginTls(Connection &c)
{
    c.ssl = SSL_new(options.tls);
    c.tlsIn = BIO_new(BIO_s_mem());
    c.tlsOut = BIO_new(BIO_s_mem());
    if (!c.ssl || !c.tlsIn || !c.tlsOut)
        return false;
    SSL_set_bio(c.ssl, c.tlsIn, c.tlsOut);
    SSL_set_accept_state(c.ssl);
    c.startTls = false;
    return true;
}

void drainTls(Connection &c, std::string *wire)
{
    char buffer[16384];
    for (int n; (n = BIO_read(c.tlsOut, buffer, sizeof buffer)) > 0;)
        wire->append(buffer, size_t(n));
}

// One read's bytes in; its answer, in wire bytes, held for a round trip.
// False when the connection is to close at once.
bool arrived(Connection &c, const char *bytes, size_t size, Clock::time_point when)
{
    std::string wire;
    if (!c.ssl) {
        c.in.append(bytes, size);
        size = 0;
        takeInput(c);
        wire = std::move(c.reply);
        c.reply.clear();
        if (c.startTls) {
            // A client waits for the 220 before its handshake: what is left
            // is the handshake's, if anything.
            if (!beginTls(c))
                return false;
            std::string early = std::move(c.in);
            c.in.clear();
            if (!early.empty() && BIO_write(c.tlsIn, early.data(), int(early.size())) <= 0)
                return false;
        }
    }
    if (c.ssl) {
        if (size > 0 && BIO_write(c.tlsIn, bytes, int(size)) <= 0)
            return false;
        char plain[16384];
        for (;;) {
            const int n = SSL_read(c.ssl, plain, sizeof plain);
            if (n > 0) {
                c.in.append(plain, size_t(n));
                continue;
            }
            const int error = SSL_get_error(c.ssl, n);
            if (error == SSL_ERROR_ZERO_RETURN) {
                c.closed = true;
                break;
            }
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                drainTls(c, &wire); // the alert, if any
                c.closed = true;
                break;
            }
            break;
        }
        if (!c.in.empty())
            takeInput(c);
        if (!c.reply.empty()) {
            SSL_write(c.ssl, c.reply.data(), int(c.reply.size()));
            c.reply.clear();
        }
        if (c.quitting && !(SSL_get_shutdown(c.ssl) & SSL_SENT_SHUTDOWN))
            SSL_shutdown(c.ssl); // close_notify after the 221
        drainTls(c, &wire);
    }
    if (!wire.empty()) {
        ++rounds;
        c.held.emplace_back(when + options.roundTrip, std::move(wire));
    }
    return true;
}

// False when the connection is done.
bool flush(Connection &c)
{
    if (!sendWhatFits(c.fd, c.out))
        return false;
    // What is held still leaves after a QUIT or the client's close_notify.
    return !c.out.empty() || !c.held.empty() || !(c.quitting || c.closed);
}

SSL_CTX *makeTls(const char *cert, const char *key)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, cert) != 1
        || SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context) != 1) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    // No session tickets: one flight less to hold, and no client resumes.
    SSL_CTX_set_num_tickets(context, 0);
    return context;
}

} // namespace

int main(int argc, char **argv)
{
    const char *portFile = nullptr;
    const char *cert = nullptr;
    const char *key = nullptr;
    double maxSeconds = 600;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--port-file") && i + 1 < argc)
            portFile = argv[++i];
        else if (!std::strcmp(argv[i], "--max-seconds") && i + 1 < argc)
            maxSeconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--rtt-ms") && i + 1 < argc)
            options.roundTrip = std::chrono::microseconds(static_cast<long long>(std::atof(argv[++i]) * 1000));
        else if (!std::strcmp(argv[i], "--cert") && i + 1 < argc)
            cert = argv[++i];
        else if (!std::strcmp(argv[i], "--key") && i + 1 < argc)
            key = argv[++i];
        else if (!std::strcmp(argv[i], "--pipelining"))
            options.pipelining = true;
        else if (!std::strcmp(argv[i], "--chunking"))
            options.chunking = true;
        else {
            std::fprintf(stderr, "usage: %s --port-file FILE [--rtt-ms MS] [--cert PEM --key PEM] "
                                 "[--pipelining] [--chunking] [--max-seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (!portFile || !cert != !key) {
        std::fprintf(stderr, "rtt_sink: --port-file is required, --cert and --key go together\n");
        return 2;
    }
    if (cert && !(options.tls = makeTls(cert, key)))
        return 1;
    if (const char *password = std::getenv("BENCH_SIGN_IN_PASSWORD")) {
        options.anyPassword = false;
        options.password = password;
    }

    int listener = -1;
    int epoll = -1;
    if (!startSink(portFile, 1024, "rtt_sink", &listener, &epoll))
        return 1;

    std::unordered_map<int, std::unique_ptr<Connection>> open;
    // A client that is done is not read any more.
    auto watch = [&](Connection &c) { watchFor(epoll, c.fd, &c.watchingOut, !c.out.empty(), !c.closed); };

    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(maxSeconds * 1000));
    epoll_event events[64];
    char buffer[65536];
    while (!stopRequested && Clock::now() < deadline) {
        const int ready = waitForEvents(epoll, events, open);
        // Arrivals first, stamped with the moment the wait ended: a reply
        // never leaves before its round trip is up.
        const auto now = Clock::now();
        auto greet = [&](Connection &c) {
            ++connections;
            ++rounds;
            c.held.emplace_back(now + options.roundTrip, "220 sink ESMTP\r\n");
        };
        auto serve = [&](Connection &c, unsigned happened) {
            bool alive = true;
            if (c.closed && (happened & (EPOLLHUP | EPOLLERR))) {
                alive = false; // gone both ways: what is held has nobody to go to
            } else if ((happened & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.closed) {
                const ssize_t n = receive(c.fd, buffer, sizeof buffer);
                if (n < 0)
                    alive = false; // the client closed: nothing held is read any more
                else if (n > 0)
                    alive = arrived(c, buffer, size_t(n), now);
            }
            sendOrClose(epoll, open, c, alive, flush, watch);
        };
        dispatch(events, ready, listener, epoll, open, greet, serve);
        sendDueWrites(epoll, open, Clock::now(), true, flush, watch);
    }
    closeAll(open, listener);
    if (options.tls)
        SSL_CTX_free(options.tls);
    std::printf("messages=%lld connections=%lld rounds=%lld signins=%lld\n", messages, connections,
                rounds, signIns);
    return 0;
}
