// Every cut point of a full chain under the power-cut checker: the power
// goes after each change of the register, the program's folders are rebuilt
// under models A, B and every C variant, and the next programs must lose
// nothing.
//   bench_powercut [--cut N]... [--variants N] [--verbose]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdio>

#include "powercut.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QList<int> cuts;
  int variants = -1;
  bool verbose = false;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString &a = args[i];
    if (a == QLatin1String("--cut") && i + 1 < args.size()) cuts << args[++i].toInt();
    else if (a == QLatin1String("--variants") && i + 1 < args.size()) variants = args[++i].toInt();
    else if (a == QLatin1String("--verbose")) verbose = true;
    else {
      std::fprintf(stderr, "usage: bench_powercut [--cut N]... [--variants N] [--verbose]\n");
      return 2;
    }
  }
  const QString bin = QCoreApplication::applicationDirPath();
  const QString package = QDir::cleanPath(bin + QStringLiteral("/../package/arhive.zip"));
  QElapsedTimer timer;
  timer.start();
  const powercut::Report r = powercut::Run(bin, package, cuts, variants, verbose);
  for (const QString &f : r.failures) std::printf("%s\n", f.toUtf8().constData());
  std::printf("register changes in the chain: %d; tried: %d; lost something: %d; %.1f s\n", r.changes, r.tried, r.lost,
              timer.elapsed() / 1000.0);
  return r.failures.isEmpty() ? 0 : 1;
}
