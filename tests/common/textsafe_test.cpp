// Text from outside, as it is shown: no terminal control, no fake lines.
#include <gtest/gtest.h>

#include "common/textsafe.h"

TEST(TextSafe, ControlCharactersAreShownEscapedAndLineBreaksOnlyInOneLineFields) {
  const struct {
    const char *name;
    QString text;
    QString oneLine, multiLine;
  } cases[] = {
      {"plain, Cyrillic", QStringLiteral("ККТ 0000420150"), QStringLiteral("ККТ 0000420150"),
       QStringLiteral("ККТ 0000420150")},
      {"a title change", QStringLiteral("a\x1b]0;owned\x07z"), QStringLiteral("a\\x1B]0;owned\\x07z"),
       QStringLiteral("a\\x1B]0;owned\\x07z")},
      {"line breaks", QStringLiteral("one\r\ntwo\tthree"), QStringLiteral("one\\r\\ntwo\\tthree"),
       QStringLiteral("one\r\ntwo\tthree")},
      {"C1 CSI and DEL", QString(QChar(0x9B)) + QStringLiteral("2J") + QChar(0x7F),
       QStringLiteral("\\u009B2J\\x7F"), QStringLiteral("\\u009B2J\\x7F")},
      {"NUL", QString(QChar(0)) + QStringLiteral("x"), QStringLiteral("\\x00x"), QStringLiteral("\\x00x")},
      {"line separator", QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"), QStringLiteral("a\\u2028b"),
       QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b")},
  };
  // The case name follows each failure, because a looped table otherwise reports only which EXPECT
  // failed, not which row.
  for (const auto &c : cases) {
    EXPECT_EQ(textsafe::Shown(c.text), c.oneLine) << c.name;
    EXPECT_EQ(textsafe::Shown(c.text, false), c.multiLine) << c.name;
  }
}
