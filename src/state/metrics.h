#pragma once
// The registers of this workstation for the monitoring: a file in the
// Prometheus text exposition format, as node_exporter's textfile collector
// (and whatever else reads that convention) takes it. The administrator
// names the file in tavelin.conf ("metrics-file"); nothing is written when
// none is named.
//
// The whole file is made anew from the update history and the transfers
// kept here, each time: a register the last run did not touch keeps its
// lines, and nothing is ever read back from the file and merged.
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <string>

#include "state/pending.h"

namespace metrics {

// A transfer kept for a register (see pending::TPending), as the file shows it.
struct TKept {
  QString serial;
  QString model;
  pending::TDeviceRef device;
  bool switched = false;  // the register was told to enter DFU mode
  QDateTime since;        // when its image was kept
};
QList<TKept> KeptTransfers();

// The file's text for these history records (oldest first) and kept
// transfers. user non-empty: every series gets a label "user" with it.
std::string Exposition(const QList<QJsonObject> &records, const QList<TKept> &kept, const QString &user = QString());

// The running user's name as the file name and the label take it: its login
// name, or its number when the name holds anything but letters, digits, "_",
// "." and "-".
QString UserName();

// Puts text in place of path, whole, also with another program writing it at
// the same moment: under an exclusive flock of path + ".lock", through a
// temporary name that does not end in ".prom" (the collector reads only
// those), synced and renamed over it. Readable by all: the collector runs as
// a user of its own. False with the reason in *error.
bool WriteFile(const QString &path, const std::string &text, QString *error = nullptr);

// Writes path from this user's history and kept transfers. "%u" in path
// stands for UserName(), and then every series is labelled with it: one file
// and one set of series per user of the workstation. A file that cannot be
// written is one warning in the log (the first time in a program only) and
// nothing else. Empty path: nothing is done.
bool Refresh(const QString &path);

}  // namespace metrics
