#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

// What an HTML file the user chose holds that matters for sending it: what
// cannot go in a message, and the pictures to embed. Pure: the text in; the
// files themselves are the caller's.
namespace HtmlFile {

// A picture's address as written in the file, and where it stands in the
// text (the attribute value, without its quotes).
struct Reference
{
    QString path; // decoded of its character references
    qsizetype start = 0;
    qsizetype length = 0;
    int line = 0; // from 1
};

struct Scan
{
    // Each element or attribute that cannot go in a message, named with its
    // line: "<script> on line 4", "onclick= on line 9", a javascript:
    // link. Empty when there is none.
    QStringList refused;
    // <img src> with a relative path, in the order they stand; http(s),
    // cid: and the like are not among them.
    QVector<Reference> pictures;
};

Scan scan(const QString &html);

// "javascript", "vbscript" or "data" when an address (decoded of its
// character references) has that scheme as a browser reads it (spaces and
// controls around it and inside the scheme ignored, any letter case);
// empty for any other address.
QString refusedScheme(const QString &address);

// The text with each of those references replaced by "cid:" and its id
// (contentIds[i] for pictures[i]); the rest as it was.
QString withContentIds(const QString &html, const QVector<Reference> &pictures,
                       const QList<QByteArray> &contentIds);

} // namespace HtmlFile
