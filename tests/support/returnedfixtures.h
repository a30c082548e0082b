#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The messages that come back, as tests/data/returned/*.eml keep them: with
// placeholders where a Message-ID or a token needs a MAC under the secret,
// "@@MSGID(broadcast,seq)@@" for ReturnTokens::messageIdPart and
// "@@TOKEN(address)@@" for ReturnTokens::unsubscribeToken.
namespace ReturnedFixtures {

// A fixed secret of the right size, the same in every test.
QByteArray secret();
// The fixture of that name (with or without ".eml") with its placeholders
// filled under the secret, its lines ending in CRLF as a server sends them.
// Empty when there is no such file.
QByteArray fixture(const QString &name, const QByteArray &secret = ReturnedFixtures::secret());
// Every fixture's name, without ".eml", sorted.
QStringList names();

} // namespace ReturnedFixtures
