#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The parts of a message beyond its plain text and their encodings
// (RFC 2045-2047, 2183, 2231, 2387, 2392). Pure: bytes in, bytes out.
namespace MimeParts {

// A file as it goes into a message: read and encoded once, then shared by
// every message of a broadcast.
struct EncodedFile
{
    QString name;           // as the reader sees it (the file's own name)
    QByteArray contentType; // from its content, e.g. "application/pdf"
    // A picture's Content-ID, without the angle brackets; empty for an
    // attachment.
    QByteArray contentId;
    QByteArray base64;      // the bytes in lines of 76 characters, each with CR LF
    qint64 size = 0;        // the file's own bytes
    QByteArray sha256;      // of the file's bytes, lower-case hex
};

struct Files
{
    QVector<EncodedFile> pictures;    // multipart/related, beside the HTML
    QVector<EncodedFile> attachments; // multipart/mixed, around the rest
    bool isEmpty() const { return pictures.isEmpty() && attachments.isEmpty(); }
};

// base64 in lines of 76 characters, each ending in CR LF.
QByteArray base64Lines(const QByteArray &data);
// The file encoded, its digest taken.
EncodedFile encodeFile(const QString &name, const QByteArray &contentType, const QByteArray &data,
                       const QByteArray &contentId = QByteArray());
// UTF-8 text as quoted-printable: its line ends (CR LF, CR or LF) become
// CR LF, no line longer than 76, and a "." starting a line encoded, so that
// no line of it needs a dot doubled.
QByteArray quotedPrintable(const QString &text);
// The part's header lines (each with CR LF) for a file: Content-Type with
// its name, Content-Transfer-Encoding, Content-Disposition (inline for a
// picture, attachment else) and a picture's Content-ID. A name beyond
// plain ASCII goes in RFC 2231's form, and as encoded-words in name=.
QByteArray fileHeader(const EncodedFile &file);
// What a file of that size takes in a message: its base64 lines.
qint64 encodedSize(qint64 size);
// "1.2 MB", "340 KB", "512 bytes": a size for people (1 KB = 1000 bytes).
QString readableSize(qint64 bytes);

} // namespace MimeParts
