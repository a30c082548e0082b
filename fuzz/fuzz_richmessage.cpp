// The rich message: a Markdown text rendered with its placeholders as
// slots, filled with values, a picture and an attachment of any bytes, in
// the message the builder makes. A reader's parser (GMime) must find every
// part in its place, each giving back exactly what went in; no part may
// hold its multipart's boundary; no line may pass 998 octets; the text is
// 7-bit with CR LF line ends only; and DATA's form adds only the end mark.
//
// GMime first: its GLib headers name members "signals".
#include "mailbox/gmimesupport.h"

#include "fuzzsupport.h"
#include "smtp/markdownhtml.h"
#include "smtp/mimeparts.h"
#include "smtp/smtpmessage.h"

#include <QHash>
#include <QTimeZone>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

QByteArray decodedContent(GMimeObject *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    if (!content)
        return {};
    GMimeSupport::Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char *>(array->data), qsizetype(array->len));
}

struct Tree
{
    QByteArray shape; // "multipart/mixed(text/plain,...)"
    QList<QPair<QByteArray, QByteArray>> leaves; // type, decoded bytes
    QList<QPair<QByteArray, int>> boundaries;    // with the number of children
};

void walk(GMimeObject *object, Tree *tree)
{
    GMimeContentType *type = g_mime_object_get_content_type(object);
    const QByteArray own = QByteArray(g_mime_content_type_get_media_type(type)) + '/'
        + g_mime_content_type_get_media_subtype(type);
    tree->shape += own;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        const char *boundary = g_mime_multipart_get_boundary(multipart);
        FUZZ_CHECK(boundary, "a boundary for each multipart");
        tree->boundaries.append({boundary, count});
        tree->shape += '(';
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                tree->shape += ',';
            walk(g_mime_multipart_get_part(multipart, i), tree);
        }
        tree->shape += ')';
    } else {
        FUZZ_CHECK(GMIME_IS_PART(object), "a leaf part");
        tree->leaves.append({own, decodedContent(object)});
    }
}

// Line ends as quoted-printable carries them: every break CR LF.
QByteArray withCrLf(const QString &text)
{
    QString normal = text;
    normal.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normal.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    normal.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return normal.toUtf8();
}

// The body as the builder takes it: its lines, a final line end dropped.
// As typed, with CR LF line ends: a last line break too.
QByteArray bodyAsSent(const QString &body)
{
    QString normal = body;
    normal.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normal.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return withCrLf(normal);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    GMimeSupport::init();
    FuzzedDataProvider in(data, size);

    const QString markdown = QString::fromUtf8(in.ConsumeRandomLengthString(3000).c_str());
    QList<QString> values;
    for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i)
        values.append(QString::fromUtf8(in.ConsumeRandomLengthString(200).c_str()));
    const QString attachmentName = QString::fromUtf8(in.ConsumeRandomLengthString(300).c_str());
    const QByteArray picture = FuzzSupport::bytes(in.ConsumeRandomLengthString(2000));
    const QByteArray attachment = FuzzSupport::bytes(in.ConsumeRemainingBytesAsString());

    const MarkdownHtml::Rendered rendered = MarkdownHtml::render(markdown, true);
    QHash<QString, QString> byField;
    const QStringList fields = rendered.html.fieldsUsed();
    for (qsizetype i = 0; i < fields.size(); ++i)
        byField.insert(fields.at(i).toLower(), values.isEmpty() ? QString() : values.at(i % values.size()));
    const QString html = rendered.html.fill(QStringLiteral("bob@example.net"), byField);

    auto files = std::make_shared<MimeParts::Files>();
    files->pictures.append(MimeParts::encodeFile(QStringLiteral("picture.png"), "image/png", picture,
                                                 "p0.u1@quillora.localdomain"));
    files->attachments.append(
        MimeParts::encodeFile(attachmentName, "application/octet-stream", attachment));

    SmtpMessage::Content content;
    content.senderName = QStringLiteral("Ann");
    content.sender = "ann@example.org";
    content.recipient = "bob@example.net";
    content.subject = QStringLiteral("News");
    content.body = markdown;
    content.date = QDateTime(QDate(2026, 12, 22), QTime(5, 6, 7), QTimeZone(3600));
    content.uniquePart = "u1";
    content.html = html;
    content.files = files;

    const QByteArray chunk = SmtpMessage::buildChunk(content);
    FUZZ_CHECK(SmtpMessage::buildMessage(content) == chunk + ".\r\n",
               "no line needs a dot doubled: DATA adds only the end mark");
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        const char c = chunk[i];
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, "7-bit bytes only");
        if (c == '\r')
            FUZZ_CHECK(i + 1 < chunk.size() && chunk[i + 1] == '\n', "a CR only before LF");
        if (c == '\n') {
            FUZZ_CHECK(i > 0 && chunk[i - 1] == '\r', "an LF only after CR");
            FUZZ_CHECK(i - 1 - lineStart <= 998, "no line over 998 octets");
            lineStart = i + 1;
        }
    }

    const auto message = GMimeSupport::parseMessage(chunk);
    FUZZ_CHECK(message.get(), "the message parses");
    GMimeObject *top = g_mime_message_get_mime_part(message.get());
    FUZZ_CHECK(top, "the message has a body");
    Tree tree;
    walk(top, &tree);
    const bool withHtml = !html.isEmpty();
    const QByteArray expected = withHtml
        ? QByteArray("multipart/mixed(multipart/alternative(text/plain,multipart/related("
                     "text/html,image/png)),application/octet-stream)")
        : QByteArray("multipart/mixed(text/plain,application/octet-stream)");
    FUZZ_CHECK(tree.shape == expected, "every part in its place");

    for (const auto &[boundary, children] : std::as_const(tree.boundaries))
        FUZZ_CHECK(chunk.count("--" + boundary) == children + 1,
                   "a boundary only where it parts its own multipart");

    int leaf = 0;
    const auto next = [&](const QByteArray &type) {
        FUZZ_CHECK(leaf < tree.leaves.size() && tree.leaves.at(leaf).first == type,
                   "the parts in their order");
        return tree.leaves.at(leaf++).second;
    };
    FUZZ_CHECK(next("text/plain") == bodyAsSent(markdown), "the text part gives back the text");
    if (withHtml) {
        FUZZ_CHECK(next("text/html") == withCrLf(html), "the HTML part gives back the HTML");
        FUZZ_CHECK(next("image/png") == picture, "the picture gives back its bytes");
    }
    FUZZ_CHECK(next("application/octet-stream") == attachment,
               "the attachment gives back its bytes");
    return 0;
}
