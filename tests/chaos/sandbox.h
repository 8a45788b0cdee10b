#pragma once
// A box for real programs: the simulator's state, the program's state,
// working and configuration folders of its own, its own link of the program
// (the settings snapshots lie beside it), and the recorder of fsrecord.c
// when asked for.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

namespace chaosbox {

// The program's folders: state, working (the temporary folder) and the one
// beside the program that holds the settings snapshots.
inline const char *const kRoots[] = {"state", "tmp", "app"};

class Box {
 public:
  Box(const QString &binDir, const QString &package) : bin_(binDir + QLatin1Char('/')), package_(package) {
    env_ = QProcessEnvironment::systemEnvironment();
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TAVELIN_LOCK_DIR", "LD_PRELOAD"})
      env_.remove(QString::fromLatin1(v));
    const auto set = [&](const char *name, const char *sub) {
      QDir().mkpath(Path(sub));
      env_.insert(QString::fromLatin1(name), Path(sub));
    };
    set("OSTREL_SIM_DIR", "sim");
    env_.insert(QStringLiteral("TAVELIN_SYSFS_ROOT"), Path("sim") + QStringLiteral("/sys"));
    set("XDG_CONFIG_HOME", "config");
    set("XDG_CONFIG_DIRS", "xdg");
    set("XDG_STATE_HOME", "state");
    set("XDG_DATA_HOME", "data");
    set("TMPDIR", "tmp");
    set("TAVELIN_LOCK_DIR", "lock");
    QDir().mkpath(Path("rec/blobs"));
    env_.insert(QStringLiteral("OSTREL_DRIVER"), bin_ + QStringLiteral("libostrel-sim.so"));
    // The snapshots lie beside the program: a link of its own in the box.
    QDir().mkpath(Path("app"));
    program_ = Path("app/tavelin");
    if (::link(QFile::encodeName(bin_ + QStringLiteral("tavelin")).constData(), QFile::encodeName(program_).constData()) !=
            0 &&
        !QFile::copy(bin_ + QStringLiteral("tavelin"), program_))
      program_ = bin_ + QStringLiteral("tavelin");
    env_.insert(QStringLiteral("TAVELIN_SIM_NO_WAITS"), QStringLiteral("1"));
    env_.insert(QStringLiteral("OSTREL_SIM_FAST"), QStringLiteral("1"));
    env_.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:verify_asan_link_order=0"));
    env_.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    if (qEnvironmentVariableIsSet("POWERCUT_KEEP")) {
      dir_.setAutoRemove(false);
      std::fprintf(stderr, "box: %s\n", qPrintable(dir_.path()));
    }
  }

  QString StatePath(const QString &sub) const { return Path("state") + QStringLiteral("/Korvalis/Tavelin/") + sub; }
  QString Path(const char *sub) const { return dir_.filePath(QString::fromLatin1(sub)); }

  struct Out {
    int code = -1;
    bool crashed = false;
    QString out, err;
  };

  Out Sim(const QStringList &args) {
    return Start(bin_ + QStringLiteral("ostrel-sim"), QStringList{QStringLiteral("--port"), QStringLiteral("1")} + args, env_);
  }

  // The chain under the recorder; cut > 0: the power goes after that change of the register.
  Out Recorded(int cut) {
    QProcessEnvironment env = env_;
    env.insert(QStringLiteral("LD_PRELOAD"), bin_ + QStringLiteral("libfsrecord.so"));
    env.insert(QStringLiteral("FSREC_LOG"), Path("rec/log"));
    env.insert(QStringLiteral("FSREC_BLOBS"), Path("rec/blobs"));
    env.insert(QStringLiteral("FSREC_COUNTER"), Path("rec/counter"));
    QStringList roots;
    for (const char *r : kRoots) roots << Path(r);
    env.insert(QStringLiteral("FSREC_ROOTS"), roots.join(QLatin1Char(':')));
    if (cut > 0) env.insert(QStringLiteral("FSREC_CUT"), QString::number(cut));
    return Update(env);
  }
  Out Update() { return Update(env_); }
  // The chain with a disk that is full for the files whose path begins with
  // prefix, after the first `skip` writes and syncs to them.
  Out UpdateOnFullDisk(const QString &prefix, int skip = 0) {
    QProcessEnvironment env = env_;
    env.insert(QStringLiteral("LD_PRELOAD"), bin_ + QStringLiteral("libfsrecord.so"));
    env.insert(QStringLiteral("FSREC_ENOSPC"), prefix);
    env.insert(QStringLiteral("FSREC_ENOSPC_SKIP"), QString::number(skip));
    return Update(env);
  }

  QJsonObject Show() {
    return QJsonDocument::fromJson(Sim({QStringLiteral("show"), QStringLiteral("--json")}).out.toUtf8()).object();
  }
  QString Identity() {
    const QJsonObject o = Show();
    return QStringLiteral("%1/%2/%3")
        .arg(o.value(QStringLiteral("firmware")).toString())
        .arg(o.value(QStringLiteral("build")).toInt())
        .arg(o.value(QStringLiteral("bootloader")).toInt());
  }
  QString CellValue(int t, int r, int f) {
    return Sim({QStringLiteral("cell"), QString::number(t), QString::number(r), QString::number(f)}).out.trimmed();
  }

 private:
  Out Update(const QProcessEnvironment &env) const {
    return Start(program_,
                 {QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--package"),
                  package_, QStringLiteral("--device"), QStringLiteral("1")},
                 env);
  }
  static Out Start(const QString &program, const QStringList &args, const QProcessEnvironment &env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    Out o;
    if (!p.waitForStarted(30000)) return o;
    p.waitForFinished(300000);
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    o.crashed = p.exitStatus() != QProcess::NormalExit;
    o.code = o.crashed ? -1 : p.exitCode();
    return o;
  }

  QTemporaryDir dir_;
  QString bin_, package_, program_;
  QProcessEnvironment env_;
};

}  // namespace chaosbox
