/*
 * Reads HTML meant for a mail, finds what must not go out in it, and swaps its local pictures for
 * "cid:" references. scan walks the start tags once, noting attributes as offsets into the text;
 * their values are decoded before their scheme is judged. It yields reasons for refusal and the
 * spans of picture addresses. withContentIds then overwrites those spans, so it must be given the
 * very text that was scanned, with one content ID per picture in the same order.
 */
#include "smtp/htmlfile.h"

#include <algorithm>

namespace HtmlFile {

namespace {

// The white space of HTML syntax only. QChar::isSpace would also take a no-break space, and so end
// a name or an unquoted value where a browser does not.
bool isSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f';
}

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool isAsciiDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return isAsciiDigit(c) || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// Folds ASCII letters only, as HTML does for names. QString::toLower would also turn the Kelvin
// sign (U+212A) into "k" and make a different name match.
QString lower(QString text)
{
    for (QChar &c : text)
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    return text;
}

// The named references that matter in an address, those used to hide a
// scheme among them.
struct Named
{
    const char *name;
    char16_t value;
};
// Matched with their case and only when a ";" follows.
constexpr Named kNamed[] = {
    {"amp", '&'},  {"lt", '<'},      {"gt", '>'},      {"quot", '"'},  {"apos", '\''},
    {"nbsp", 0xA0}, {"Tab", '\t'},   {"NewLine", '\n'}, {"colon", ':'}, {"sol", '/'},
    {"lpar", '('}, {"rpar", ')'},    {"period", '.'},  {"comma", ','}, {"num", '#'},
    {"excl", '!'}, {"quest", '?'},   {"equals", '='},  {"percnt", '%'}, {"semi", ';'},
};

// An attribute's value with its character references decoded, as a browser
// reads it: numeric ones with or without their ";".
QString decoded(const QString &value)
{
    if (!value.contains(QLatin1Char('&')))
        return value;
    QString out;
    out.reserve(value.size());
    const qsizetype size = value.size();
    // One pass, and what is decoded is not read again: "&amp;colon;" becomes "&colon;", not ":".
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('&')) {
            out += c;
            continue;
        }
        if (i + 1 < size && value.at(i + 1) == QLatin1Char('#')) {
            qsizetype j = i + 2;
            const bool hex = j < size && (value.at(j) == QLatin1Char('x') || value.at(j) == QLatin1Char('X'));
            if (hex)
                ++j;
            const qsizetype digits = j;
            uint code = 0;
            while (j < size && (hex ? isHexDigit(value.at(j)) : isAsciiDigit(value.at(j)))) {
                const uint d = isAsciiDigit(value.at(j)) ? value.at(j).unicode() - '0'
                                                         : (value.at(j).unicode() | 0x20) - 'a' + 10;
                // Held at 0x110000, one past the last code point, so a long run of digits cannot
                // wrap round to a valid character. The range check below then turns it into
                // U+FFFD.
                code = std::min<uint>(code * (hex ? 16 : 10) + d, 0x110000);
                ++j;
            }
            // No digits, as in "&#;": the "&" stays as text, and the characters after it are
            // copied by the next turns of the loop.
            if (j == digits) {
                out += c;
                continue;
            }
            if (j < size && value.at(j) == QLatin1Char(';'))
                ++j;
            if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                code = 0xFFFD;
            // A code point above 0xFFFF takes two QChars, which fromUcs4 produces.
            out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
            // The loop's own ++i steps onto j. In "&#106;a" the digits end at 5, the ";" moves j
            // to 6, i becomes 5, and the next turn reads the "a".
            i = j - 1;
            continue;
        }
        bool found = false;
        for (const Named &named : kNamed) {
            const QLatin1String name(named.name);
            if (value.mid(i + 1, name.size()) == name && i + 1 + name.size() < size
                && value.at(i + 1 + name.size()) == QLatin1Char(';')) {
                out += QChar(named.value);
                // Leaves i on the ";": for "&colon;" at 0 that is 5 + 1 = 6.
                i += name.size() + 1;
                found = true;
                break;
            }
        }
        if (!found)
            out += c;
    }
    return out;
}

// What a value shows in a reason: short, on one line.
QString shown(const QString &value)
{
    constexpr qsizetype kShown = 40;
    QString s = value.size() > kShown ? value.left(kShown) + QStringLiteral("...") : value;
    for (QChar &c : s)
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    return s;
}

// Whether an address names a scheme of its own (http:, cid:, mailto:...).
bool hasScheme(const QString &address)
{
    QString scheme;
    for (const QChar c : address) {
        // A colon counts only after a letter-led run of scheme characters. "C:/a.png" therefore
        // has a scheme, while "a/b:c.png" has none, as its "/" ends the search first.
        if (c == QLatin1Char(':'))
            return !scheme.isEmpty() && isAsciiLetter(scheme.at(0));
        // Browsers drop these within an address, so a scheme broken over two lines is still seen.
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            continue;
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != QLatin1Char('+') && c != QLatin1Char('-')
            && c != QLatin1Char('.'))
            return false;
        scheme += c;
    }
    return false;
}

// Counts lines up to a position; positions asked only grow.
class Lines
{
public:
    explicit Lines(const QString &text) : m_text(text) {}
    int at(qsizetype position)
    {
        // An earlier position starts the count again: the answer stays right, at the cost of a
        // second walk.
        if (position < m_at) {
            m_at = 0;
            m_line = 1;
        }
        for (; m_at < position && m_at < m_text.size(); ++m_at)
            if (m_text.at(m_at) == QLatin1Char('\n'))
                ++m_line;
        return m_line;
    }

private:
    // A reference, not a copy: the text must outlive this object and stay unchanged.
    const QString &m_text;
    qsizetype m_at = 0;
    int m_line = 1;
};

const QString kScripts = QStringLiteral("scripts do not run in mail programs and mark the message as spam");

// Expects a lower-case name; an empty answer means the element is allowed.
QString whyRefused(const QString &element)
{
    if (element == QLatin1String("script"))
        return kScripts;
    if (element == QLatin1String("iframe"))
        return QStringLiteral("mail programs do not show other pages inside a message");
    if (element == QLatin1String("object") || element == QLatin1String("embed"))
        return QStringLiteral("mail programs do not run plugins");
    if (element == QLatin1String("form"))
        return QStringLiteral("forms do not work in mail programs and mark the message as spam");
    return {};
}

bool isAddressAttribute(const QString &name)
{
    return name == QLatin1String("href") || name == QLatin1String("src")
        || name == QLatin1String("action") || name == QLatin1String("formaction")
        || name == QLatin1String("background") || name == QLatin1String("poster")
        || name == QLatin1String("xlink:href");
}

bool isRawText(const QString &element)
{
    return element == QLatin1String("script") || element == QLatin1String("style")
        || element == QLatin1String("textarea") || element == QLatin1String("title");
}

// Offsets rather than text, because a picture's raw span must be replaced later and the decoded
// value may be shorter. The span leaves out the quotes.
struct Attribute
{
    QString name; // lower case
    qsizetype nameAt = 0;
    qsizetype valueAt = 0;
    qsizetype valueLength = 0;
    bool hasValue = false;
};

} // namespace

// Expects a value whose character references are already decoded: an encoded colon would not be
// seen here. Gives the refused scheme in lower case, or nothing.
QString refusedScheme(const QString &address)
{
    QString scheme;
    for (const QChar c : address) {
        if (c == QLatin1Char(':'))
            break;
        // Browsers drop spaces and controls around an address, and tabs and
        // line breaks within it.
        if (c.unicode() <= 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            continue;
        // A "/", "?" or "#" before the colon makes the address relative, so "a/data:x" passes. The
        // length check stops early on long values; the longest refused scheme has 10 characters.
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')
            || scheme.size() > 16)
            return {};
        scheme += c;
    }
    // Without a colon the loop has gathered the whole address, and a file simply named "data"
    // would be refused.
    if (!address.contains(QLatin1Char(':')))
        return {};
    scheme = lower(scheme);
    if (scheme == QLatin1String("javascript") || scheme == QLatin1String("vbscript")
        || scheme == QLatin1String("data"))
        return scheme;
    return {};
}

Scan scan(const QString &html)
{
    Scan result;
    Lines lines(html);
    const qsizetype size = html.size();
    qsizetype i = 0;
    QVector<Attribute> attributes;
    while (i < size) {
        i = html.indexOf(QLatin1Char('<'), i);
        if (i < 0)
            break;
        if (html.mid(i, 4) == QLatin1String("<!--")) {
            const qsizetype end = html.indexOf(QLatin1String("-->"), i + 4);
            // An unclosed comment takes the rest of the text, which ends the scan.
            i = end < 0 ? size : end + 3;
            continue;
        }
        // Declarations and end tags carry nothing to check, so they are skipped up to the next
        // ">".
        if (i + 1 < size
            && (html.at(i + 1) == QLatin1Char('!') || html.at(i + 1) == QLatin1Char('?')
                || html.at(i + 1) == QLatin1Char('/'))) {
            const qsizetype end = html.indexOf(QLatin1Char('>'), i + 2);
            i = end < 0 ? size : end + 1;
            continue;
        }
        if (i + 1 >= size || !isAsciiLetter(html.at(i + 1))) {
            // A bare "<", as in "a < b", is text. Without this step indexOf would find the same
            // one forever.
            ++i;
            continue;
        }
        // A start tag: its name, then its attributes.
        const qsizetype tagAt = i;
        qsizetype j = i + 1;
        while (j < size && !isSpace(html.at(j)) && html.at(j) != QLatin1Char('/')
               && html.at(j) != QLatin1Char('>'))
            ++j;
        const QString element = lower(html.mid(i + 1, j - i - 1));
        attributes.clear();
        // A ">" inside quotes does not end the tag, because j jumps past each quoted value:
        // alt="a>b" is read whole.
        while (j < size && html.at(j) != QLatin1Char('>')) {
            if (isSpace(html.at(j)) || html.at(j) == QLatin1Char('/')) {
                ++j;
                continue;
            }
            Attribute attribute;
            attribute.nameAt = j;
            ++j; // a name's first character may be "="
            while (j < size && !isSpace(html.at(j)) && html.at(j) != QLatin1Char('/')
                   && html.at(j) != QLatin1Char('>') && html.at(j) != QLatin1Char('='))
                ++j;
            attribute.name = lower(html.mid(attribute.nameAt, j - attribute.nameAt));
            // k looks ahead for a "=" that may follow spaces. If there is none, j stays at the end
            // of the name, so in "disabled value=x" the second word becomes an attribute of its
            // own.
            qsizetype k = j;
            while (k < size && isSpace(html.at(k)))
                ++k;
            if (k < size && html.at(k) == QLatin1Char('=')) {
                ++k;
                while (k < size && isSpace(html.at(k)))
                    ++k;
                attribute.hasValue = true;
                if (k < size && (html.at(k) == QLatin1Char('"') || html.at(k) == QLatin1Char('\''))) {
                    const qsizetype close = html.indexOf(html.at(k), k + 1);
                    attribute.valueAt = k + 1;
                    // An unclosed quote makes the value run to the end of the text.
                    attribute.valueLength = (close < 0 ? size : close) - attribute.valueAt;
                    j = close < 0 ? size : close + 1;
                } else {
                    attribute.valueAt = k;
                    // A "/" does not end an unquoted value, so src=a/b.png is kept whole.
                    while (k < size && !isSpace(html.at(k)) && html.at(k) != QLatin1Char('>'))
                        ++k;
                    attribute.valueLength = k - attribute.valueAt;
                    j = k;
                }
            }
            attributes.append(attribute);
        }
        // A tag cut off by the end of the text is still checked below.
        i = j < size ? j + 1 : size;

        const QString why = whyRefused(element);
        // A refused element does not end the work on its tag: its attributes are checked too, so
        // one tag can give several reasons.
        if (!why.isEmpty())
            result.refused.append(QStringLiteral("<%1> on line %2 (%3)")
                                      .arg(element)
                                      .arg(lines.at(tagAt))
                                      .arg(why));
        for (const Attribute &attribute : std::as_const(attributes)) {
            const int line = lines.at(attribute.nameAt);
            // Goes by the prefix, so no list of event names has to be kept.
            if (attribute.name.startsWith(QLatin1String("on"))) {
                result.refused.append(QStringLiteral("%1= on line %2 (%3)")
                                          .arg(attribute.name)
                                          .arg(line)
                                          .arg(kScripts));
                continue;
            }
            if (!attribute.hasValue || !isAddressAttribute(attribute.name))
                continue;
            // Decoded first, as a browser does before it follows the address.
            const QString value = decoded(html.mid(attribute.valueAt, attribute.valueLength));
            if (!refusedScheme(value).isEmpty()) {
                result.refused.append(QStringLiteral("%1=\"%2\" on line %3 (addresses that run "
                                                     "code or carry their content are refused: "
                                                     "use an https address or a file beside "
                                                     "the HTML file)")
                                          .arg(attribute.name, shown(value.trimmed()))
                                          .arg(line));
                continue;
            }
            if (element != QLatin1String("img") || attribute.name != QLatin1String("src"))
                continue;
            const QString path = value.trimmed();
            // Only relative paths are kept as pictures. The "/" test covers "//host/a.png" as
            // well.
            if (path.isEmpty() || hasScheme(path) || path.startsWith(QLatin1Char('/'))
                || path.startsWith(QLatin1Char('\\')) || path.startsWith(QLatin1Char('#')))
                continue;
            // The path is decoded and trimmed, but the span is the raw value: "a&amp;b.png" gives
            // the path "a&b.png" (7 characters) with a length of 11, so the replacement leaves
            // nothing behind.
            result.pictures.append({path, attribute.valueAt, attribute.valueLength, line});
        }
        if (isRawText(element) && i < size) {
            // Its text is no markup: up to its end tag.
            const qsizetype end = html.indexOf(QLatin1String("</") + element, i, Qt::CaseInsensitive);
            // Stops on the "<" of the end tag, which the next turn skips like other end tags.
            // Without the jump, "if (a<b)" in a script would be read as a tag. With no end tag the
            // scan is over.
            i = end < 0 ? size : end;
        }
    }
    return result;
}

QString withContentIds(const QString &html, const QVector<Reference> &pictures,
                       const QList<QByteArray> &contentIds)
{
    QVector<int> order;
    // Pictures and IDs are paired by index; those beyond the shorter list are ignored.
    const int count = int(std::min<qsizetype>(pictures.size(), contentIds.size()));
    for (int n = 0; n < count; ++n)
        order.append(n);
    // Last span first: a replacement changes the text's length, which would shift the offsets
    // after it. With starts 10 and 50, the one at 50 goes first and 10 still holds.
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return pictures.at(a).start > pictures.at(b).start; });
    QString out = html;
    qsizetype limit = out.size();
    for (const int n : std::as_const(order)) {
        const Reference &picture = pictures.at(n);
        // A span that does not fit (or overlaps the one after it) is left alone.
        if (picture.start < 0 || picture.length < 0 || picture.start + picture.length > limit)
            continue;
        // In <img src="a.png"> the span is 5 characters from 10, so only the text between the
        // quotes changes. The ID goes in as given, with nothing escaped or stripped.
        out.replace(picture.start, picture.length,
                    QStringLiteral("cid:") + QString::fromLatin1(contentIds.at(n)));
        // The next span must end at or before this start, so a repeated span is not written twice.
        limit = picture.start;
    }
    return out;
}

} // namespace HtmlFile
