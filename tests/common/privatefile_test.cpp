// The program's own files: private, whole, and never reached through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "common/privatefile.h"

namespace {

QByteArray Read(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

void WriteFileHere(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

mode_t Mode(const QString &path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class PrivateFileTest : public ::testing::Test {
 protected:
  QString Path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
  QTemporaryDir dir;
};

}  // namespace

TEST_F(PrivateFileTest, AReplaceIsWholeKeepsTheOldAsBackupAndNeverFollowsALink) {
  const QString file = Path("data.json"), bak = Path("data.json.bak");
  ASSERT_EQ(privatefile::Replace(file, "one"), 0);
  EXPECT_EQ(Read(file), "one");
  EXPECT_EQ(Mode(file), 0600u);
  ASSERT_EQ(privatefile::Replace(file, "two", bak), 0);
  EXPECT_EQ(Read(file), "two");
  EXPECT_EQ(Read(bak), "one");
  EXPECT_EQ(Mode(bak), 0600u);
  // A link planted where the temporary file goes is removed, not written through.
  const QString victim = Path("victim");
  QFile(victim).open(QIODevice::WriteOnly);
  ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(file + QStringLiteral(".tmp")).constData()), 0);
  ASSERT_EQ(privatefile::Replace(file, "three"), 0);
  EXPECT_EQ(Read(file), "three");
  EXPECT_EQ(Read(victim), "");
  // A folder that cannot be written leaves the file as it was.
  const QString locked = Path("locked");
  QDir().mkpath(locked);
  ASSERT_EQ(privatefile::Replace(locked + QStringLiteral("/f"), "old"), 0);
  ::chmod(QFile::encodeName(locked).constData(), 0500);
  if (::geteuid() != 0) {  // root writes anywhere
    EXPECT_NE(privatefile::Replace(locked + QStringLiteral("/f"), "new"), 0);
    EXPECT_EQ(Read(locked + QStringLiteral("/f")), "old");
  }
  ::chmod(QFile::encodeName(locked).constData(), 0700);
}

TEST_F(PrivateFileTest, AnAppendIsToAPrivateRegularFileOnly) {
  const QString log = Path("log");
  int fd = privatefile::OpenAppend(log);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(privatefile::WriteAll(fd, QByteArray("a\n")));
  ::close(fd);
  ::chmod(QFile::encodeName(log).constData(), 0644);
  fd = privatefile::OpenAppend(log);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(Mode(log), 0600u);  // narrowed
  // Through a link, or onto a folder: refused.
  const QString link = Path("link");
  ASSERT_EQ(::symlink(QFile::encodeName(log).constData(), QFile::encodeName(link).constData()), 0);
  EXPECT_LT(privatefile::OpenAppend(link), 0);
  QDir().mkpath(Path("folder"));
  EXPECT_LT(privatefile::OpenAppend(Path("folder")), 0);
  EXPECT_EQ(Read(log), "a\n");
}

TEST_F(PrivateFileTest, FoldersAreTheOwnersAndALinkedFolderIsLeftAlone) {
  const QString deep = Path("a/b/c");
  ASSERT_TRUE(privatefile::MakeFolder(deep));
  for (const char *d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(Path(d)), 0700u) << d;
  ::chmod(QFile::encodeName(deep).constData(), 0755);
  ASSERT_TRUE(privatefile::MakeFolder(deep));
  EXPECT_EQ(Mode(deep), 0700u);
  // A link to someone's folder: its target keeps its mode.
  const QString shared = Path("shared");
  QDir().mkpath(shared);
  ::chmod(QFile::encodeName(shared).constData(), 0755);
  ASSERT_EQ(::symlink(QFile::encodeName(shared).constData(), QFile::encodeName(Path("linked")).constData()), 0);
  EXPECT_TRUE(privatefile::MakeFolder(Path("linked")));
  EXPECT_EQ(Mode(shared), 0755u);
  // A file where a folder should be.
  QFile(Path("file")).open(QIODevice::WriteOnly);
  QString why;
  EXPECT_FALSE(privatefile::MakeFolder(Path("file"), true, &why));
  EXPECT_TRUE(why.contains(QStringLiteral("not a folder"))) << why.toStdString();
}

namespace {

constexpr uid_t kNobody = 65534;

// Sets up a tree under the fixture's folder: a folder with the given mode,
// owned by the given user (root only can give it away).
struct TreeEntry {
  const char *path;
  mode_t mode;
  bool others = false;  // belongs to another user
  const char *linkTo = nullptr;  // a link (relative to the fixture's folder) instead of a folder
};

}  // namespace

// The rule for folders from the environment: every step up to "/" belongs to
// the user or root and nobody else may write to it, but for a sticky folder
// above an entry of the user's or root's.
TEST_F(PrivateFileTest, ATrustedFolderAndEveryFolderAboveBelongToTheUserOrRoot) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char *name;
    std::vector<TreeEntry> tree;
    const char *checked;
    const char *why;  // empty: trusted
    bool needsRoot = false;
  } cases[] = {
      {"own, private", {{"a", 0700}}, "a", ""},
      {"own, readable by all", {{"a", 0755}}, "a", ""},
      {"writable by others", {{"a", 0777}}, "a", "others may write"},
      {"writable by the group", {{"a", 0770}}, "a", "others may write"},
      {"sticky, as the folder itself", {{"a", 01777}}, "a", "others may write"},
      {"sticky above an own folder", {{"a", 01777}, {"a/b", 0700}}, "a/b", ""},
      {"writable above, not sticky", {{"a", 0777}, {"a/b", 0700}}, "a/b", "others may write"},
      {"missing", {}, "none", "No such file"},
      {"a link in an own folder", {{"real", 0700}, {"a", 0, false, "real"}}, "a", ""},
      {"a link to a folder others may write", {{"real", 0777}, {"a", 0, false, "real"}}, "a", "others may write"},
      {"another user's folder", {{"a", 0700, true}}, "a", "belongs to another user", true},
      {"under another user's folder", {{"a", 0755, true}, {"a/b", 0700}}, "a/b", "belongs to another user", true},
      {"another user's entry below a sticky folder", {{"a", 01777}, {"a/b", 0700, true}}, "a/b",
       "belongs to another user", true},
      {"another user's link below a sticky folder",
       {{"a", 01777}, {"real", 0700}, {"a/l", 0, true, "real"}}, "a/l", "belongs to another user", true},
  };
  for (const auto &c : cases) {
    if (c.needsRoot && !root) continue;
    QTemporaryDir top;  // under /tmp: sticky above a folder of this user's
    ASSERT_TRUE(top.isValid());
    for (const TreeEntry &e : c.tree) {
      const QByteArray p = QFile::encodeName(top.filePath(QString::fromLatin1(e.path)));
      if (e.linkTo) {
        ASSERT_EQ(::symlink(QFile::encodeName(top.filePath(QString::fromLatin1(e.linkTo))).constData(), p.constData()), 0);
        if (e.others) ASSERT_EQ(::lchown(p.constData(), kNobody, kNobody), 0);
        continue;
      }
      ASSERT_EQ(::mkdir(p.constData(), 0700), 0) << c.name;
      ASSERT_EQ(::chmod(p.constData(), e.mode), 0);
      if (e.others) ASSERT_EQ(::chown(p.constData(), kNobody, kNobody), 0);
    }
    QString why;
    const bool trusted = privatefile::TrustedFolder(top.filePath(QString::fromLatin1(c.checked)), &why);
    EXPECT_EQ(trusted, *c.why == 0) << c.name << ": " << why.toStdString();
    if (*c.why) EXPECT_TRUE(why.contains(QString::fromLatin1(c.why))) << c.name << ": " << why.toStdString();
    // Given back so the folder can go.
    for (const TreeEntry &e : c.tree) ::lchown(QFile::encodeName(top.filePath(QString::fromLatin1(e.path))).constData(), ::geteuid(), ::getegid());
  }
  EXPECT_FALSE(privatefile::TrustedFolder(QStringLiteral("relative/path")));
}

// What was checked is what is used: a folder held open keeps its files even
// when another is swapped in at its path, and nothing is done through a link.
TEST_F(PrivateFileTest, AHeldFolderIsTheOneCheckedWhateverIsPutAtItsPath) {
  QString why;
  privatefile::Dir held = privatefile::Dir::OpenTrusted(Path("state/a/b"), true, &why);
  ASSERT_TRUE(held.valid()) << why.toStdString();
  EXPECT_EQ(Mode(Path("state/a/b")), 0700u);
  EXPECT_EQ(held.path(), Path("state/a/b") + QLatin1Char('/'));
  ASSERT_EQ(held.Replace(QStringLiteral("f"), "one"), 0);

  // Renamed away, and a folder with a link in it put in its place.
  ASSERT_EQ(::rename(QFile::encodeName(Path("state/a/b")).constData(), QFile::encodeName(Path("moved")).constData()), 0);
  QDir().mkpath(Path("state/a/b"));
  const QString victim = Path("victim");
  QFile(victim).open(QIODevice::WriteOnly);
  ::chmod(QFile::encodeName(victim).constData(), 0644);
  ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(Path("state/a/b/f")).constData()), 0);
  ASSERT_EQ(held.Replace(QStringLiteral("f"), "two", QStringLiteral("f.bak")), 0);
  EXPECT_EQ(Read(Path("moved/f")), "two");
  EXPECT_EQ(Read(Path("moved/f.bak")), "one");
  EXPECT_EQ(Read(victim), "");
  EXPECT_EQ(Mode(victim), 0644u);
  QByteArray got;
  ASSERT_TRUE(held.Read(QStringLiteral("f"), 100, &got));
  EXPECT_EQ(got, "two");

  // A folder inside: the user's own, never a link or another's.
  ASSERT_EQ(::symlink(QFile::encodeName(Path("elsewhere")).constData(), QFile::encodeName(Path("moved/linked")).constData()), 0);
  QDir().mkpath(Path("elsewhere"));
  EXPECT_FALSE(held.Sub(QStringLiteral("linked"), true, &why).valid());
  EXPECT_TRUE(why.contains(QStringLiteral("not a folder"))) << why.toStdString();
  if (::geteuid() == 0) {
    QDir().mkpath(Path("moved/theirs"));
    ASSERT_EQ(::chown(QFile::encodeName(Path("moved/theirs")).constData(), kNobody, kNobody), 0);
    EXPECT_FALSE(held.Sub(QStringLiteral("theirs"), true, &why).valid());
    EXPECT_TRUE(why.contains(QStringLiteral("another user"))) << why.toStdString();
  }
  privatefile::Dir sub = held.Sub(QStringLiteral("sub"));
  ASSERT_TRUE(sub.valid());
  ASSERT_EQ(sub.Replace(QStringLiteral("g"), "x"), 0);
  EXPECT_EQ(Read(Path("moved/sub/g")), "x");

  // Removing a tree removes links in it, never what they lead to.
  WriteFileHere(Path("elsewhere/keep"), "keep");
  ASSERT_EQ(::symlink(QFile::encodeName(Path("elsewhere")).constData(), QFile::encodeName(Path("moved/sub/out")).constData()), 0);
  EXPECT_TRUE(held.RemoveTree(QStringLiteral("sub")));
  EXPECT_FALSE(QFileInfo::exists(Path("moved/sub")));
  EXPECT_EQ(Read(Path("elsewhere/keep")), "keep");
}

// A tool root runs: its own file, in a folder that passes the rule.
TEST_F(PrivateFileTest, ATrustedFileIsTheUsersOrRootsInATrustedFolder) {
  WriteFileHere(Path("tool"), "#!/bin/sh\n");
  ::chmod(QFile::encodeName(Path("tool")).constData(), 0755);
  WriteFileHere(Path("open"), "#!/bin/sh\n");
  ::chmod(QFile::encodeName(Path("open")).constData(), 0777);
  QDir().mkpath(Path("shared"));
  ::chmod(QFile::encodeName(Path("shared")).constData(), 0777);
  WriteFileHere(Path("shared/tool"), "#!/bin/sh\n");
  ::symlink("tool", QFile::encodeName(Path("link")).constData());
  const struct {
    const char *name;
    bool trusted;
  } cases[] = {{"tool", true}, {"link", true}, {"open", false}, {"shared/tool", false}, {"missing", false}};
  for (const auto &c : cases) {
    QString why;
    EXPECT_EQ(privatefile::TrustedFile(Path(c.name), &why), c.trusted) << c.name << ": " << why.toStdString();
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(QFile::encodeName(Path("tool")).constData(), kNobody, kNobody), 0);
    EXPECT_FALSE(privatefile::TrustedFile(Path("tool")));
  }
}
