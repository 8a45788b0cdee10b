// The start-up download when the server is slow, or its package too big, or
// the program is told to end meanwhile.
#include <httplib.h>
#include <signal.h>

#include <QApplication>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include "common/signals.h"
#include "appfixture.h"
#include "package/inetutils.h"

using apptest::AppFixture;
using apptest::ReadFile;

namespace {

// Announces `length` bytes and sends them `step` at a time every `pause` ms.
class DrippingServer {
 public:
  DrippingServer(std::size_t length, std::size_t step, int pause) {
    server_.Get("/techno/arhive.zip", [=, this](const httplib::Request &, httplib::Response &res) {
      res.set_header("Last-Modified", "Wed, 09 Dec 2026 10:00:00 GMT");
      // The length is given up front, so the size is announced before any byte is sent; the
      // over-limit test relies on a refusal made on that announcement alone.
      res.set_content_provider(length, "application/zip",
                               [=, this](std::size_t, std::size_t, httplib::DataSink &sink) {
                                 // Checked once per chunk, so the destructor does not wait for the
                                 // rest of a slow body; returning false ends the response.
                                 if (stopping_) return false;
                                 const std::string chunk(step, 'x');
                                 // Counted before the write, so a chunk the sink refuses is still
                                 // included in sent().
                                 sent_ += step;
                                 if (!sink.write(chunk.data(), chunk.size())) return false;
                                 // The pause sets the rate: 64 bytes every 50 ms gives 16384
                                 // chunks for a megabyte, about 819 seconds, far longer than any
                                 // test waits.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DrippingServer() {
    // Set before stop() so a provider in the middle of a body returns at its next chunk and join()
    // does not hang.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/techno/arhive.zip").arg(port_); }
  std::size_t sent() const { return sent_; }

 private:
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
  int port_ = 0;
  std::thread thread_;
};

class SlowDownloadTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Set up before any form exists, so the SIGTERM raised in the last test becomes a stop request
    // rather than ending the test process.
    WatchTerminationSignals();
    // The built-in boot.bin holds "built-in", which the tests read back to tell the fallback
    // package from a downloaded one.
    TMainForm::SetBuiltInPackageForTests(MakePackage(
        {{QStringLiteral("rules.json"), R"({"RULES":[{"level":1,"bootloader":155,"file":"boot.bin","blver":160}]})"},
         {QStringLiteral("boot.bin"), "built-in"}}));
    // A plain-http server is asked only where unsigned packages may come that way.
    apptest::WriteFile(appDir + QStringLiteral("/share/tavelin/tavelin.conf"), "allow-unsigned-http = yes\n");
  }

  // A second call replaces the server, which destroys the previous one and stops its thread.
  void Serve(std::size_t length, std::size_t step, int pause) {
    server = std::make_unique<DrippingServer>(length, step, pause);
    apptest::WriteFile(appDir + QStringLiteral("/url.txt"), server->url().toUtf8() + "\r\n");
  }

  // Returns nullptr when no such dialog is open; this is used both while downloading and after
  // Start to check that the dialog has closed.
  static QProgressDialog *DownloadForm() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->objectName() == QStringLiteral("DownloadForm")) return qobject_cast<QProgressDialog *>(w);
    return nullptr;
  }

  std::unique_ptr<DrippingServer> server;
};

}  // namespace

TEST_F(SlowDownloadTest, ASlowDownloadShowsItsProgressAndCanBeCancelled) {
  Serve(1 << 20, 64, 50);  // a megabyte at about a kilobyte a second
  const struct {
    const char *name;
    std::function<void(QProgressDialog *)> cancel;
  } ways[] = {
      {"the cancel button", [](QProgressDialog *d) { d->cancel(); }},
      {"Esc", [](QProgressDialog *d) { d->reject(); }},
  };
  for (const auto &way : ways) {
    SCOPED_TRACE(way.name);
    // Cleared on each pass so the error check sees only this pass's boxes.
    boxes.boxes.clear();
    bool visible = false;
    QString label;
    int maximum = -1;
    // Queued before Start, so it fires 1.5 seconds into the download; if no dialog is open, it
    // returns and the checks below fail.
    QTimer::singleShot(1500, [&] {
      QProgressDialog *d = DownloadForm();
      if (!d) return;
      visible = d->isVisible();
      label = d->labelText();
      maximum = d->maximum();
      way.cancel(d);
    });
    TMainForm &f = Start();
    EXPECT_TRUE(visible);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Загрузка пакета: \\d+ из 1024 КиБ$")).match(label).hasMatch())
        << label.toStdString();
    // 1 << 20 bytes is 1024 KiB, so the dialog counts in KiB.
    EXPECT_EQ(maximum, 1024);
    // Cancelled like a refused download: the built-in package, no message.
    EXPECT_EQ(ReadFile(f.FTempPath + QStringLiteral("boot.bin")), QByteArray("built-in"));
    EXPECT_TRUE(boxes.texts(msgbox::Kind::Error).isEmpty());
    EXPECT_EQ(DownloadForm(), nullptr);  // gone with the download
  }
}

TEST_F(SlowDownloadTest, APackageAnnouncedOverTheLimitIsNotDownloaded) {
  // One byte over the limit, sent in 1 MiB chunks with no pause, so a client that reads anyway
  // gets 64 MiB quickly.
  Serve(std::size_t(kMaxDownloadBytes) + 1, 1 << 20, 0);
  TMainForm &f = Start();
  EXPECT_EQ(ReadFile(f.FTempPath + QStringLiteral("boot.bin")), QByteArray("built-in"));
  // Asked for and not got: said, with the reason.
  EXPECT_EQ(boxes.texts(msgbox::Kind::Error),
            QStringList{QStringLiteral("Не удалось получить новый пакет: Пакет на сервере больше 1024 МиБ. "
                                       "Будет использован встроенный пакет.")});
  // Refused on the announced size: at most what was on its way already.
  EXPECT_LT(server->sent(), std::size_t(64) << 20);
}

TEST_F(SlowDownloadTest, ASignalWhileAskingOrDownloadingLeavesNoFolder) {
  struct Signalling : msgbox::Recorder {
    bool answer(const msgbox::Box &box) override {
      if (signalOnQuestion && box.kind == msgbox::Kind::Question) {
        ::raise(SIGTERM);
        // Lets the signal's effect reach the form before the question is answered.
        QCoreApplication::processEvents();
      }
      return Recorder::answer(box);
    }
    bool signalOnQuestion = false;
  };
  for (const bool onQuestion : {true, false}) {
    SCOPED_TRACE(onQuestion ? "while asking" : "while downloading");
    Serve(1 << 20, 64, 50);
    Signalling answers;
    answers.signalOnQuestion = onQuestion;
    // Only on the download pass: 500 ms in, the download is under way.
    if (!onQuestion) QTimer::singleShot(500, [] { ::raise(SIGTERM); });
    // Built directly rather than through Start, so that reset() below destroys the form and the
    // removal of its folder can be checked.
    auto f = std::make_unique<TMainForm>();
    EXPECT_TRUE(f->stopRequested());
    const QString work = f->FTempPath;
    // Stops this pass, so the existence checks never run on an empty path.
    ASSERT_FALSE(work.isEmpty());
    // Nothing more was prepared, and the folder goes with the window.
    EXPECT_FALSE(QFileInfo::exists(work + QStringLiteral("rules.json")));
    f.reset();
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_TRUE(WorkFolders().isEmpty());
  }
}
