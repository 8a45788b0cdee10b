// Which DFU tool runs when the package's own is not for this machine: the one
// tavelin.conf names only when no other user could have put it there, since
// it may run as root; else the system's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/apppaths.h"
#include "run/dfutool.h"

namespace {

void Write(const QString &path, const QByteArray &bytes, int mode) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
  f.close();
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

}  // namespace

TEST(DfuTool, TheNamedToolRunsOnlyWhenNoOtherUserCouldHavePutItThere) {
  QTemporaryDir root;
  const QString app = root.filePath(QStringLiteral("app/"));
  ASSERT_TRUE(QDir().mkpath(app + QStringLiteral("share/tavelin")));
  apppaths::SetAppDirForTests(app);
  struct Restore {
    ~Restore() { apppaths::SetAppDirForTests(QString()); }
  } restore;
  // A Windows program, as a real package carries.
  const QString packaged = root.filePath(QStringLiteral("dfu-util-static.exe"));
  Write(packaged, QByteArray("MZ\x90\x00\x03\x00\x00\x00", 8) + QByteArray(120, '\0'), 0755);

  const QString own = root.filePath(QStringLiteral("tools/dfu-util"));
  const QString open = root.filePath(QStringLiteral("open/dfu-util"));
  ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("tools"))));
  ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("open"))));
  ASSERT_EQ(::chmod(QFile::encodeName(root.filePath(QStringLiteral("open"))).constData(), 0777), 0);
  const QString system = QString::fromLatin1(dfutool::kSystemTool);

  struct Case {
    const char *name;
    QString setting;  // empty: no "dfu-util" line
    int mode;         // the named file's mode
    QString tool;
    const char *reason;  // part of why the named one is not used
  } cases[] = {
      {"not named", QString(), 0755, system, nullptr},
      {"an own tool", own, 0755, own, nullptr},
      {"a tool others may change", own, 0777, system, "others may write to it"},
      {"in a folder others may write to", open, 0755, system, "open"},
      {"a bare name", QStringLiteral("dfu-util"), 0755, system, "not a full path"},
      {"a name that is not there", root.filePath(QStringLiteral("tools/none")), 0755, system, "none"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Write(own, "#!/bin/sh\n", c.mode);
    Write(open, "#!/bin/sh\n", c.mode);
    Write(app + QStringLiteral("share/tavelin/tavelin.conf"),
          c.setting.isEmpty() ? QByteArray() : "dfu-util = " + QFile::encodeName(c.setting) + "\n", 0644);
    QString refused;
    EXPECT_EQ(dfutool::Choose(packaged, &refused), c.tool);
    if (c.reason)
      EXPECT_TRUE(refused.contains(QString::fromLatin1(c.reason))) << refused.toStdString();
    else
      EXPECT_TRUE(refused.isEmpty()) << refused.toStdString();
  }
}
