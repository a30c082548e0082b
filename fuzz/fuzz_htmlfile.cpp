// An HTML file the user chose: scanning any text never crashes and ends;
// each picture's span lies in the text, in order, without overlap;
// replacing the spans by content ids leaves the rest byte
// for byte and the scan of the result finds no relative picture left. The
// template of any text fills with any value, and a value brings no "<"
// and no quote into it. The same text as Markdown, with nothing refused,
// makes a page the scan refuses nothing of (typed HTML is text).
#include "fuzzsupport.h"
#include "smtp/htmlfile.h"
#include "smtp/htmltemplate.h"
#include "smtp/markdownhtml.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool utf16 = input.ConsumeBool();
    const QString value = FuzzSupport::text(input.ConsumeRandomLengthString(64), utf16);
    const QString html = FuzzSupport::text(input.ConsumeRemainingBytesAsString(), utf16);

    const HtmlFile::Scan found = HtmlFile::scan(html);
    qsizetype end = 0;
    QList<QByteArray> ids;
    qsizetype kept = html.size();
    for (const HtmlFile::Reference &picture : found.pictures) {
        FUZZ_CHECK(picture.start >= end && picture.length >= 0
                       && picture.start + picture.length <= html.size(),
                   "a picture's span lies in the text, after the one before");
        FUZZ_CHECK(picture.line >= 1, "a picture has a line");
        FUZZ_CHECK(!picture.path.trimmed().isEmpty(), "a picture has a path");
        end = picture.start + picture.length;
        ids.append("p" + QByteArray::number(ids.size()) + "@x");
        kept -= picture.length;
    }
    for (const QString &reason : found.refused)
        FUZZ_CHECK(reason.contains(QLatin1String(" on line ")), "a reason names its line");

    const QString replaced = HtmlFile::withContentIds(html, found.pictures, ids);
    qsizetype added = 0;
    for (const QByteArray &id : std::as_const(ids))
        added += 4 + id.size();
    FUZZ_CHECK(replaced.size() == kept + added, "only the spans replaced");
    if (!found.pictures.isEmpty()) {
        const HtmlFile::Reference &first = found.pictures.first();
        FUZZ_CHECK(replaced.left(first.start) == html.left(first.start), "the text before as it was");
        const HtmlFile::Reference &last = found.pictures.last();
        FUZZ_CHECK(replaced.right(html.size() - last.start - last.length)
                       == html.mid(last.start + last.length),
                   "the text after as it was");
        FUZZ_CHECK(HtmlFile::scan(replaced).pictures.isEmpty(), "no relative picture left");
    }

    // Any text as a template, any value in each slot: a value, escaped or
    // percent-encoded, brings no markup of its own.
    const auto checkFilled = [&](const HtmlTemplate &t) {
        QHash<QString, QString> values;
        for (const QString &name : t.fieldsUsed())
            values.insert(name.toLower(), value);
        const QString filled = t.fill(value, values);
        const QString bare = t.fill(QString(), {});
        FUZZ_CHECK(filled.count(QLatin1Char('<')) == bare.count(QLatin1Char('<')), "no \"<\" from a value");
        FUZZ_CHECK(filled.count(QLatin1Char('"')) == bare.count(QLatin1Char('"')), "no quote from a value");
        FUZZ_CHECK(filled.count(QLatin1Char('\'')) == bare.count(QLatin1Char('\'')), "no quote from a value");
        return bare;
    };
    const HtmlTemplate t = HtmlTemplate::fromHtml(html, true);
    if (t.problem().isEmpty())
        checkFilled(t);
    else
        FUZZ_CHECK(t.isEmpty(), "a template with a problem is empty");

    for (const bool placeholders : {false, true}) {
        const MarkdownHtml::Rendered rendered = MarkdownHtml::render(html, placeholders);
        if (!rendered.html.problem().isEmpty()) {
            FUZZ_CHECK(!rendered.problems.isEmpty() && rendered.html.isEmpty(),
                       "a Markdown text with a problem says so and has no HTML");
            continue;
        }
        const QString page = checkFilled(rendered.html);
        if (rendered.problems.isEmpty())
            FUZZ_CHECK(HtmlFile::scan(page).refused.isEmpty(), "no typed HTML passes through");
    }
    return 0;
}
