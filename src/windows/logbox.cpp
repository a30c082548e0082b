#include "windows/logbox.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace LogBox {

namespace {

// How many characters end a line at i, none if none do: what
// QTextCursor::insertText starts a new block at (CR LF counting as one end),
// and the line separator that breaks a line within one. toPlainText() turns
// each into "\n".
qsizetype lineEndAt(const QString &lines, qsizetype i)
{
    const char16_t u = lines.at(i).unicode();
    if (u == u'\r' && i + 1 < lines.size() && lines.at(i + 1) == u'\n')
        return 2;
    return u == u'\n' || u == u'\r' || u == QChar::ParagraphSeparator
            || u == QChar::LineSeparator || u == 0xFDD0 || u == 0xFDD1
        ? 1
        : 0;
}

} // namespace

QString blockText(const QString &lines, int *lineCount)
{
    int total = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (const qsizetype end = lineEndAt(lines, i); end > 0) {
            ++total;
            i += end - 1;
        }
    }
    // The last lines, the ones on show, keep a block each: the box lays out
    // the blocks at its bottom at every change, and shows them as always.
    const int grouped = std::max(0, total - kLinesPerBlock);

    QString text;
    text.reserve(lines.size() + 1);
    int count = 0;
    int inBlock = 0;
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const qsizetype end = lineEndAt(lines, i);
        if (end == 0)
            continue;
        text.append(QStringView(lines).mid(lineStart, i - lineStart));
        i += end - 1;
        lineStart = i + 1;
        ++count;
        if (count > grouped || ++inBlock == kLinesPerBlock || count == grouped) {
            text += QLatin1Char('\n');
            inBlock = 0;
        } else {
            text += QChar(QChar::LineSeparator);
        }
    }
    text.append(QStringView(lines).mid(lineStart));
    if (!text.isEmpty() && text.back() != QLatin1Char('\n')) {
        // A last line without its end gets one, so that the box's last
        // block stays the empty one the next lines go into.
        text += QLatin1Char('\n');
        ++count;
    }
    *lineCount = count;
    return text;
}

int removeOldest(QTextDocument *document, int lineCount)
{
    int removed = 0;
    int end = 0;
    for (QTextBlock block = document->firstBlock();
         removed < lineCount && block.isValid() && block.next().isValid(); block = block.next()) {
        const QString text = block.text();
        const int lines = int(text.count(QChar(QChar::LineSeparator))) + 1;
        if (removed + lines <= lineCount) {
            removed += lines;
            end = block.next().position();
            continue;
        }
        // Part of this block: up to the right line separator.
        int wanted = lineCount - removed;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i) == QChar::LineSeparator && --wanted == 0) {
                end = block.position() + int(i) + 1;
                break;
            }
        }
        removed = lineCount;
    }
    if (end > 0) {
        QTextCursor oldest(document);
        oldest.setPosition(end, QTextCursor::KeepAnchor);
        oldest.removeSelectedText();
    }
    return removed;
}

} // namespace LogBox
