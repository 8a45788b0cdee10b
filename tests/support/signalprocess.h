#pragma once
// Sends a signal to a started child, and only to it.
#include <signal.h>
#include <sys/types.h>

#include <QProcess>

namespace testpaths {

// QProcess::processId() is 0 once the child has ended, and kill(0, sig)
// would reach the whole process group (ctest with it): a child that is no
// longer running gets nothing. Returns whether the signal was sent.
inline bool SignalIfRunning(QProcess &p, int sig) {
  if (p.state() == QProcess::NotRunning) return false;
  const auto pid = static_cast<pid_t>(p.processId());
  if (pid <= 0) return false;
  return ::kill(pid, sig) == 0;
}

}  // namespace testpaths
