// The whole chain of the demo package on one register (A.4/1234, boot-loader
// 155 → boot-loader 160 → A.5 → A.6), as the command line runs it, with the
// prescribed waits skipped: the driver's share of it on a link that answers
// at once and on one that takes 5 ms a call, as a real register does.
//   bench_chain [LATENCY_MS ...]   (default: 0 5)
// Printed: the run's time at each latency, the driver's calls by kind and by
// step (the tables' save, verify and restore windows, the rest of the run),
// the reads a cell, and whether any step read more than it must: each save
// followed by its verify (one before the run's first switch, one for each
// pass that keeps the settings), a save and a verify that read each cell
// once, and a restore that reads each cell once and reads back each cell it
// writes.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <cstdio>
#include <map>
#include <vector>

#include "app/program/cli.h"
#include "sim/model/store.h"
#include "tables/tablesview.h"

namespace {

QString g_bin;
QString g_simDir;

int Sim(const QStringList &args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(g_bin + QStringLiteral("/ostrel-sim"), args);
  p.waitForFinished(-1);
  if (p.exitCode() != 0) std::fprintf(stderr, "ostrel-sim: %s\n", p.readAll().constData());
  return p.exitCode();
}

// Where each tables window began and ended in the register's journal.
struct Mark {
  QString caption;
  size_t from = 0, to = 0;
};
std::vector<Mark> g_marks;

size_t JournalLines() {
  QFile f(osim::Store(g_simDir).JournalPath(1));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return static_cast<size_t>(f.readAll().count('\n'));
}

class Marker : public tablesview::TProgress {
 public:
  void Show(QObject *, const QString &params) override {
    const QString caption =
        QJsonDocument::fromJson(params.toUtf8()).object().value(QStringLiteral("form")).toObject().value(QStringLiteral("caption")).toString();
    g_marks.push_back({caption, JournalLines(), 0});
  }
  void Step(QObject *, const QString &) override {}
  void Hide(QObject *, const QString &) override {
    if (!g_marks.empty() && g_marks.back().to == 0) g_marks.back().to = JournalLines();
  }
};

class Factory : public tablesview::TFactory {
 public:
  bool mark = false;
  std::unique_ptr<tablesview::TLog> MakeLog() override { return nullptr; }
  std::unique_ptr<tablesview::TProgress> MakeProgress() override {
    return mark ? std::make_unique<Marker>() : nullptr;
  }
};
Factory g_factory;

// One run of the chain; false when it did not end on the latest version.
bool Chain(int latencyMs, bool journal, double &seconds) {
  Sim({QStringLiteral("init")});
  Sim({QStringLiteral("set"), QStringLiteral("latency"), QString::number(latencyMs)});
  if (journal) Sim({QStringLiteral("journal"), QStringLiteral("on")});
  g_marks.clear();
  g_factory.mark = journal;
  TUpdateOptions opt;
  opt.update = opt.yes = true;
  opt.package = QDir::cleanPath(g_bin + QStringLiteral("/../package/arhive.zip"));
  QString outText, errText;
  QTextStream out(&outText), err(&errText);
  QElapsedTimer t;
  t.start();
  const int code = RunUpdateCommand(opt, out, err);
  seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
  if (code != 0) std::fprintf(stderr, "the chain ended with %d:\n%s%s\n", code, qPrintable(outText), qPrintable(errText));
  return code == 0;
}

QString StepOf(size_t index) {
  for (const Mark &m : g_marks)
    if (index >= m.from && index < m.to) return m.caption;
  return QStringLiteral("run (identity, transfers, set-up, cells)");
}

}  // namespace

int main(int argc, char **argv) {
  QTemporaryDir root;
  for (const char *d : {"sim", "config", "xdg", "state", "data", "tmp", "lock", "app"})
    QDir().mkpath(root.filePath(QString::fromLatin1(d)));
  g_simDir = root.filePath(QStringLiteral("sim"));
  qputenv("OSTREL_SIM_DIR", QFile::encodeName(g_simDir));
  qputenv("TAVELIN_SYSFS_ROOT", QFile::encodeName(g_simDir + QStringLiteral("/sys")));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("config"))));
  qputenv("XDG_CONFIG_DIRS", QFile::encodeName(root.filePath(QStringLiteral("xdg"))));
  qputenv("XDG_STATE_HOME", QFile::encodeName(root.filePath(QStringLiteral("state"))));
  qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
  qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
  qputenv("TAVELIN_LOCK_DIR", QFile::encodeName(root.filePath(QStringLiteral("lock"))));
  // The prescribed waits (84 s) are not the driver's time; nor are the
  // stand-in's own progress delays.
  qputenv("TAVELIN_SIM_NO_WAITS", "1");
  qputenv("OSTREL_SIM_FAST", "1");
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Vozadozevari"));
  g_bin = QCoreApplication::applicationDirPath();
  qputenv("OSTREL_DRIVER", QFile::encodeName(g_bin + QStringLiteral("/libostrel-sim.so")));
  tablesview::SetFactory(&g_factory);

  std::vector<int> latencies;
  for (int i = 1; i < argc; ++i) latencies.push_back(std::atoi(argv[i]));
  if (latencies.empty()) latencies = {0, 5};

  // The calls, counted once (the journal costs time of its own).
  double seconds = 0;
  if (!Chain(0, true, seconds)) return 1;
  const osim::ojson journal = osim::Store(g_simDir).ReadJournal(1);
  std::map<QString, std::map<std::string, int>> byStep;
  std::map<std::string, int> byKind;
  for (size_t i = 0; i < journal.size(); ++i) {
    const std::string method = journal[i].value("method", std::string());
    ++byStep[StepOf(i)][method];
    ++byKind[method];
  }
  size_t cells = 0;
  for (const auto &t : osim::Store(g_simDir).Read(1).tables) cells += t.cells.size();

  std::printf("the demo chain A.4 -> A.6 (3 transfers), one register of %zu cells; waits skipped\n", cells);
  std::printf("driver calls: %zu\n", journal.size());
  for (const auto &[kind, n] : byKind) std::printf("  %-22s %6d\n", kind.c_str(), n);
  std::printf("by step (tables windows in order, each with its calls):\n");
  for (const Mark &m : g_marks) {
    std::map<std::string, int> calls;
    for (size_t i = m.from; i < m.to && i < journal.size(); ++i) ++calls[journal[i].value("method", std::string())];
    std::string text;
    for (const auto &[kind, n] : calls) text += " " + kind + " " + std::to_string(n);
    std::printf("  %-32s%s\n", qPrintable(m.caption), text.c_str());
  }
  std::string rest;
  for (const auto &[kind, n] : byStep[StepOf(journal.size() + 1)]) rest += " " + kind + " " + std::to_string(n);
  std::printf("  %-32s%s\n", "the rest of the run", rest.c_str());
  const int reads = byKind["ReadTable"];
  std::printf("ReadTable calls: %d, %.2f a cell\n", reads, cells ? double(reads) / double(cells) : 0.0);

  // What each window may read: a save reads each cell once, a verify each
  // cell of the snapshot once, a restore each cell once and each written
  // cell once more.
  bool extra = false;
  int saves = 0, verifies = 0;
  for (const Mark &m : g_marks) {
    int r = 0, w = 0;
    for (size_t i = m.from; i < m.to && i < journal.size(); ++i) {
      const std::string method = journal[i].value("method", std::string());
      r += method == "ReadTable";
      w += method == "WriteTable";
    }
    const bool save = m.caption.startsWith(QStringLiteral("Сохранение"));
    saves += save;
    verifies += m.caption.startsWith(QStringLiteral("Проверка"));
    // A verify and a restore first read the register's serial, to be sure the
    // snapshot is this register's.
    const size_t allowed = cells + (save ? 0 : 1) +
                           (m.caption.startsWith(QStringLiteral("Восстановление")) ? size_t(w) : 0);
    if (size_t(r) > allowed) {
      extra = true;
      std::printf("  extra reads in \"%s\": %d for %zu cells\n", qPrintable(m.caption), r, allowed);
    }
  }
  // A save without its verify is one the steps do not need.
  if (saves > verifies) extra = true;
  std::printf("reads beyond the described steps: %s (saves: %d, verifies: %d)\n", extra ? "YES" : "none", saves,
              verifies);

  for (int latency : latencies) {
    if (!Chain(latency, false, seconds)) return 1;
    std::printf("latency %2d ms a call: the chain takes %6.1f s without its waits (driver at %d ms x %zu calls: %.1f s)\n",
                latency, seconds, latency, journal.size(), latency * double(journal.size()) / 1000.0);
  }
  return extra ? 1 : 0;
}
