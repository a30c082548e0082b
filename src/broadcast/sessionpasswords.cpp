/*
 * Holds passwords by account in memory and passes reads, writes and deletions on to a keyring; the
 * two stores are separate, so a password read from the keyring is not in memory until the caller
 * calls keep.
 */
#include "broadcast/sessionpasswords.h"

SessionPasswords::SessionPasswords() : m_keyring(Keyring::system()) {}

SessionPasswords::SessionPasswords(std::unique_ptr<Keyring> keyring)
    : m_keyring(std::move(keyring))
{
}

std::optional<QString> SessionPasswords::kept(const QString &account) const
{
    const auto found = m_kept.constFind(account);
    // An empty password that was kept comes back as such, not as nullopt.
    if (found == m_kept.constEnd())
        return std::nullopt;
    return *found;
}

void SessionPasswords::keep(const QString &account, const QString &password)
{
    m_kept.insert(account, password);
}

Keyring::Result SessionPasswords::readRemembered(const QString &account)
{
    // Without a keyring the answer is a default Result, given at once.
    if (!m_keyring)
        return {};
    return Keyring::wait([&](Keyring::Done done) { m_keyring->readPassword(account, std::move(done)); });
}

Keyring::Result SessionPasswords::remember(const QString &account, const QString &password)
{
    if (!m_keyring)
        return {};
    return Keyring::wait(
        [&](Keyring::Done done) { m_keyring->writePassword(account, password, std::move(done)); });
}

Keyring::Result SessionPasswords::forget(const QString &account)
{
    if (!m_keyring)
        return {};
    return Keyring::wait([&](Keyring::Done done) { m_keyring->deletePassword(account, std::move(done)); });
}
