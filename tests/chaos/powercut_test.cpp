// Two cut points of the power-cut checker (bench_powercut runs every one):
// one in the boot-loader's pass, one in a firmware pass, each under models
// A, B and two of C.
#include <gtest/gtest.h>

#include <QDir>

#include "powercut.h"
#include "support/testpaths.h"

TEST(PowerCut, APowerCutAtAStepOfTheRegisterLosesNothing) {
  const QString package = QDir::cleanPath(testpaths::BinDir() + QStringLiteral("/../package/arhive.zip"));
  const powercut::Report r = powercut::Run(testpaths::BinDir(), package, {2, 16}, 2);
  EXPECT_GT(r.changes, 10);
  EXPECT_GT(r.tried, 4);
  EXPECT_EQ(r.lost, 0) << r.failures.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(r.failures.isEmpty()) << r.failures.join(QLatin1Char('\n')).toStdString();
}
