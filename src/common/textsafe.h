#pragma once
// Text from outside the program (a register's name and serial, a package's
// texts, a server's answer, url.txt, a signature's comment) as it may be
// shown on a terminal, in a row or in the log: it can neither steer the
// terminal (ESC sequences rewrite its title and screen) nor fake a line.
#include <QString>

namespace textsafe {

// ESC and every other C0 and C1 control character (and DEL) becomes a
// visible escape: "\x1B", "\u009B". oneLine (names, serials, table rows,
// relayed lines): line breaks and tabs too ("\n", "\r", "\t"), and the
// Unicode line and paragraph separators; otherwise they stay, for the boxes
// and memos whose texts have lines.
QString Shown(const QString &text, bool oneLine = true);

}  // namespace textsafe
