/*
 * Builds a Broadcast wired to a test's host, folder, port and clock, and reads the addresses the
 * store holds.
 */
#include "testbroadcasthost.h"

#include "storesupport.h"
#include "testsupport.h"

namespace TestSupport {

std::unique_ptr<Broadcast> newBroadcast(TestBroadcastHost *host, const QString &folder,
                                        quint16 port, TestPaceClock **clock, int timeoutMs)
{
    auto broadcast = std::make_unique<Broadcast>(host);
    broadcast->setSettingsFile(SettingsFile(folder));
    broadcast->setSmtpPort(port);
    broadcast->setSmtpTimeouts(shortTimeouts(timeoutMs));
    if (clock) {
        // The broadcast takes ownership; the pointer kept from before the move lets the test still
        // reach the clock.
        auto testClock = std::make_unique<TestPaceClock>();
        *clock = testClock.get();
        broadcast->setPaceClock(std::move(testClock));
    }
    return broadcast;
}

QStringList listedAddresses()
{
    DataControl store;
    // A marker line, so that a store that fails to refresh is not taken for an empty one.
    if (store.Refresh().isError())
        return {QStringLiteral("(no store)")};
    return walk(store.Recordset());
}

} // namespace TestSupport
