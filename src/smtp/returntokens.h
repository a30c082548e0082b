#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What lets a message that comes back be matched to what was sent, with
// nothing kept per address: the left part of each message's Message-ID
// names its broadcast and its delivery, with an HMAC-SHA256 of both under a
// secret kept once per data.mdb; the unsubscribe token is an HMAC of the
// address. Whoever lacks the secret can neither forge one nor read an
// address out of one.
namespace ReturnTokens {

// The secret's size in bytes.
constexpr int kSecretSize = 32;

struct Delivery
{
    qint64 broadcast = 0;
    qint64 seq = 0;
    bool operator==(const Delivery &other) const
    {
        return broadcast == other.broadcast && seq == other.seq;
    }
};

// "qr1.<broadcast>.<seq>.<mac>": lower-case letters, digits and dots, fit
// for a Message-ID's left part and for ENVID's xtext as it is.
QByteArray messageIdPart(const QByteArray &secret, const Delivery &delivery);
// The delivery a Message-ID names, with or without its angle brackets and
// its "@domain" (the domain is not checked: the sender's may change), or the
// bare left part; none unless its MAC is right under that secret.
std::optional<Delivery> deliveryOf(const QByteArray &secret, const QByteArray &messageId);

// The token of an address: its ASCII letters folded (as the list compares
// addresses), surrounding blanks left out; 20 lower-case letters and digits.
QByteArray unsubscribeToken(const QByteArray &secret, const QString &address);
// The subject of the List-Unsubscribe mailto with a token: "unsubscribe TOKEN".
QByteArray unsubscribeSubject(const QByteArray &token);
// The token of a subject such as "unsubscribe TOKEN" (a reply's "Re: " and
// letter case aside); empty when it names none.
QByteArray tokenInSubject(const QString &subject);

} // namespace ReturnTokens
