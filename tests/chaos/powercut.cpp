/*
 * Simulates power cuts during the update chain and checks that the next runs recover. Run first
 * runs the whole chain under the recorder to count register changes. For each cut point it reruns
 * the chain until that change, then turns the recorder's log into a Durable view of what was
 * synced. From that it builds variant trees A (Scan), B (Build) and C (RollBackOne on one item
 * found by Dirty). Each variant is written back with Rebuild, the register folder is restored, the
 * program is rerun, and Check lists what was lost.
 */
#include "powercut.h"

#include "sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <optional>

namespace powercut {
namespace {

using chaosbox::Box;

// The identity expected once the chain is complete, in Identity's firmware/build/bootloader form.
const char kLatest[] = "A.6/1410/160";
const char kSerial[] = "0000420150";
const char kRuleText[] = "Ждём Вас снова!";
using chaosbox::kRoots;

struct Cell {
  int table, row, field;
  QString value;
};
// Cells Prepare writes before every chain; Check expects each to hold the same value afterwards.
const Cell kOwner[] = {{9, 1, 2, QStringLiteral("300")},
                       {11, 1, 1, QStringLiteral("ИП №7")},
                       {5, 1, 1, QStringLiteral("ЧЕКОМ")}};

// The register from A.4 with the owner's settings.
void Prepare(Box &box) {
  // init comes first so the owner cells written next land on the freshly initialised register.
  box.Sim({QStringLiteral("init"), QStringLiteral("--serial"), QString::fromLatin1(kSerial), QStringLiteral("--firmware"),
           QStringLiteral("A.4"), QStringLiteral("--build"), QStringLiteral("1234"), QStringLiteral("--bootloader"),
           QStringLiteral("155")});
  for (const Cell &c : kOwner)
    box.Sim({QStringLiteral("cell"), QString::number(c.table), QString::number(c.row), QString::number(c.field), c.value});
}

// A file or folder as the log knows it: its inode and which of the inodes
// of that number it is (a number freed may be given again).
using Key = QPair<quint64, int>;

struct Entry {
  QString name;
  Key key;
  bool dir = false;
};

// children is a std::map, so Dirty and Rebuild visit names in sorted order.
struct Node {
  bool dir = false;
  Key key;
  QByteArray bytes;
  std::map<QString, Node> children;
};

// The program's link in the app root is skipped by every scan, listing and rewrite, so it is never
// rolled back or written through.
bool IsProgram(const QString &root, const QString &name) {
  return root.endsWith(QLatin1String("/app")) && name == QLatin1String("tavelin");
}

// What the log says was durable when the power went.
struct Durable {
  // Counts "N" lines per inode. KeyOf takes the count at the moment a line is parsed, so inode 7
  // seen in two N lines gets key (7,1) for lines between them and (7,2) after. Inodes never
  // renewed keep generation 0 and match ScanInitial's keys.
  QHash<quint64, int> generation;
  QHash<Key, QString> blob;            // a file's bytes at its last sync
  QHash<Key, QList<Entry>> listing;    // a folder's names at its last sync
  QHash<Key, QList<Entry>> initial;    // the folders' names before the run
  Key KeyOf(quint64 ino) const { return {ino, generation.value(ino)}; }

  // Reads three line kinds: "N ino" renews an inode, "F ino blobpath" records a sync of a file,
  // and "D ino folder" followed by tab-separated name/ino/kind entries records a sync of a folder.
  // Lines under three characters are skipped. A missing log leaves every map empty, so B falls
  // back to the initial listings.
  void Parse(const QString &logPath) {
    QFile f(logPath);
    if (!f.open(QIODevice::ReadOnly)) return;
    for (const QByteArray &raw : f.readAll().split('\n')) {
      const QString line = QString::fromUtf8(raw);
      if (line.size() < 3) continue;
      const QChar kind = line.at(0);
      if (kind == QLatin1Char('N')) {
        generation[line.section(QLatin1Char(' '), 1, 1).toULongLong()] += 1;
      } else if (kind == QLatin1Char('F')) {
        blob[KeyOf(line.section(QLatin1Char(' '), 1, 1).toULongLong())] = line.section(QLatin1Char(' '), 2, 2);
      } else if (kind == QLatin1Char('D')) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        // section from field 2 onward keeps the rest of the header, so a folder path with spaces
        // stays whole.
        const QString folder = parts[0].section(QLatin1Char(' '), 2);
        QList<Entry> entries;
        for (int i = 1; i < parts.size(); ++i) {
          const QStringList e = parts[i].split(QLatin1Char('/'));
          // Entries that do not split into exactly name/ino/kind are dropped.
          if (e.size() != 3 || IsProgram(folder, e[0])) continue;
          entries.append({e[0], KeyOf(e[1].toULongLong()), e[2] == QLatin1String("d")});
        }
        listing[KeyOf(parts[0].section(QLatin1Char(' '), 1, 1).toULongLong())] = entries;
      }
    }
  }

  QByteArray Bytes(const Key &k) const {
    // blob.value of an unsynced key is an empty path, so the contains check decides the result.
    QFile f(blob.value(k));
    // Never synced: what a power cut leaves of a new file is nothing.
    return blob.contains(k) && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // A folder never synced during the run shows its pre-run names. A folder made during the run
  // that was never synced has neither, so it comes back empty.
  QList<Entry> Names(const Key &k) const { return listing.contains(k) ? listing.value(k) : initial.value(k); }

  Node Build(const Entry &e, int depth = 0) const {
    Node n;
    n.dir = e.dir;
    n.key = e.key;
    if (!e.dir) {
      n.bytes = Bytes(e.key);
      return n;
    }
    // Recursion stops below depth 32 and returns the folder without children.
    if (depth > 32) return n;
    for (const Entry &c : Names(e.key)) n.children[c.name] = Build(c, depth + 1);
    return n;
  }
};

// The folder as it is, with the keys the log gave its inodes.
Node Scan(const QString &path, const Durable &d, const QString &root) {
  Node n;
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return n;
  n.key = d.KeyOf(st.st_ino);
  n.dir = S_ISDIR(st.st_mode);
  if (!n.dir) {
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) n.bytes = f.readAll();
    return n;
  }
  for (const QString &name : QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (path == root && IsProgram(root, name)) continue;
    n.children[name] = Scan(path + QLatin1Char('/') + name, d, root);
  }
  return n;
}

// Names before the run, of each folder (inode generation 0).
void ScanInitial(const QString &path, Durable &d, const QString &root) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  QList<Entry> entries;
  for (const QString &name : QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (path == root && IsProgram(root, name)) continue;
    struct stat es {};
    const QString full = path + QLatin1Char('/') + name;
    if (::lstat(QFile::encodeName(full).constData(), &es) != 0) continue;
    entries.append({name, {es.st_ino, 0}, S_ISDIR(es.st_mode)});
    ScanInitial(full, d, root);
  }
  d.initial[{st.st_ino, 0}] = entries;
}

// Files and folders are rewritten owner-only, whatever their mode was before.
void Write(const QString &path, const Node &n) {
  if (!n.dir) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(n.bytes);
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return;
  }
  QDir().mkpath(path);
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  for (const auto &[name, child] : n.children) Write(path + QLatin1Char('/') + name, child);
}

// Puts the root's folder as the tree says (the program's own file stays).
void Rebuild(const QString &root, const Node &tree) {
  for (const QString &name : QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (IsProgram(root, name)) continue;
    const QString full = root + QLatin1Char('/') + name;
    if (QFileInfo(full).isDir() && !QFileInfo(full).isSymLink())
      QDir(full).removeRecursively();
    else
      QFile::remove(full);
  }
  // The program is a link to the build's own: never written through.
  for (const auto &[name, child] : tree.children)
    if (!IsProgram(root, name)) Write(root + QLatin1Char('/') + name, child);
}

// A variant of C: one item of the tree as B has it, the rest as it is.
struct Variant {
  QString name;
  std::map<QString, Node> roots;
};

// Every file whose bytes, and every folder whose names, differ from what is
// durable: each a variant of its own.
void Dirty(const QString &path, const Node &n, const Durable &d, QList<QPair<QString, Key>> &out, bool root) {
  if (!n.dir) {
    if (n.bytes != d.Bytes(n.key)) out.append({path, n.key});
    return;
  }
  QMap<QString, Key> now, durable;
  for (const auto &[name, child] : n.children) now[name] = child.key;
  for (const Entry &e : d.Names(n.key)) durable[e.name] = e.key;
  if (now != durable && !(root && durable.isEmpty() && now.isEmpty())) out.append({path, n.key});
  for (const auto &[name, child] : n.children) Dirty(path + QLatin1Char('/') + name, child, d, out, false);
}

// For a folder, children are rebuilt from the durable names. A subtree whose name and key still
// match is kept as it is now; any other entry is rebuilt from the log. The search walks every
// root, since the item's root is not recorded.
void RollBackOne(Node &n, const Key &item, const Durable &d) {
  if (n.key == item) {
    if (!n.dir) {
      n.bytes = d.Bytes(item);
    } else {
      std::map<QString, Node> children;
      for (const Entry &e : d.Names(item)) {
        const auto same = n.children.find(e.name);
        children[e.name] = same != n.children.end() && same->second.key == e.key ? same->second : d.Build(e);
      }
      n.children = children;
      return;
    }
  }
  for (auto &[name, child] : n.children) RollBackOne(child, item, d);
}

// Returns one message per thing lost; an empty list means the variant passed. The history check
// needs at least one run-start and as many run-ends.
QStringList Check(Box &box, const QString &statePath) {
  QStringList lost;
  const QString id = box.Identity();
  if (id != QLatin1String(kLatest)) lost << QStringLiteral("on %1, not %2").arg(id, QLatin1String(kLatest));
  const QJsonObject shown = box.Show();
  if (shown.value(QStringLiteral("dfu")).toBool()) lost << QStringLiteral("left in its boot-loader");
  if (shown.value(QStringLiteral("setupCode")).toInt() != 0) lost << QStringLiteral("still asks for set-up");
  for (const Cell &c : kOwner) {
    const QString now = box.CellValue(c.table, c.row, c.field);
    if (now != c.value)
      lost << QStringLiteral("cell %1/%2/%3 is \"%4\", the owner set \"%5\"")
                  .arg(c.table)
                  .arg(c.row)
                  .arg(c.field)
                  .arg(now, c.value);
  }
  if (box.CellValue(1, 1, 5) != QLatin1String("1")) lost << QStringLiteral("the rule's cell 1/1/5 lost");
  if (box.CellValue(13, 2, 1) != QString::fromUtf8(kRuleText)) lost << QStringLiteral("the rule's cell 13/2/1 lost");
  if (!QDir(statePath + QStringLiteral("/pending")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
    lost << QStringLiteral("a kept transfer is left");
  QFile history(statePath + QStringLiteral("/history.jsonl"));
  int starts = 0, ends = 0;
  if (history.open(QIODevice::ReadOnly)) {
    for (const QByteArray &line : history.readAll().split('\n')) {
      const QString ev = QJsonDocument::fromJson(line).object().value(QStringLiteral("event")).toString();
      starts += ev == QLatin1String("run-start");
      ends += ev == QLatin1String("run-end");
    }
  }
  if (starts == 0 || starts != ends) lost << QStringLiteral("the history has %1 run starts and %2 run ends").arg(starts).arg(ends);
  return lost;
}

// Copies only top-level files, not subfolders. Each target is removed first because QFile::copy
// does not overwrite.
void CopyFolder(const QString &from, const QString &to) {
  QDir().mkpath(to);
  for (const QString &name : QDir(from).entryList(QDir::Files | QDir::Hidden)) {
    QFile::remove(to + QLatin1Char('/') + name);
    QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name);
  }
}

}  // namespace

// The first box runs the chain uncut (cut 0) only to read the recorder's change counter. A failure
// or zero changes ends the report there.
Report Run(const QString &binDir, const QString &package, const QList<int> &cuts, int variants, bool verbose) {
  Report rep;
  {
    Box box(binDir, package);
    Prepare(box);
    const Box::Out o = box.Recorded(0);
    if (o.code != 0) {
      rep.failures << QStringLiteral("the chain without a cut ended with %1: %2").arg(o.code).arg(o.err.right(600));
      return rep;
    }
    QFile counter(box.Path("rec/counter"));
    if (counter.open(QIODevice::ReadOnly)) rep.changes = counter.readAll().trimmed().toInt();
    if (rep.changes == 0) {
      rep.failures << QStringLiteral("the recorder saw no change of the register");
      return rep;
    }
  }
  QList<int> points = cuts;
  if (points.isEmpty())
    for (int k = 1; k <= rep.changes; ++k) points << k;

  for (const int cut : points) {
    // Requested cuts outside 1..changes are skipped without a failure.
    if (cut < 1 || cut > rep.changes) continue;
    Box box(binDir, package);
    Prepare(box);
    Durable d;
    for (const char *r : kRoots) ScanInitial(box.Path(r), d, box.Path(r));
    const Box::Out o = box.Recorded(cut);
    // Not crashed means the recorder never reached that change, so nothing here models a cut.
    if (!o.crashed) {
      rep.failures << QStringLiteral("cut %1: the chain was not cut (exit %2)").arg(cut).arg(o.code);
      continue;
    }
    d.Parse(box.Path("rec/log"));
    // The register as the cut left it, for every variant.
    CopyFolder(box.Path("sim"), box.Path("rec/register"));

    QList<Variant> trials;
    std::map<QString, Node> asIs;
    for (const char *r : kRoots) asIs[QString::fromLatin1(r)] = Scan(box.Path(r), d, box.Path(r));
    trials.append({QStringLiteral("A"), asIs});
    Variant b{QStringLiteral("B"), {}};
    for (const char *r : kRoots) {
      struct stat st {};
      ::lstat(QFile::encodeName(box.Path(r)).constData(), &st);
      // B rebuilds each root from its durable listing, taking the root's inode key from lstat.
      b.roots[QString::fromLatin1(r)] = d.Build({QString(), d.KeyOf(st.st_ino), true});
    }
    trials.append(b);
    QList<QPair<QString, Key>> dirty;
    for (const auto &[name, tree] : asIs) Dirty(name, tree, d, dirty, true);
    int taken = 0;
    for (const auto &[path, key] : dirty) {
      // A negative variants count means no limit; otherwise only the first dirty items, in Dirty's
      // order, become C variants.
      if (variants >= 0 && taken >= variants) break;
      ++taken;
      Variant c{QStringLiteral("C ") + path, asIs};
      for (auto &[name, tree] : c.roots) RollBackOne(tree, key, d);
      trials.append(c);
    }

    for (const Variant &v : trials) {
      // Before each variant, the roots and the register folder are reset, so variants on the same
      // box start alike.
      for (const auto &[name, tree] : v.roots) Rebuild(box.Path(qPrintable(name)), tree);
      CopyFolder(box.Path("rec/register"), box.Path("sim"));
      QString last;
      // Up to three runs, stopping at the first exit 0. last keeps the final run's exit code and
      // stderr tail for the report.
      for (int i = 0; i < 3; ++i) {
        const Box::Out next = box.Update();
        last = QStringLiteral("exit %1 %2").arg(next.code).arg(next.err.right(400));
        if (next.code == 0) break;
      }
      ++rep.tried;
      const QStringList lost = Check(box, box.Path("state") + QStringLiteral("/Korvalis/Tavelin"));
      if (verbose) std::printf("cut %d %s: %s\n", cut, qPrintable(v.name), lost.isEmpty() ? "ok" : "LOST");
      if (!lost.isEmpty()) {
        ++rep.lost;
        rep.failures << QStringLiteral("cut %1 of %2, model %3: %4 (last program: %5)")
                            .arg(cut)
                            .arg(rep.changes)
                            .arg(v.name, lost.join(QStringLiteral("; ")), last.simplified());
      }
    }
  }
  return rep;
}

}  // namespace powercut
