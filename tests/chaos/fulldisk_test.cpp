// A full disk under the program's state: the history that cannot be written
// is said, and a kept record that cannot be written stops the run before the
// register leaves its normal mode. The disk is made full for chosen files by
// the recorder preloaded into the program (fsrecord.c).
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include "sandbox.h"
#include "support/testpaths.h"

namespace {

QList<QJsonObject> Records(const QString &out, const QString &event) {
  QList<QJsonObject> list;
  for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    if (o.value(QStringLiteral("event")).toString() == event) list << o;
  }
  return list;
}

class FullDiskTest : public ::testing::Test {
 protected:
  FullDiskTest()
      : box(testpaths::BinDir(), QDir::cleanPath(testpaths::BinDir() + QStringLiteral("/../package/arhive.zip"))) {}
  void Register(const char *firmware, const char *build, const char *bootloader) {
    box.Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000420150"), QStringLiteral("--firmware"),
             QLatin1String(firmware), QStringLiteral("--build"), QLatin1String(build), QStringLiteral("--bootloader"),
             QLatin1String(bootloader)});
  }
  chaosbox::Box box;
};

}  // namespace

// Nothing to install; every history record is lost to a full disk. The run's
// own result stands, the loss is said once, and the closing records say so.
TEST_F(FullDiskTest, AHistoryThatCannotBeWrittenIsSaidOnceAndTheExitCodeStays) {
  Register("A.6", "1410", "160");
  ASSERT_EQ(box.Update().code, 0);  // the state folder and its history are made
  const chaosbox::Box::Out o = box.UpdateOnFullDisk(box.StatePath(QStringLiteral("history.jsonl")));
  EXPECT_EQ(o.code, 0) << o.err.toStdString();
  EXPECT_EQ(o.err.count(QStringLiteral("История обновлений не записывается")), 1) << o.err.toStdString();
  EXPECT_TRUE(o.err.contains(QStringLiteral("No space left on device"))) << o.err.toStdString();
  for (const char *event : {"unattended-end", "summary"}) {
    SCOPED_TRACE(event);
    const QList<QJsonObject> recs = Records(o.out, QLatin1String(event));
    ASSERT_EQ(recs.size(), 1) << o.out.toStdString();
    EXPECT_EQ(recs[0].value(QStringLiteral("history")).toString(), QStringLiteral("incomplete"));
  }
  QFile log(box.StatePath(QStringLiteral("tavelin.log")));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(log.readAll()).contains(QStringLiteral("История обновлений не записывается")));

  // A disk with room again: nothing is said, and nothing carries the word.
  const chaosbox::Box::Out again = box.Update();
  EXPECT_EQ(again.code, 0);
  EXPECT_FALSE(again.err.contains(QStringLiteral("История обновлений"))) << again.err.toStdString();
  EXPECT_FALSE(again.out.contains(QStringLiteral("incomplete")));
}

// The disk fills between the kept image and the record's next stage: the run
// stops while the register is still in its normal mode, and the next run on
// a disk with room updates it.
TEST_F(FullDiskTest, ARecordThatCannotSaySwitchingLeavesTheRegisterInItsNormalMode) {
  Register("A.4", "1234", "155");
  const QString record = box.StatePath(QStringLiteral("pending/0000420150/pending.json"));
  // The record's first write and its sync go through.
  const chaosbox::Box::Out o = box.UpdateOnFullDisk(record, 2);
  EXPECT_NE(o.code, 0);
  EXPECT_TRUE(o.err.contains(QStringLiteral("No space left on device"))) << o.err.toStdString();
  EXPECT_FALSE(box.Show().value(QStringLiteral("dfu")).toBool());
  EXPECT_EQ(box.Identity(), QStringLiteral("A.4/1234/155"));

  const chaosbox::Box::Out again = box.Update();
  EXPECT_EQ(again.code, 0) << again.err.toStdString();
  EXPECT_EQ(box.Identity(), QStringLiteral("A.6/1410/160"));
  EXPECT_TRUE(QDir(box.StatePath(QStringLiteral("pending"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}
