// Test programs run inside a QApplication (offscreen), as the program does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>

namespace {

// The DFU stand-in records every image written to a register's option bytes
// (its alt setting 1) in the simulator's state folder. On a real register
// that write ruins it, so whichever test caused it fails.
class OptionBytesWatch : public ::testing::EmptyTestEventListener {
  static QString LogPath() {
    const QString dir = qEnvironmentVariable("OSTREL_SIM_DIR");
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/option-bytes-written.log");
  }
  void OnTestStart(const ::testing::TestInfo &) override {
    if (const QString log = LogPath(); !log.isEmpty()) QFile::remove(log);
  }
  void OnTestEnd(const ::testing::TestInfo &) override {
    const QString log = LogPath();
    QFile f(log);
    if (log.isEmpty() || !f.open(QIODevice::ReadOnly)) return;
    ADD_FAILURE() << "a firmware image went to the option bytes:\n" << f.readAll().toStdString();
    f.close();
    QFile::remove(log);
  }
};

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vozadozevari"));
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new OptionBytesWatch);
  return RUN_ALL_TESTS();
}
