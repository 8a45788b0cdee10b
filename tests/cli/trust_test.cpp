// Run as root with an environment that still points into another user's
// folders (su without "-", a sudo that keeps HOME, TMPDIR or XDG_*_HOME): the
// program never works inside them, whatever that user swaps meanwhile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "support/testpaths.h"

namespace {

constexpr uid_t kNobody = 65534;

void Write(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Gives a tree to the other user.
void GiveAway(const QString &path) {
  ::lchown(QFile::encodeName(path).constData(), kNobody, kNobody);
  for (const QFileInfo &fi : QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
    fi.isDir() && !fi.isSymLink() ? GiveAway(fi.filePath())
                                  : (void)::lchown(QFile::encodeName(fi.filePath()).constData(), kNobody, kNobody);
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other side runs as another user";
    ASSERT_TRUE(root.isValid());
    env = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(v));
    for (const char *sub : {"sim", "config", "xdg", "lock", "home"}) QDir().mkpath(root.filePath(QString::fromLatin1(sub)));
    env.insert(QStringLiteral("OSTREL_SIM_DIR"), root.filePath(QStringLiteral("sim")));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root.filePath(QStringLiteral("xdg")));
    env.insert(QStringLiteral("TAVELIN_LOCK_DIR"), root.filePath(QStringLiteral("lock")));
    env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("OSTREL_DRIVER"), testpaths::Bin(QStringLiteral("libostrel-sim.so")));
    env.insert(QStringLiteral("TAVELIN_SIM_NO_WAITS"), QStringLiteral("1"));
    env.insert(QStringLiteral("OSTREL_SIM_FAST"), QStringLiteral("1"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    // The other user's home, as a "sudo" that keeps the environment leaves it.
    theirs = root.filePath(QStringLiteral("theirs"));
    for (const char *sub : {"state", "tmp", "data", "config"}) QDir().mkpath(theirs + QLatin1Char('/') + QString::fromLatin1(sub));
    env.insert(QStringLiteral("XDG_STATE_HOME"), theirs + QStringLiteral("/state"));
    env.insert(QStringLiteral("TMPDIR"), theirs + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), theirs + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), theirs + QStringLiteral("/config"));
    ::chmod(QFile::encodeName(root.path()).constData(), 0755);
  }

  int Run(const QStringList &args, QString *output = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(testpaths::Bin(QStringLiteral("tavelin")), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    if (output) *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  // The other side: swaps a and b as the other user until the test ends.
  void Swap(const QString &a, const QString &b) {
    swapper.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                              QStringLiteral("--clear-groups"), testpaths::Bin(QStringLiteral("test-swapper")), a, b});
    ASSERT_TRUE(swapper.waitForStarted(10000));
  }

  void TearDown() override {
    if (swapper.state() != QProcess::NotRunning) {
      swapper.kill();
      swapper.waitForFinished(10000);
    }
  }

  QTemporaryDir root;
  QString theirs;
  QProcessEnvironment env;
  QProcess swapper;
};

// The state folder root made in the other user's state home earlier is
// swapped, over and over, with one of theirs holding a mark that names a
// root's folder and a log that is a link to a root's file: root never reads
// their marks, never removes its folder, never writes through their link, and
// keeps its state in its own home instead.
TEST_F(TrustTest, RootNeverWorksInsideAnotherUsersFolders) {
  const QString state = theirs + QStringLiteral("/state");
  // Root's own folder there, from a run before the environment changed hands.
  QDir().mkpath(state + QStringLiteral("/Korvalis/Tavelin"));
  // Theirs: a mark naming a root-owned folder in root's temporary folder,
  // and a log that leads to a root's file.
  const QString rootTmp = root.filePath(QStringLiteral("roottmp"));
  const QString victim = rootTmp + QStringLiteral("/Victim00");
  Write(victim + QStringLiteral("/keep"), "keep");
  const QString decoy = state + QStringLiteral("/decoy");
  Write(decoy + QStringLiteral("/Tavelin/work/Victim00.lock"), (victim + QLatin1Char('\n')).toUtf8());
  const QString rootFile = root.filePath(QStringLiteral("rootfile"));
  Write(rootFile, "root's");
  QFile::link(rootFile, decoy + QStringLiteral("/Tavelin/tavelin.log"));
  GiveAway(theirs);
  ::chown(QFile::encodeName(state + QStringLiteral("/Korvalis")).constData(), 0, 0);
  ::chown(QFile::encodeName(state + QStringLiteral("/Korvalis/Tavelin")).constData(), 0, 0);
  env.insert(QStringLiteral("TMPDIR"), rootTmp);

  Swap(state + QStringLiteral("/Korvalis"), decoy);
  const QString package = QDir::cleanPath(testpaths::BinDir() + QStringLiteral("/../package/arhive.zip"));
  for (int i = 0; i < 3; ++i) {
    QString out;
    Run({QStringLiteral("--update"), QStringLiteral("--package"), package, QStringLiteral("--device"),
         QStringLiteral("99")},
        &out);
    EXPECT_TRUE(QFileInfo::exists(victim + QStringLiteral("/keep"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("XDG_STATE_HOME"))) << out.toStdString();
  }
  swapper.kill();
  swapper.waitForFinished(10000);
  QFile f(rootFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("root's"));
  // Nothing of root's is in their folders; its log is in its own home.
  for (const QString &d : {state + QStringLiteral("/Korvalis/Tavelin"), decoy + QStringLiteral("/Tavelin")})
    EXPECT_FALSE(QFileInfo(d + QStringLiteral("/tavelin.log")).isFile() && !QFileInfo(d + QStringLiteral("/tavelin.log")).isSymLink()) << d.toStdString();
  EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("home/.local/state/Korvalis/Tavelin/tavelin.log"))));
}

// A working folder is never made in another user's temporary folder, where
// they could swap the checked package for another before it is unpacked.
TEST_F(TrustTest, TheWorkingFolderIsNeverMadeInAnotherUsersTemporaryFolder) {
  env.insert(QStringLiteral("XDG_STATE_HOME"), root.filePath(QStringLiteral("state")));
  GiveAway(theirs);
  const QString package = QDir::cleanPath(testpaths::BinDir() + QStringLiteral("/../package/arhive.zip"));
  QString out;
  Run({QStringLiteral("--update"), QStringLiteral("--package"), package, QStringLiteral("--device"), QStringLiteral("99")},
      &out);
  EXPECT_TRUE(out.contains(QStringLiteral("TMPDIR"))) << out.toStdString();
  EXPECT_TRUE(QDir(theirs + QStringLiteral("/tmp")).isEmpty());
}

}  // namespace
