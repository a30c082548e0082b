#pragma once

#include <QString>

class QTextDocument;

// How the main window's log box holds its lines. A block of the box's
// document costs it far more than a character, and a broadcast writes
// thousands of lines a second: the lines that go in together share blocks
// of a few lines each, joined by line separators, which the box shows as
// line breaks and toPlainText() gives back as "\n". The last few lines keep
// a block each.
namespace LogBox {

constexpr int kLinesPerBlock = 8;

// The lines (each ended by CR LF, CR, LF or a Unicode separator) as the box
// takes them, ending with a block's end; *lineCount gets how many there are.
QString blockText(const QString &lines, int *lineCount);

// Removes the oldest lines, at most lineCount of them; returns how many went.
int removeOldest(QTextDocument *document, int lineCount);

} // namespace LogBox
