#include "smtp/htmltemplate.h"

#include <algorithm>

namespace {

const QString kEmail = QStringLiteral("email");

// As Placeholders folds a name: ASCII letters to lower case.
QString keyOf(const QString &name)
{
    QString key = name;
    for (QChar &c : key)
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    return key;
}

bool isBlank(const QString &value)
{
    return std::all_of(value.cbegin(), value.cend(), [](QChar c) { return c.isSpace(); });
}

bool isSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f';
}

bool isControl(char16_t u)
{
    return (u < 0x20 && u != '\t' && u != '\n') || (u >= 0x7F && u <= 0x9F) || u == 0x2028
        || u == 0x2029;
}

void appendEscaped(QString *out, const QString &text, bool controlsAsSpaces)
{
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out->append(QLatin1String("&amp;")); break;
        case '<': out->append(QLatin1String("&lt;")); break;
        case '>': out->append(QLatin1String("&gt;")); break;
        case '"': out->append(QLatin1String("&quot;")); break;
        case '\'': out->append(QLatin1String("&#39;")); break;
        default: out->append(controlsAsSpaces && isControl(c.unicode()) ? QChar(QLatin1Char(' ')) : c);
        }
    }
}

// Where each placeholder of a text that parsed stands: its offset. Parsing
// succeeded, so "{{" and "}}" are braces and any other "{" runs to its "}".
QVector<qsizetype> placeholderOffsets(const QString &html)
{
    QVector<qsizetype> offsets;
    for (qsizetype i = 0; i < html.size(); ++i) {
        const QChar c = html.at(i);
        if ((c == QLatin1Char('{') || c == QLatin1Char('}')) && i + 1 < html.size()
            && html.at(i + 1) == c) {
            ++i;
        } else if (c == QLatin1Char('{')) {
            offsets.append(i);
            i = html.indexOf(QLatin1Char('}'), i);
        }
    }
    return offsets;
}

// Whether a placeholder in an address stands where its scheme would be:
// nothing but the scheme's letters before it, a ":" after it. A value could
// then make a scheme that runs code.
bool inScheme(const QString &html, qsizetype valueStart, qsizetype at, qsizetype close,
              QChar quote)
{
    for (qsizetype j = valueStart; j < at; ++j) {
        const QChar c = html.at(j);
        if (c == QLatin1Char(':') || c == QLatin1Char('/') || c == QLatin1Char('?')
            || c == QLatin1Char('#') || c == QLatin1Char('&'))
            return false;
    }
    for (qsizetype j = close + 1; j < html.size(); ++j) {
        const QChar c = html.at(j);
        if (quote.isNull() ? (isSpace(c) || c == QLatin1Char('>')) : c == quote)
            return false;
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#'))
            return false;
        if (c == QLatin1Char(':'))
            return true;
        if (c == QLatin1Char('&')) {
            const QString reference = html.mid(j, 7).toLower();
            if (reference.startsWith(QLatin1String("&colon;")) || reference.startsWith(QLatin1String("&#58"))
                || reference.startsWith(QLatin1String("&#x3a")) || reference.startsWith(QLatin1String("&#0")))
                return true;
        }
    }
    return false;
}

bool isAddressAttribute(const QString &name)
{
    return name == QLatin1String("href") || name == QLatin1String("src");
}

// The context at each offset (in order), by a small pass over the markup.
// Quoted values of href and src are addresses; any other place inside a
// tag (a name, an unquoted value) is one too, so that percent-encoding
// keeps a value from adding an attribute; everywhere else it is text.
QVector<HtmlTemplate::Context> contextsAt(const QString &html, const QVector<qsizetype> &offsets,
                                          QString *problem)
{
    using Context = HtmlTemplate::Context;
    enum class State { Text, Comment, Tag, Quoted };
    QVector<Context> contexts;
    contexts.reserve(offsets.size());
    State state = State::Text;
    QChar quote;
    QString attribute; // the name of the attribute being read, lower case
    bool nameEnded = false; // spaces after it: the next name starts anew
    bool equals = false;    // its "=" read
    bool addressValue = false; // the value is an href's or a src's
    bool unquoted = false;     // in a value without quotes
    qsizetype valueStart = 0;
    // The first placeholder of a value decides: those after it in the same
    // value see the same rest.
    qsizetype checked = -1;
    qsizetype next = 0; // into offsets
    const qsizetype size = html.size();
    const auto startUnquoted = [&](qsizetype at) {
        unquoted = true;
        valueStart = at;
        addressValue = isAddressAttribute(attribute);
        attribute.clear();
        nameEnded = equals = false;
    };
    for (qsizetype i = 0; i < size && next < offsets.size(); ++i) {
        if (i == offsets.at(next)) {
            const qsizetype close = html.indexOf(QLatin1Char('}'), i);
            if (state == State::Tag && equals && !unquoted)
                startUnquoted(i);
            const bool inAddress = (state == State::Quoted || (state == State::Tag && unquoted))
                && addressValue;
            switch (state) {
            case State::Text:
            case State::Comment: contexts.append(Context::Text); break;
            case State::Tag: contexts.append(Context::Url); break;
            case State::Quoted: contexts.append(addressValue ? Context::Url : Context::Text); break;
            }
            const bool first = checked != valueStart;
            if (inAddress)
                checked = valueStart;
            if (inAddress && first && problem->isEmpty()
                && inScheme(html, valueStart, i, close, state == State::Quoted ? quote : QChar())) {
                qsizetype end = close + 1;
                while (end < size && end - valueStart < 60 && html.at(end) != QLatin1Char('\n')
                       && (state == State::Quoted ? html.at(end) != quote
                                                  : !isSpace(html.at(end)) && html.at(end) != QLatin1Char('>')))
                    ++end;
                *problem = QStringLiteral("The address \"%1\" on line %2 has a placeholder before "
                                          "its \":\", where a value could make a link that runs "
                                          "code: put placeholders after \"https://\" only.")
                               .arg(html.mid(valueStart, end - valueStart))
                               .arg(html.left(i).count(QLatin1Char('\n')) + 1);
            }
            ++next;
            // The placeholder itself is no markup.
            i = close < 0 ? size : close;
            continue;
        }
        const QChar c = html.at(i);
        switch (state) {
        case State::Text:
            if (c == QLatin1Char('<')) {
                if (html.mid(i, 4) == QLatin1String("<!--")) {
                    state = State::Comment;
                    i += 3;
                } else if (i + 1 < size && (html.at(i + 1).isLetter() || html.at(i + 1) == QLatin1Char('/')
                                            || html.at(i + 1) == QLatin1Char('!'))) {
                    state = State::Tag;
                    attribute.clear();
                    nameEnded = equals = false;
                }
            }
            break;
        case State::Comment:
            if (c == QLatin1Char('-') && html.mid(i, 3) == QLatin1String("-->")) {
                state = State::Text;
                i += 2;
            }
            break;
        case State::Tag:
            if (c == QLatin1Char('>')) {
                state = State::Text;
                unquoted = false;
            } else if (unquoted) {
                if (isSpace(c)) {
                    unquoted = false;
                    nameEnded = true;
                }
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
                addressValue = equals && isAddressAttribute(attribute);
                valueStart = i + 1;
                state = State::Quoted;
            } else if (isSpace(c)) {
                nameEnded = true;
            } else if (c == QLatin1Char('=')) {
                equals = true;
            } else if (c == QLatin1Char('/')) {
                attribute.clear();
            } else if (equals) {
                startUnquoted(i);
            } else {
                if (nameEnded)
                    attribute.clear();
                nameEnded = false;
                attribute += c.toLower();
            }
            break;
        case State::Quoted:
            if (c == quote) {
                state = State::Tag;
                attribute.clear();
                nameEnded = equals = false;
            }
            break;
        }
    }
    while (contexts.size() < offsets.size())
        contexts.append(Context::Text);
    return contexts;
}

} // namespace

HtmlTemplate HtmlTemplate::fromHtml(const QString &html, bool placeholders)
{
    HtmlTemplate t;
    if (!placeholders) {
        t.appendHtml(html);
        return t;
    }
    const Placeholders::Template parsed = Placeholders::parse(html);
    if (!parsed.problem.isEmpty()) {
        t.setProblem(parsed.problem);
        return t;
    }
    const QVector<qsizetype> offsets = placeholderOffsets(html);
    QString problem;
    const QVector<Context> contexts = contextsAt(html, offsets, &problem);
    if (!problem.isEmpty()) {
        t.setProblem(problem);
        return t;
    }
    qsizetype field = 0;
    for (const Placeholders::Part &part : parsed.parts) {
        if (!part.isField) {
            t.appendHtml(part.text);
            continue;
        }
        t.appendSlot(part, field < contexts.size() ? contexts.at(field) : Context::Text);
        ++field;
    }
    return t;
}

void HtmlTemplate::appendHtml(const QString &html)
{
    if (html.isEmpty())
        return;
    // Pieces side by side are one piece: fewer appends per address.
    if (!m_pieces.isEmpty() && m_pieces.last().slot < 0)
        m_pieces.last().html += html;
    else
        m_pieces.append({html, -1});
}

void HtmlTemplate::appendSlot(const Placeholders::Part &placeholder, Context context)
{
    m_slots.append({placeholder, context});
    m_keys.append(keyOf(placeholder.text));
    m_pieces.append({QString(), int(m_slots.size() - 1)});
}

bool HtmlTemplate::hasSlots() const { return !m_slots.isEmpty(); }

QStringList HtmlTemplate::fieldsUsed() const
{
    Placeholders::Template t;
    for (const Slot &slot : m_slots)
        t.parts.append(slot.placeholder);
    return Placeholders::fieldsUsed(t);
}

QString HtmlTemplate::fill(const QString &email, const QHash<QString, QString> &values,
                           QStringList *missing) const
{
    QString out;
    qsizetype room = 0;
    for (const Piece &piece : m_pieces)
        room += piece.slot < 0 ? piece.html.size() : 32;
    out.reserve(room);
    for (const Piece &piece : m_pieces) {
        if (piece.slot < 0) {
            out += piece.html;
            continue;
        }
        const Slot &slot = m_slots.at(piece.slot);
        const Placeholders::Part &part = slot.placeholder;
        const QString &key = m_keys.at(piece.slot);
        const bool isEmail = key == kEmail;
        QString value = isEmail ? email : values.value(key);
        if (isBlank(value)) {
            if (part.hasFallback) {
                value = part.fallback;
            } else {
                if (!isEmail && missing && !missing->contains(part.text, Qt::CaseInsensitive))
                    missing->append(part.text);
                value.clear();
            }
        }
        if (slot.context == Context::Url)
            out += QString::fromLatin1(value.toUtf8().toPercentEncoding());
        else
            appendEscaped(&out, value, true);
    }
    return out;
}

QString HtmlTemplate::text() const
{
    QString out;
    for (const Piece &piece : m_pieces) {
        if (piece.slot < 0) {
            out += piece.html;
            continue;
        }
        const Placeholders::Part &part = m_slots.at(piece.slot).placeholder;
        out += QLatin1Char('{') + part.text;
        if (part.hasFallback)
            out += QLatin1Char('|') + part.fallback;
        out += QLatin1Char('}');
    }
    return out;
}

QString HtmlTemplate::escaped(const QString &text)
{
    QString out;
    out.reserve(text.size() + 16);
    appendEscaped(&out, text, false);
    return out;
}
