#include "store/spreadsheetcell.h"

namespace SpreadsheetCell {

namespace {

// Where the cell's leading apostrophes end, if a formula's first character
// follows them; -1 otherwise.
qsizetype formulaStart(const QString &cell)
{
    qsizetype i = 0;
    while (i < cell.size() && cell.at(i) == u'\'')
        ++i;
    if (i == cell.size())
        return -1;
    const QChar c = cell.at(i);
    return c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r' ? i : -1;
}

} // namespace

QString guarded(const QString &cell)
{
    return formulaStart(cell) >= 0 ? QLatin1Char('\'') + cell : cell;
}

QString unguarded(const QString &cell)
{
    return formulaStart(cell) > 0 ? cell.mid(1) : cell;
}

} // namespace SpreadsheetCell
