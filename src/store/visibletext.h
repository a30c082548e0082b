#pragma once

#include <QString>

// Text a server or a DNS record sent, made safe to show on one line of the
// log, the delivery report and their files: a character that breaks a line
// or steers a terminal would let a server write lines that look like the
// program's own. Control characters (C0, DEL, C1) and the line and paragraph
// separators become visible escapes: \r, \n and \t by name, the other
// controls as \xHH, U+2028, U+2029 and the text frame marks U+FDD0 and
// U+FDD1 as \uHHHH. A backslash the server sent becomes \\, so an escape
// always means the character it names. Everything else is kept.
namespace VisibleText {

QString escaped(const QString &text);

} // namespace VisibleText
