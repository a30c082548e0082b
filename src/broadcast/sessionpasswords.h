#pragma once

#include "broadcast/keyring.h"

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

// The sign-in passwords of this run: in memory by account until the program
// ends, and in the system keyring for those the user chose to remember. Never
// written anywhere else.
class SessionPasswords
{
public:
    SessionPasswords();
    explicit SessionPasswords(std::unique_ptr<Keyring> keyring);

    // Tests hand in another keyring; null for none at all.
    void setKeyring(std::unique_ptr<Keyring> keyring) { m_keyring = std::move(keyring); }
    bool hasKeyring() const { return m_keyring != nullptr; }

    std::optional<QString> kept(const QString &account) const;
    void keep(const QString &account, const QString &password);
    // Forgets one in memory (one that failed to sign in): asked for again.
    void drop(const QString &account) { m_kept.remove(account); }
    bool isEmpty() const { return m_kept.isEmpty(); }
    // Forgets every password of this run: they are asked for again.
    void clear() { m_kept.clear(); }

    // The keyring's answers; each waits in the event loop, which stays live.
    Keyring::Result readRemembered(const QString &account);
    Keyring::Result remember(const QString &account, const QString &password);
    Keyring::Result forget(const QString &account);

private:
    std::unique_ptr<Keyring> m_keyring;
    QHash<QString, QString> m_kept;
};
