#include "broadcast/richcontent.h"

QString RichContent::whyHtmlUnusable(const MessageSettings &, const QString &)
{
    return {};
}

RichContent RichContent::prepare(const MessageSettings &, const QStringList &, const QString &)
{
    return {};
}

RichContent RichContent::prepareRecorded(const VersionExtras &, const QString &, bool)
{
    return {};
}

const HtmlTemplate &RichContent::htmlFor(const QString &, bool) const
{
    return m_html;
}

QString RichContent::question(qint64, qint64) const
{
    return {};
}
