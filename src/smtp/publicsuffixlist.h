#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

// The public suffix list (the rules of Debian's publicsuffix package): which
// domains anyone may register names under, so that the organizational
// domain of a name can be told (RFC 7489 section 3.2).
class PublicSuffixList
{
public:
    static QString debianPath();

    // The rules of the list's text: one a line, "//" comments, "*." wildcards
    // and "!" exceptions.
    static PublicSuffixList fromText(const QByteArray &text);
    // False, with why, when the file cannot be read.
    bool load(const QString &path, QString *why);
    bool isEmpty() const { return m_rules.isEmpty() && m_wildcards.isEmpty(); }

    // The public suffix with one label more ("mail.example.co.uk" gives
    // "example.co.uk"); empty for a public suffix itself or a bad name.
    QString organizationalDomain(const QString &domain) const;

private:
    QSet<QString> m_rules;
    QSet<QString> m_wildcards;  // the part after "*."
    QSet<QString> m_exceptions; // without the "!"
};
