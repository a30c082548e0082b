#include "smtp/publicsuffixlist.h"

#include <QFile>
#include <QStringList>
#include <QUrl>

QString PublicSuffixList::debianPath()
{
    return QStringLiteral("/usr/share/publicsuffix/public_suffix_list.dat");
}

namespace {

// The list writes international names in Unicode; a name from an address
// may come in its ASCII form. Both are compared in Unicode, label by label.
QString unicodeLabel(const QString &label)
{
    const QString lower = label.toLower();
    if (!lower.startsWith(QLatin1String("xn--")))
        return lower;
    return QUrl::fromAce(lower.toLatin1());
}

} // namespace

PublicSuffixList PublicSuffixList::fromText(const QByteArray &text)
{
    PublicSuffixList list;
    for (const QByteArray &rawLine : text.split('\n')) {
        // A rule is the line's first word; anything after it is ignored.
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("//")))
            continue;
        QString rule = line.section(QLatin1Char(' '), 0, 0).section(QLatin1Char('\t'), 0, 0);
        QStringList labels = rule.split(QLatin1Char('.'));
        for (QString &label : labels)
            label = unicodeLabel(label);
        rule = labels.join(QLatin1Char('.'));
        if (rule.startsWith(QLatin1Char('!')))
            list.m_exceptions.insert(rule.mid(1));
        else if (rule.startsWith(QLatin1String("*.")))
            list.m_wildcards.insert(rule.mid(2));
        else
            list.m_rules.insert(rule);
    }
    return list;
}

bool PublicSuffixList::load(const QString &path, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    *this = fromText(file.readAll());
    if (isEmpty()) {
        *why = QStringLiteral("it holds no rules");
        return false;
    }
    return true;
}

QString PublicSuffixList::organizationalDomain(const QString &domain) const
{
    QString name = domain.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const QStringList labels = name.split(QLatin1Char('.'));
    QStringList unicode;
    for (const QString &label : labels) {
        if (label.isEmpty())
            return {};
        unicode.append(unicodeLabel(label));
    }
    const int count = int(labels.size());
    const auto suffixFrom = [&](int first) { return unicode.mid(first).join(QLatin1Char('.')); };

    // An exception wins over every other rule; its suffix is the rule less
    // its first label, so the name it matches is organizational itself.
    for (int first = 0; first < count; ++first) {
        if (m_exceptions.contains(suffixFrom(first)))
            return labels.mid(first).join(QLatin1Char('.'));
    }
    // Otherwise the rule with the most labels; with none, the last label
    // alone is the suffix.
    int suffixLabels = 1;
    for (int first = 0; first < count; ++first) {
        if (m_rules.contains(suffixFrom(first))
            || (first + 1 < count && m_wildcards.contains(suffixFrom(first + 1)))) {
            suffixLabels = count - first;
            break;
        }
    }
    if (suffixLabels >= count)
        return {};
    return labels.mid(count - suffixLabels - 1).join(QLatin1Char('.'));
}
