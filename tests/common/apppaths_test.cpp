// Where the program looks for its own files and for "url.txt": beside the
// executable first, so a build folder or an unpacked copy works, then where
// an installed program keeps them.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <vector>

#include "common/apppaths.h"

namespace {

// Points XDG_CONFIG_HOME at root/home and XDG_CONFIG_DIRS at root/sys1 then root/sys2, and tells
// apppaths that the executable lives in root/usr/bin, so every lookup the tests make lands inside
// the temporary folder.
class AppPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    // Saves both variables in the same order as the array in TearDown, which restores them by
    // index. A null QByteArray from qgetenv means the variable was unset, so it is unset again
    // rather than set to empty.
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) saved.append(qgetenv(var));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(Path("home")));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(Path("sys1") + QLatin1Char(':') + Path("sys2")));
    // The setting holds for the whole process, so TearDown clears it with an empty string;
    // otherwise later tests would still see this folder.
    apppaths::SetAppDirForTests(Path("usr/bin"));
  }
  void TearDown() override {
    apppaths::SetAppDirForTests(QString());
    const char *vars[] = {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"};
    for (int i = 0; i < 2; ++i) {
      if (saved[i].isNull())
        qunsetenv(vars[i]);
      else
        qputenv(vars[i], saved[i]);
    }
  }

  // Turns a relative name into a path under the temporary root, e.g. "usr/bin" becomes
  // <root>/usr/bin.
  QString Path(const char *rel) const { return root.filePath(QString::fromUtf8(rel)); }
  // Creates an empty file after making its parent folders. A failed open returns only from this
  // helper, so the calling test goes on.
  void Touch(const char *rel) {
    QDir().mkpath(QFileInfo(Path(rel)).absolutePath());
    QFile f(Path(rel));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }

  QTemporaryDir root;
  QList<QByteArray> saved;
};

TEST_F(AppPaths, ProgramFileBesideTheExecutableThenInTheLibraryFolder) {
  const struct {
    const char *name;
    std::vector<const char *> present;
    const char *want;
  } cases[] = {
      {"none: the path beside, for the error", {}, "usr/bin/lib.so"},
      {"installed", {"usr/lib/tavelin/lib.so"}, "usr/lib/tavelin/lib.so"},
      {"beside wins", {"usr/bin/lib.so", "usr/lib/tavelin/lib.so"}, "usr/bin/lib.so"},
      {"other library folders are not looked at", {"usr/lib/lib.so", "lib/tavelin/lib.so"}, "usr/bin/lib.so"},
  };
  for (const auto &c : cases) {
    // Clears the tree between cases so that files from one case cannot decide a later one. "lib"
    // is removed too because the last case puts a file there.
    QDir(Path("usr")).removeRecursively();
    QDir(Path("lib")).removeRecursively();
    for (const char *p : c.present) Touch(p);
    // When nothing is found, ProgramFile still returns the path beside the executable, as the
    // first case expects, so an error message can name it.
    EXPECT_EQ(apppaths::ProgramFile(QStringLiteral("lib.so")), Path(c.want)) << c.name;
  }
}

TEST_F(AppPaths, ConfigFileBesideTheExecutableThenUserThenSystem) {
  // The order is the user config home first, then each XDG_CONFIG_DIRS entry in its given order,
  // each ending in Korvalis/Tavelin/ with a trailing slash.
  EXPECT_EQ(apppaths::ConfigDirs(),
            QStringList({Path("home/Korvalis/Tavelin/"), Path("sys1/Korvalis/Tavelin/"),
                         Path("sys2/Korvalis/Tavelin/")}));
  const struct {
    const char *name;
    std::vector<const char *> present;
    const char *want;  // empty: none found
  } cases[] = {
      {"none", {}, ""},
      {"wrong folder", {"home/url.txt", "sys1/Tavelin/url.txt"}, ""},
      {"second system folder", {"sys2/Korvalis/Tavelin/url.txt"}, "sys2/Korvalis/Tavelin/url.txt"},
      {"first system folder",
       {"sys1/Korvalis/Tavelin/url.txt", "sys2/Korvalis/Tavelin/url.txt"},
       "sys1/Korvalis/Tavelin/url.txt"},
      {"user before system",
       {"home/Korvalis/Tavelin/url.txt", "sys1/Korvalis/Tavelin/url.txt"},
       "home/Korvalis/Tavelin/url.txt"},
      {"beside the executable first",
       {"usr/bin/url.txt", "home/Korvalis/Tavelin/url.txt"},
       "usr/bin/url.txt"},
  };
  for (const auto &c : cases) {
    for (const char *d : {"usr", "home", "sys1", "sys2"}) QDir(Path(d)).removeRecursively();
    for (const char *p : c.present) Touch(p);
    const QString got = apppaths::FindConfigFile(QStringLiteral("url.txt"));
    // An empty want means no file is found, and FindConfigFile is then expected to return an empty
    // QString.
    EXPECT_EQ(got, *c.want ? Path(c.want) : QString()) << c.name;
  }
}

// A folder the environment names that others may write to is not used: the
// program falls back to its own safe default and goes on.
TEST_F(AppPaths, FoldersOthersMayWriteToAreNotUsed) {
  const QByteArray saved[] = {qgetenv("TMPDIR"), qgetenv("XDG_STATE_HOME"), qgetenv("HOME")};
  // Mode 0777 without the sticky bit lets any user rename or replace entries inside it.
  const QString open = Path("open");  // writable by anyone, not sticky
  ASSERT_TRUE(QDir().mkpath(open + QStringLiteral("/state")));
  ::chmod(QFile::encodeName(open).constData(), 0777);
  const QString home = Path("home");
  QDir().mkpath(home);

  qputenv("TMPDIR", QFile::encodeName(open + QStringLiteral("/state")));
  // A rejected TMPDIR falls back to /tmp/. A folder that is not open to others is accepted, with a
  // slash added to the end.
  EXPECT_EQ(apppaths::TempFolder().path(), QStringLiteral("/tmp/"));
  qputenv("TMPDIR", QFile::encodeName(home));
  EXPECT_EQ(apppaths::TempFolder().path(), home + QLatin1Char('/'));

  qputenv("HOME", QFile::encodeName(home));
  qputenv("XDG_STATE_HOME", QFile::encodeName(open + QStringLiteral("/state")));
  // With an unsafe XDG_STATE_HOME, the state folder falls back to HOME/.local/state, and nothing
  // is created under the rejected folder.
  EXPECT_EQ(apppaths::StateDir(), home + QStringLiteral("/.local/state/Korvalis/Tavelin/"));
  EXPECT_FALSE(QFileInfo::exists(open + QStringLiteral("/state/Korvalis")));
  qputenv("XDG_STATE_HOME", QFile::encodeName(Path("state")));
  EXPECT_EQ(apppaths::StateDir(), Path("state") + QStringLiteral("/Korvalis/Tavelin/"));

  // A configuration folder others may write to is passed over.
  Touch("sys1/Korvalis/Tavelin/url.txt");
  Touch("home/Korvalis/Tavelin/url.txt");
  ::chmod(QFile::encodeName(Path("home/Korvalis")).constData(), 0777);
  // home/Korvalis was just made writable by anyone, so the user copy, which would otherwise win,
  // is passed over for the one in sys1.
  EXPECT_EQ(apppaths::FindConfigFile(QStringLiteral("url.txt")), Path("sys1/Korvalis/Tavelin/url.txt"));

  const char *vars[] = {"TMPDIR", "XDG_STATE_HOME", "HOME"};
  // Restores the variables the same way TearDown does, unsetting those that were unset before.
  for (int i = 0; i < 3; ++i) {
    if (saved[i].isNull())
      qunsetenv(vars[i]);
    else
      qputenv(vars[i], saved[i]);
  }
  ::chmod(QFile::encodeName(open).constData(), 0700);
}

}  // namespace
