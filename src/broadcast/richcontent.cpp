/*
 * Builds the HTML version and the encoded files of a broadcast, together with the record of them
 * and the list of what is wrong. prepare and prepareRecorded both drive a Builder: the HTML
 * version first, then the attachments, then finish, which hands the gathered files and problems to
 * the content. Problems are collected instead of stopping at the first, so a content can be half
 * built, and problem() has to be empty before it is used. Later htmlFor rebuilds the cached
 * template when its input changes, without reading a file again.
 */
#include "broadcast/richcontent.h"

#include "smtp/htmlfile.h"
#include "smtp/markdownhtml.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>

namespace {

// Past these, the question before sending warns.
constexpr qint64 kLargeMessage = 10'000'000;
constexpr qint64 kLargeHtml = 100'000;

const QString kTheAttachments = QStringLiteral("Tools > Attachments");
const QString kTheOptions = QStringLiteral("Tools > Message Options");

QByteArray sha256Of(const QByteArray &data)
{
    // Lower-case hex, the form the record keeps: whyNotAsRecorded compares the two as plain bytes.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// The whole file, or why not, for the user.
bool readWhole(const QString &path, QByteArray *data, QString *why)
{
    const QFileInfo info(path);
    // The two checks before open give the user a clearer reason than the system's error text. Each
    // reason starts in lower case and has no full stop, because the callers set it inside a
    // sentence.
    if (!info.exists()) {
        *why = QStringLiteral("there is no file by that name");
        return false;
    }
    if (!info.isFile()) {
        *why = QStringLiteral("it is a folder, not a file");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    *data = file.readAll();
    // readAll returns what it got even when reading fails midway; without this check a cut-off
    // file would pass for the whole one.
    if (file.error() != QFileDevice::NoError) {
        *why = file.errorString();
        return false;
    }
    return true;
}

// By its content; a name only where the content says no more than "bytes"
// or "text" (a .csv is text/csv, not text/plain).
QByteArray contentTypeOf(const QString &name, const QByteArray &data)
{
    const QMimeDatabase mimes;
    const QMimeType byContent = mimes.mimeTypeForData(data);
    const QMimeType byName = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // For "list.csv" the content says text/plain, which is vague, and text/csv inherits it, so the
    // name decides. A PNG named "photo.txt" is image/png by content and stays so. Plain text named
    // "notes.png" stays text/plain, since image/png does not inherit that.
    const bool vague = !byContent.isValid() || byContent.isDefault()
        || byContent.name() == QLatin1String("text/plain");
    if (vague && byName.isValid() && !byName.isDefault()
        && (!byContent.isValid() || byContent.isDefault() || byName.inherits(byContent.name())))
        return byName.name().toLatin1();
    if (byContent.isValid())
        return byContent.name().toLatin1();
    return QByteArrayLiteral("application/octet-stream");
}

bool isPictureType(const QMimeType &type)
{
    if (type.name().startsWith(QLatin1String("image/")))
        return true;
    // A type whose own name does not begin with "image/" still counts when one of its ancestors
    // does.
    const QStringList parents = type.allAncestors();
    return std::any_of(parents.begin(), parents.end(),
                       [](const QString &name) { return name.startsWith(QLatin1String("image/")); });
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// A file compared with what the record says went out with it.
QString whyNotAsRecorded(const QString &what, const VersionExtras::File &recorded,
                         const QByteArray &data)
{
    // The size goes first: where it differs, the digest need not be worked out, and the message
    // below names the size as what changed.
    if (data.size() == recorded.size && sha256Of(data) == recorded.sha256)
        return {};
    // One arg call takes all three values, so a "%1" within a file name is left as it is and not
    // filled in turn.
    return QStringLiteral("The %1 %2 has changed since the broadcast started (its %3 differs): "
                          "nothing was sent. Put back the file as it was, or send the message "
                          "as a new broadcast.")
        .arg(what, quoted(recorded.name),
             data.size() == recorded.size ? QStringLiteral("content") : QStringLiteral("size"));
}

QString goneSinceStart(const QString &what, const VersionExtras::File &recorded, const QString &why)
{
    return QStringLiteral("The %1 %2 (%3) cannot be read since the broadcast started: %4. "
                          "Nothing was sent. Put back the file as it was, or send the message "
                          "as a new broadcast.")
        .arg(what, quoted(recorded.name), recorded.path, why);
}

// A scheme ("file:", "C:") or a leading "/": not a path within a folder.
bool isRelativePath(const QString &path)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    // "pics/a.png" passes; "/a.png", "C:/a.png" and an empty reference do not. A ".." is not
    // caught here but in findPicture, once the path is cleaned.
    return !path.isEmpty() && !path.startsWith(QLatin1Char('/'))
        && !path.startsWith(QLatin1Char('\\')) && !scheme.match(path).hasMatch();
}

// What a picture's reference leads to: the file in the HTML file's folder
// or below, its bytes and type; else why it cannot go.
struct Picture
{
    QString path; // absolute, cleaned: what the record keeps
    QString key;  // canonical: one part per file however it is named
    QString name;
    QByteArray data;
    QByteArray contentType;
};

// Returns an empty string when the picture can go. The checks run from the text of the reference
// to the file itself: its form, its cleaned path, its existence, its real place and last its
// bytes. Name, key and content type are set on success alone.
QString findPicture(const QString &reference, const QString &folder, const QString &canonicalFolder,
                    Picture *picture)
{
    const QString named = quoted(reference);
    const QString outside =
        QStringLiteral("The picture %1 lies outside the HTML file's folder: put it in that folder "
                       "or below it and name it by a path from there.")
            .arg(named);
    if (!isRelativePath(reference))
        return outside;
    // "a.png?v=2#top" becomes "a.png". A reference of just "#top" leaves nothing, so the path is
    // the folder itself and the check below refuses it.
    QString relative = reference.section(QLatin1Char('#'), 0, 0).section(QLatin1Char('?'), 0, 0);
    QString path = QDir::cleanPath(folder + QLatin1Char('/') + relative);
    // A browser reads "%20" in an address as a space.
    if (!QFileInfo::exists(path) && relative.contains(QLatin1Char('%'))) {
        // Decoded only when no file has the literal name, so a file really called "a%20b.png" is
        // still found. Decoding can bring in a "..", hence the second cleaning ahead of the folder
        // check.
        relative = QUrl::fromPercentEncoding(relative.toUtf8());
        path = QDir::cleanPath(folder + QLatin1Char('/') + relative);
    }
    // cleanPath has resolved any "..": from /home/mail, "../a.png" gives /home/a.png and is
    // refused. The slash after the folder keeps a neighbour such as /home/mail2 from matching.
    if (!path.startsWith(folder + QLatin1Char('/')))
        return outside;
    // Set before the file is looked at: htmlFile finds the record's entry by this path even when
    // the picture is gone. A reference refused above leaves it empty.
    picture->path = path;
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("The picture %1 is not there (%2): put it there or mend the HTML "
                              "file.")
            .arg(named, path);
    // A link in the folder that leads out of it is outside too.
    const QString canonical = info.canonicalFilePath();
    // Both sides are canonical, so a folder that is itself reached through a link still matches
    // its own files.
    if (canonical.isEmpty() || !canonical.startsWith(canonicalFolder + QLatin1Char('/')))
        return outside;
    if (!info.isFile())
        return QStringLiteral("%1 is not a picture.").arg(named);
    QString why;
    if (!readWhole(path, &picture->data, &why))
        return QStringLiteral("The picture %1 (%2) cannot be read: %3.").arg(named, path, why);
    // By the bytes alone: a text file renamed to "a.png" is refused.
    const QMimeType type = QMimeDatabase().mimeTypeForData(picture->data);
    if (!isPictureType(type))
        return QStringLiteral("%1 is not a picture.").arg(named);
    // Many mail programs show no SVG, and one can carry scripts.
    if (type.name() == QLatin1String("image/svg+xml") || type.inherits(QStringLiteral("image/svg+xml")))
        return QStringLiteral("%1 is an SVG drawing, which many mail programs do not show: use a "
                              "PNG or JPEG picture instead.")
            .arg(named);
    picture->path = path;
    picture->key = canonical;
    picture->name = info.fileName();
    picture->contentType = type.name().toLatin1();
    return {};
}

QByteArray randomPart()
{
    return QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

} // namespace

// What prepare and prepareRecorded share: one way to the HTML version.
struct RichContent::Builder
{
    RichContent content;
    QStringList problems;
    MimeParts::Files files;

    // To be called last and once, since it moves the files out. With no files m_files stays null,
    // which isPlain and question take as none.
    void finish()
    {
        content.m_problem = problems.join(QLatin1Char('\n'));
        if (!files.isEmpty())
            content.m_files = std::make_shared<const MimeParts::Files>(std::move(files));
    }

    void markdown(const QString &typedBody, bool fillPlaceholders)
    {
        content.m_htmlVersion = MessageSettings::HtmlVersion::Markdown;
        content.m_extras.html = VersionExtras::Html::Markdown;
        content.m_extras.htmlSource = typedBody;
        MarkdownHtml::Rendered rendered = MarkdownHtml::render(typedBody, fillPlaceholders);
        problems << rendered.problems;
        // The template's own problem is added only when rendering reported none, so that one cause
        // does not fill several lines.
        if (rendered.problems.isEmpty() && !rendered.html.problem().isEmpty())
            problems << rendered.html.problem();
        content.m_html = std::move(rendered.html);
        // Noting what was rendered spares the first htmlFor call with the same text and switch a
        // second rendering.
        content.m_renderedFor = typedBody;
        content.m_renderedWithPlaceholders = fillPlaceholders;
    }

    // The HTML file's text (as read, or as recorded) with its pictures;
    // recorded: the files the record names, each to be as it was then.
    void htmlFile(const QString &htmlPath, const QString &text, const QString &typedBody,
                  bool fillPlaceholders, const QVector<VersionExtras::File> *recorded)
    {
        content.m_htmlVersion = MessageSettings::HtmlVersion::File;
        content.m_extras.html = VersionExtras::Html::File;
        // The text with its own picture references, not the content ids put in below:
        // prepareRecorded scans it again and has to find the files by them.
        content.m_extras.htmlSource = text;
        content.m_extras.htmlFile = htmlPath;
        // Spaces and line breaks alone count as no message. The work goes on after this, so that
        // the user sees the file's problems in the same go.
        if (typedBody.trimmed().isEmpty())
            problems << QStringLiteral("An HTML file goes with the typed message as its plain "
                                       "version: type the message first.");
        const HtmlFile::Scan scan = HtmlFile::scan(text);
        for (const QString &refused : scan.refused)
            problems << QStringLiteral("The HTML file cannot go in a message with %1: take it out "
                                       "of the file.")
                            .arg(refused);

        const QFileInfo info(htmlPath);
        const QString folder = QDir::cleanPath(info.absolutePath());
        // The canonical path is empty when the folder does not exist. Left so, the prefix in
        // findPicture would be a bare "/", with which any absolute Unix path begins.
        QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
        if (canonicalFolder.isEmpty())
            canonicalFolder = folder;
        const QByteArray random = randomPart();
        QHash<QString, QByteArray> idByKey;
        // One entry for each reference, in the order of scan.pictures: a refused picture adds an
        // empty id to keep the two lists in step for withContentIds.
        QList<QByteArray> ids;
        for (const HtmlFile::Reference &reference : scan.pictures) {
            Picture picture;
            QString why = findPicture(reference.path, folder, canonicalFolder, &picture);
            // With a record there are four cases. A recorded picture that fails is reported as
            // gone, and one that reads well is compared with its digest. A picture the record does
            // not have is refused even though it reads well, and if it fails too, the reason from
            // findPicture stands.
            if (recorded) {
                const VersionExtras::File *then = nullptr;
                for (const VersionExtras::File &file : *recorded)
                    if (file.picture && !picture.path.isEmpty() && file.path == picture.path)
                        then = &file;
                if (then && !why.isEmpty())
                    why = goneSinceStart(QStringLiteral("picture"), *then,
                                         QFileInfo::exists(then->path)
                                             ? QStringLiteral("it is no longer a picture in the "
                                                              "HTML file's folder")
                                             : QStringLiteral("there is no file by that name"));
                else if (then)
                    why = whyNotAsRecorded(QStringLiteral("picture"), *then, picture.data);
                else if (why.isEmpty())
                    why = QStringLiteral("The picture %1 was not sent with this message before: "
                                         "nothing was sent. Send the message as a new broadcast.")
                              .arg(quoted(reference.path));
            }
            if (!why.isEmpty()) {
                // A broken picture used five times in the HTML is reported once.
                if (!problems.contains(why))
                    problems << why;
                ids << QByteArray();
                continue;
            }
            // The key is the canonical path, so "a.png" and "./a.png" share one id and the file is
            // encoded once.
            if (const auto found = idByKey.constFind(picture.key); found != idByKey.cend()) {
                ids << *found;
                continue;
            }
            // Numbered by distinct files: for references a, b, a the ids start with p1, p2 and p1
            // again. The random part is common to all ids of this content.
            const QByteArray id = "p" + QByteArray::number(idByKey.size() + 1) + '.' + random
                + "@quillora";
            idByKey.insert(picture.key, id);
            ids << id;
            files.pictures.append(
                MimeParts::encodeFile(picture.name, picture.contentType, picture.data, id));
            // The leading true marks a picture; prepareRecorded goes by it to leave this entry out
            // of the attachments.
            content.m_extras.files.append({true, picture.path, picture.name,
                                           qint64(picture.data.size()), sha256Of(picture.data)});
        }
        content.m_htmlFileText = HtmlFile::withContentIds(text, scan.pictures, ids);
        content.m_html = HtmlTemplate::fromHtml(content.m_htmlFileText, fillPlaceholders);
        // m_renderedFor stays unset, because an HTML file's template does not depend on the typed
        // text.
        content.m_renderedWithPlaceholders = fillPlaceholders;
        if (!content.m_html.problem().isEmpty())
            problems << content.m_html.problem();
    }

    void readHtmlFile(const QString &path, const QString &typedBody, bool fillPlaceholders)
    {
        // The version is set to File even without a path, so hasHtml() stays true and the content
        // does not pass for a plain message.
        if (path.trimmed().isEmpty()) {
            content.m_htmlVersion = MessageSettings::HtmlVersion::File;
            content.m_extras.html = VersionExtras::Html::File;
            problems << QStringLiteral("No HTML file is chosen: choose one under %1.").arg(kTheOptions);
            return;
        }
        QByteArray data;
        QString why;
        QString text;
        const QString name = quoted(QFileInfo(path).fileName());
        if (!readWhole(path, &data, &why)) {
            problems << QStringLiteral("The HTML file %1 (%2) cannot be read: %3. Put it back or "
                                       "choose another under %4.")
                            .arg(name, path, why, kTheOptions);
        } else {
            QStringDecoder utf8(QStringDecoder::Utf8);
            // decode converts only as its result is stored in the string, so hasError has to be
            // asked after this line.
            text = utf8.decode(data);
            if (utf8.hasError()) {
                problems << QStringLiteral("The HTML file %1 (%2) is not UTF-8 text: save it as "
                                           "UTF-8, then choose it again.")
                                .arg(name, path);
                // Text with wrong characters would bring follow-on problems. htmlFile still runs
                // on the empty text and checks the typed message.
                text.clear();
            }
        }
        htmlFile(path, text, typedBody, fillPlaceholders, nullptr);
    }

    // recorded is null for a new broadcast. A failure adds to neither files nor the record's list,
    // so those two stay in step.
    void attachment(const QString &path, const VersionExtras::File *recorded)
    {
        const QString name = QFileInfo(path).fileName();
        QByteArray data;
        QString why;
        if (!readWhole(path, &data, &why)) {
            problems << (recorded ? goneSinceStart(QStringLiteral("attachment"), *recorded, why)
                                  : QStringLiteral("The attachment %1 (%2) cannot be read: %3. Put "
                                                   "it back or remove it under %4.")
                                        .arg(quoted(name), path, why, kTheAttachments));
            return;
        }
        // Compared before encoding, so a changed file never gets among the attachments.
        if (recorded) {
            if (const QString changed = whyNotAsRecorded(QStringLiteral("attachment"), *recorded, data);
                !changed.isEmpty()) {
                problems << changed;
                return;
            }
        }
        files.attachments.append(MimeParts::encodeFile(name, contentTypeOf(name, data), data));
        content.m_extras.files.append({false, path, name, qint64(data.size()), sha256Of(data)});
    }
};

QString RichContent::whyHtmlUnusable(const MessageSettings &options, const QString &typedBody)
{
    // No attachments are passed, so their problems do not show up here. Each call reads the HTML
    // file and its pictures afresh.
    return prepare(options, {}, typedBody).problem();
}

RichContent RichContent::prepare(const MessageSettings &options, const QStringList &attachments,
                                 const QString &typedBody)
{
    Builder builder;
    switch (options.htmlVersion) {
    case MessageSettings::HtmlVersion::Markdown:
        builder.markdown(typedBody, options.fillPlaceholders);
        break;
    case MessageSettings::HtmlVersion::File:
        builder.readHtmlFile(options.htmlFile, typedBody, options.fillPlaceholders);
        break;
    case MessageSettings::HtmlVersion::None:
        break;
    }
    // After the HTML version, so its problems come first in problem().
    for (const QString &path : attachments)
        builder.attachment(path, nullptr);
    builder.finish();
    return builder.content;
}

RichContent RichContent::prepareRecorded(const VersionExtras &recorded, const QString &typedBody,
                                         bool fillPlaceholders)
{
    Builder builder;
    switch (recorded.html) {
    case VersionExtras::Html::Markdown:
        // Rendered from typedBody, not from the recorded source.
        builder.markdown(typedBody, fillPlaceholders);
        break;
    case VersionExtras::Html::File:
        // The HTML text comes from the record and its file is not read again; the path serves to
        // find the folder of the pictures.
        builder.htmlFile(recorded.htmlFile, recorded.htmlSource, typedBody, fillPlaceholders,
                         &recorded.files);
        break;
    case VersionExtras::Html::None:
        break;
    }
    // The pictures were checked through the HTML text above.
    for (const VersionExtras::File &file : recorded.files)
        if (!file.picture)
            builder.attachment(file.path, &file);
    builder.finish();
    // What went out then, word for word: the record sees no new version.
    builder.content.m_extras = recorded;
    return builder.content;
}

// Though const, this writes the cached template. The reference returned is to that one member, so
// a call with another text or switch changes what an earlier caller still holds. Without an HTML
// version it is an empty template.
const HtmlTemplate &RichContent::htmlFor(const QString &typedBody, bool fillPlaceholders) const
{
    if (m_htmlVersion == MessageSettings::HtmlVersion::Markdown
        && (typedBody != m_renderedFor || fillPlaceholders != m_renderedWithPlaceholders)) {
        m_html = MarkdownHtml::render(typedBody, fillPlaceholders).html;
        m_renderedFor = typedBody;
        m_renderedWithPlaceholders = fillPlaceholders;
    } else if (m_htmlVersion == MessageSettings::HtmlVersion::File
               && fillPlaceholders != m_renderedWithPlaceholders) {
        // Built from the text that already has the content ids in place, so they keep matching the
        // encoded pictures.
        m_html = HtmlTemplate::fromHtml(m_htmlFileText, fillPlaceholders);
        m_renderedWithPlaceholders = fillPlaceholders;
    }
    return m_html;
}

QString RichContent::question(qint64 messageSize, qint64 htmlSize) const
{
    QStringList sentences;
    const int count = m_files ? int(m_files->attachments.size()) : 0;
    if (count > 0) {
        QStringList named;
        // The size shown is that of the encoded file, as it adds to the message, not the size on
        // disk.
        for (const MimeParts::EncodedFile &file : m_files->attachments)
            named << QStringLiteral("%1 (%2)").arg(
                file.name, MimeParts::readableSize(MimeParts::encodedSize(file.size)));
        const QString list = named.join(QStringLiteral(", "));
        sentences << (count == 1 ? QStringLiteral("This message carries 1 attachment: %1.").arg(list)
                                 : QStringLiteral("This message carries %1 attachments: %2.")
                                       .arg(QString::number(count), list));
    }
    // Strictly over: 10,000,000 bytes bring no warning, 10,000,001 do.
    if (messageSize > kLargeMessage)
        sentences << QStringLiteral("The whole message is %1: most providers refuse messages over "
                                    "20 to 25 MB, and a large file to many people is better sent "
                                    "as a link.")
                         .arg(MimeParts::readableSize(messageSize));
    if (htmlSize > kLargeHtml)
        sentences << QStringLiteral("Its HTML version is %1: Gmail shows only the start of a "
                                    "message whose HTML is over about 100 KB.")
                         .arg(MimeParts::readableSize(htmlSize));
    if (sentences.isEmpty())
        return {};
    // "them" means several attachments; with one or none, the question is about the message.
    sentences << (count > 1 ? QStringLiteral("Send them?") : QStringLiteral("Send it?"));
    return sentences.join(QLatin1Char(' '));
}
