#pragma once
// Power cuts at every step that changes the register. A full chain runs
// once under a recorder (fsrecord.c, loaded with LD_PRELOAD into the program
// and what it starts) that logs every change under the program's state,
// snapshot and working folders, with what each sync made durable. Then, for
// each change of the simulated register, the chain runs again and stops dead
// right after that change, and the program's folders are rebuilt as a power
// cut at that instant may leave them:
//   A  everything done so far kept;
//   B  every file back at its last synced bytes, every folder back at the
//      names it had at its last sync (a file or folder made, renamed or
//      removed since is undone);
//   C  B for one file or one folder at a time, the rest as in A.
// The register keeps what it was told: its folder is never rolled back.
// On each, the next programs run until one says all is done, and what a user
// would compare is compared: versions, every owner cell, the rule's cells,
// nothing kept, a history whose every run has an end.
#include <QList>
#include <QString>
#include <QStringList>

namespace powercut {

struct Report {
  int changes = 0;      // changes of the register in the full chain
  int tried = 0;        // folders rebuilt and run on
  int lost = 0;         // of them, those that lost something
  QStringList failures; // what was lost, by cut and model
};

// binDir: the program, ostrel-sim, the component and the recorder;
// package: the package to use. cuts: which changes to cut after (1-based;
// empty: every one). variants: at most that many C variants a cut (-1: all).
Report Run(const QString &binDir, const QString &package, const QList<int> &cuts = {}, int variants = -1,
           bool verbose = false);

}  // namespace powercut
