/*
 * Escapes control characters one at a time so outside text is shown on one line, or, with oneLine
 * false, keeps its line breaks and tabs.
 */
#include "common/textsafe.h"

namespace textsafe {

QString Shown(const QString &text, bool oneLine) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool lineBreak = u == u'\n' || u == u'\r' || u == u'\t';
    if (lineBreak && !oneLine) {
      out += c;
    } else if (u == u'\n') {
      out += QStringLiteral("\\n");
    } else if (u == u'\r') {
      out += QStringLiteral("\\r");
    } else if (u == u'\t') {
      out += QStringLiteral("\\t");
    } else if (u < 0x20 || u == 0x7F) {
      // arg gives lower-case hex, and toUpper raises the x too, which replace restores: ESC 0x1B
      // gives \x1b, then \X1B, then \x1B.
      out += QStringLiteral("\\x%1").arg(static_cast<int>(u), 2, 16, QLatin1Char('0')).toUpper().replace(
          QStringLiteral("\\X"), QStringLiteral("\\x"));
    } else if ((u >= 0x80 && u < 0xA0) || (oneLine && (u == 0x2028 || u == 0x2029))) {
      out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0')).toUpper().replace(
          QStringLiteral("\\U"), QStringLiteral("\\u"));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace textsafe
