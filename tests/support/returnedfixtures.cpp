/*
 * Turns stored .eml templates into messages whose Message-IDs and tokens are computed from a given
 * secret. fixture() goes over the text twice, ids first and then tokens, copying what lies between
 * placeholders and putting a computed value in place of each; line endings come last. names()
 * lists the same folder.
 */
#include "returnedfixtures.h"

#include "smtp/returntokens.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace ReturnedFixtures {
namespace {

QString folder()
{
    return QStringLiteral(QUILLORA_TESTS_DIR "/data/returned");
}

} // namespace

QByteArray secret()
{
    return QByteArrayLiteral("quillora test secret, 32 bytes!!");
}

QByteArray fixture(const QString &name, const QByteArray &secret)
{
    QString file = name.endsWith(QLatin1String(".eml")) ? name : name + QLatin1String(".eml");
    QFile in(folder() + QLatin1Char('/') + file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(in.readAll());

    static const QRegularExpression msgId(QStringLiteral("@@MSGID\\((\\d+),(\\d+)\\)@@"));
    static const QRegularExpression token(QStringLiteral("@@TOKEN\\(([^)]*)\\)@@"));
    QString filled;
    qsizetype last = 0;
    for (auto it = msgId.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        filled += text.mid(last, m.capturedStart() - last);
        // "@@MSGID(7,3)@@" gives the delivery {7, 3}.
        const ReturnTokens::Delivery delivery{m.captured(1).toLongLong(), m.captured(2).toLongLong()};
        filled += QString::fromLatin1(ReturnTokens::messageIdPart(secret, delivery));
        last = m.capturedEnd();
    }
    // Adds the text after the last placeholder; without a match, last is still 0 and the whole
    // text is kept.
    text = filled + text.mid(last);
    filled.clear();
    // The second pass matches against the rebuilt text, so offsets from the first no longer apply.
    last = 0;
    for (auto it = token.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        filled += text.mid(last, m.capturedStart() - last);
        filled += QString::fromLatin1(ReturnTokens::unsubscribeToken(secret, m.captured(1)));
        last = m.capturedEnd();
    }
    text = filled + text.mid(last);

    QByteArray bytes = text.toUtf8();
    // Going to bare LF first keeps a line that already ends in CRLF from becoming CR CR LF.
    bytes.replace("\r\n", "\n");
    bytes.replace("\n", "\r\n");
    return bytes;
}

QStringList names()
{
    QStringList all = QDir(folder()).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name);
    for (QString &name : all)
        name.chop(4);
    return all;
}

} // namespace ReturnedFixtures
