// The settings tables around a DFU update and the restore key command, end to
// end on the real main window with the demo package's rules.
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QListWidget>
#include <QRegularExpression>
#include <functional>
#include <utility>

#include "appfixture.h"
#include "runwindows.h"
#include "forms/logformunit.h"
#include "forms/progressformunit.h"
#include "forms/visuallogger.h"
#include "common/applog.h"
#include "tables/tablesfunc.h"
#include "tables/tablesutils.h"

using apptest::AppFixture;

namespace {

const QString kLatest = QStringLiteral("Установлена последняя версия ПО.");
const QString kNotUpdated = QStringLiteral("ПО не было обновлено.");

// The lines of the log window as it last showed them (it goes with its
// writer, before the run ends).
class TablesRunTest : public AppFixture {
 protected:
  void Run(QStringList args) {
    QString out;
    ASSERT_EQ(Sim(args, &out), 0) << out.toStdString();
  }
  void SetCell(const QString &t, const QString &r, const QString &f, const QString &v) {
    Run({QStringLiteral("cell"), t, r, f, v});
  }
  QString Cell(const QString &t, const QString &r, const QString &f) {
    QString out;
    EXPECT_EQ(Sim({QStringLiteral("cell"), t, r, f}, &out), 0);
    return out.trimmed();
  }

  // Driver calls of the journal as "Method" or, for cell writes, "WriteTable t/r/f".
  QStringList Calls() {
    QString out;
    EXPECT_EQ(Sim({QStringLiteral("journal"), QStringLiteral("--json")}, &out), 0);
    QStringList calls;
    for (const auto &v : QJsonDocument::fromJson(out.toUtf8()).array()) {
      const QJsonObject e = v.toObject();
      QString m = e.value(QStringLiteral("method")).toString();
      if (m == QStringLiteral("WriteTable")) {
        int t = 0, r = 0, f = 0;
        for (const auto &p : e.value(QStringLiteral("set")).toArray()) {
          const QJsonArray kv = p.toArray();
          if (kv.at(0) == QStringLiteral("TableNumber")) t = kv.at(1).toInt();
          if (kv.at(0) == QStringLiteral("RowNumber")) r = kv.at(1).toInt();
          if (kv.at(0) == QStringLiteral("FieldNumber")) f = kv.at(1).toInt();
        }
        m += QStringLiteral(" %1/%2/%3").arg(t).arg(r).arg(f);
      }
      calls << m;
    }
    return calls;
  }


  QString Identity() {
    QString out;
    EXPECT_EQ(Sim({QStringLiteral("show"), QStringLiteral("--json")}, &out), 0);
    const QJsonObject o = QJsonDocument::fromJson(out.toUtf8()).object();
    return QStringLiteral("%1/%2/%3")
        .arg(o.value(QStringLiteral("firmware")).toString())
        .arg(o.value(QStringLiteral("build")).toInt())
        .arg(o.value(QStringLiteral("bootloader")).toInt());
  }

  QString Snapshot() const { return appDir + QStringLiteral("/ecrdata/0000420150/tables.json"); }

  void PressCtrlAltT(TMainForm &f) {
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_T, Qt::ControlModifier | Qt::AltModifier);
    QApplication::sendEvent(&f, &release);
  }
};

}  // namespace

TEST_F(TablesRunTest, AnUpdateKeepsTheChangedSettings) {
  TMainForm &f = StartDemo();
  SetCell(QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("ЧЕКОМ"));
  SetCell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300"));
  SetCell(QStringLiteral("11"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("ИП Петров"));
  SetCell(QStringLiteral("17"), QStringLiteral("1"), QStringLiteral("7"), QStringLiteral("12345"));
  // Longer than the 255 characters of the old short strings: kept whole.
  QString longText;
  for (int i = 0; i < 30; ++i) longText += QStringLiteral("Реквизит%1 ").arg(i);
  longText = longText.trimmed();
  ASSERT_GT(longText.size(), 255);
  SetCell(QStringLiteral("11"), QStringLiteral("1"), QStringLiteral("11"), longText);
  Run({QStringLiteral("journal"), QStringLiteral("on")});

  f.CheckConnectButton->click();
  EXPECT_EQ(Boxes(), QStringList{QStringLiteral("info: ") + kLatest});
  EXPECT_EQ(Cell(QStringLiteral("11"), QStringLiteral("1"), QStringLiteral("11")), longText);
  EXPECT_EQ(Identity(), QStringLiteral("A.6/1410/160"));
  EXPECT_EQ(Cell(QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("1")), QStringLiteral("ЧЕКОМ"));
  EXPECT_EQ(Cell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2")), QStringLiteral("300"));
  EXPECT_EQ(Cell(QStringLiteral("11"), QStringLiteral("1"), QStringLiteral("1")), QStringLiteral("ИП Петров"));
  EXPECT_EQ(Cell(QStringLiteral("17"), QStringLiteral("1"), QStringLiteral("7")), QStringLiteral("12345"));
  // The rule's own cell of the first firmware pass survived the second.
  EXPECT_EQ(Cell(QStringLiteral("13"), QStringLiteral("2"), QStringLiteral("1")), QStringLiteral("Ждём Вас снова!"));

  // Only cells that differ are written, and only after the register came back:
  // the changed ones, the start counters, the rule's own cells.
  const QStringList calls = Calls();
  const QStringList writes = calls.filter(QStringLiteral("WriteTable"));
  EXPECT_EQ(writes, (QStringList{
                        // A.5: the restore, then the rule's cells
                        QStringLiteral("WriteTable 5/1/1"), QStringLiteral("WriteTable 9/1/2"),
                        QStringLiteral("WriteTable 11/1/1"), QStringLiteral("WriteTable 11/1/11"),
                        QStringLiteral("WriteTable 17/1/7"),
                        QStringLiteral("WriteTable 20/1/9"), QStringLiteral("WriteTable 20/1/10"),
                        QStringLiteral("WriteTable 1/1/5"), QStringLiteral("WriteTable 13/2/1"),
                        // A.6: the restore brings back the first pass's rule cells too
                        QStringLiteral("WriteTable 1/1/5"), QStringLiteral("WriteTable 5/1/1"),
                        QStringLiteral("WriteTable 9/1/2"), QStringLiteral("WriteTable 11/1/1"),
                        QStringLiteral("WriteTable 11/1/11"),
                        QStringLiteral("WriteTable 13/2/1"), QStringLiteral("WriteTable 17/1/7"),
                        QStringLiteral("WriteTable 20/1/9"), QStringLiteral("WriteTable 20/1/10")}))
      << writes.join(QStringLiteral(", ")).toStdString();
  // The run's first switch to DFU mode (the boot-loader's, whose rule keeps
  // no settings) comes after a save and a verify (a ReadTable per cell
  // each): the register may ask for its set-up after it. Each firmware pass
  // keeps settings and runs the backup hook: a save, then a verify.
  QList<qsizetype> reads;
  qsizetype n = 0;
  for (const QString &c : calls) {
    if (c == QStringLiteral("ReadTable")) ++n;
    if (c == QStringLiteral("SetDFUMode")) reads << std::exchange(n, 0);
  }
  ASSERT_EQ(reads.size(), 3);
  EXPECT_GT(reads[0], 2 * 2000);
  // The first firmware's: a save and a verify.
  EXPECT_GT(reads[1], 2 * 2000);
  EXPECT_GT(4 * reads[1], 3 * reads[0]);
  // Before the last: the first firmware's restore, then a save and a verify.
  EXPECT_GT(reads[2], 3 * 2000);
  EXPECT_GT(2 * reads[2], 5 * reads[0] / 2);

  // The snapshot is the settings as the last save found them, the rule's
  // own cells with them, and a restore afterwards (Ctrl+Alt+T) keeps what
  // the rule set.
  EXPECT_TRUE(apptest::ReadFile(Snapshot()).contains("\\u0416\\u0434\\u0451\\u043c"));
  const QString ruleFlag = Cell(QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("5"));
  PressCtrlAltT(f);
  EXPECT_EQ(Cell(QStringLiteral("13"), QStringLiteral("2"), QStringLiteral("1")), QStringLiteral("Ждём Вас снова!"));
  EXPECT_EQ(Cell(QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("5")), ruleFlag);
  EXPECT_EQ(Cell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2")), QStringLiteral("300"));
}

// Runs fn when a window of class W shows with the title given.
template <class W>
struct OnShow : QObject {
  QString title;
  std::function<void()> fn;
  int times = 0;
  OnShow(QString t, std::function<void()> f) : title(std::move(t)), fn(std::move(f)) { qApp->installEventFilter(this); }
  ~OnShow() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject *o, QEvent *e) override {
    if (e->type() == QEvent::Show) {
      auto *w = dynamic_cast<W *>(o);
      if (w && w->windowTitle() == title) {
        ++times;
        fn();
      }
    }
    return false;
  }
};

namespace {

// Boxes as they are answered, with a look at the register when an error box
// is up.
struct AtErrorBox : msgbox::Recorder {
  std::function<void()> onError;
  bool answer(const msgbox::Box &b) override {
    if (b.kind == msgbox::Kind::Error && onError) onError();
    return Recorder::answer(b);
  }
};

}  // namespace

TEST_F(TablesRunTest, AFailedVerificationIsReportedAndTheTransferGoesOn) {
  TMainForm &f = StartDemo();
  f.FRules = {f.FRules[1]};
  // The setting changes between the save and its verification.
  OnShow<TProgressForm> change(QStringLiteral("Проверка сохранённых данных."), [&] {
    SetCell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("777"));
  });
  AtErrorBox answers;
  bool dfuAtReport = true;
  answers.onError = [&] { dfuAtReport = Show().value(QStringLiteral("dfu")).toBool(); };
  f.CheckConnectButton->click();
  EXPECT_EQ(change.times, 1);
  const QString report = QStringLiteral("Ошибка при провертке таблицы: Параметры обмена [9]\r\n"
                                        "Строка: 1 , столбец: 2\r\n"
                                        "Значение из таблицы: 777, значение из файла: 150");
  // Shown before the register is switched; the closing box is the
  // described information box, the report goes to the log and the history.
  EXPECT_EQ(answers.texts(msgbox::Kind::Error), QStringList{report});
  EXPECT_FALSE(dfuAtReport);
  EXPECT_TRUE(answers.texts(msgbox::Kind::Warning).isEmpty());
  ASSERT_EQ(answers.texts(msgbox::Kind::Information).size(), 1);
  EXPECT_TRUE(answers.texts(msgbox::Kind::Information)[0].startsWith(kLatest));
  EXPECT_FALSE(answers.texts(msgbox::Kind::Information)[0].contains(report));
  EXPECT_TRUE(form->FLastRun.notes.contains(report));
  EXPECT_EQ(f.FRunEnd, TRunEnd::Latest);
  EXPECT_EQ(Identity(), QStringLiteral("A.5/1300/155"));
  EXPECT_EQ(Cell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2")), QStringLiteral("150"));
}

TEST_F(TablesRunTest, AVerificationThatRaisesIsShownBeforeTheSwitchAndNotedAtTheEnd) {
  // The snapshot is moved aside just as the verification starts (and back
  // at the first wait after it): the verification raises, and the update's
  // backup step shows that failure once, not a second box of its own; the
  // run's notes keep it for the log and the history.
  struct MoveSnapshotAtVerify : QObject {
    QString path;
    bool moved = false;
    bool eventFilter(QObject *o, QEvent *e) override {
      if (e->type() == QEvent::Show && !moved) {
        auto *w = dynamic_cast<TProgressForm *>(o);
        if (w && w->windowTitle() == QStringLiteral("Проверка сохранённых данных."))
          moved = QFile::rename(path, path + QStringLiteral(".aside"));
      }
      return false;
    }
  } move;
  move.path = Snapshot();
  qApp->installEventFilter(&move);
  clock.onSleep = [&](std::uint64_t) {
    if (move.moved) QFile::rename(move.path + QStringLiteral(".aside"), move.path);
  };
  TMainForm &f = StartDemo();
  f.FRules = {f.FRules[1]};
  f.CheckConnectButton->click();
  qApp->removeEventFilter(&move);
  EXPECT_TRUE(move.moved);
  const QString missing = QStringLiteral("Файл %1 не найден!").arg(Snapshot());
  EXPECT_EQ(Boxes(), (QStringList{QStringLiteral("error: ") + missing, QStringLiteral("info: ") + kLatest}));
  EXPECT_TRUE(f.FLastRun.notes.contains(missing));
  EXPECT_EQ(Identity(), QStringLiteral("A.5/1300/155"));  // the transfer went on
}

TEST_F(TablesRunTest, ARefusedWriteIsLoggedWhileTheRestoreGoesOn) {
  TMainForm &f = StartDemo();
  f.FRules = {f.FRules[1]};
  // A read-only cell the tool can change: the register refuses to write it back.
  SetCell(QStringLiteral("18"), QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("2024-01-01"));
  SetCell(QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("500"));
  // A cashier's password the register refuses to take back: its value is
  // never shown.
  SetCell(QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("4321"));
  Run({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("2"), QStringLiteral("3"),
       QStringLiteral("1"), QStringLiteral("write")});
  apptest::LogWatch log;
  f.CheckConnectButton->click();
  // No box holds the run; the closing box names each cell that was not put
  // back (never a cashier's password), and claims no success.
  const QStringList got = Boxes();
  ASSERT_EQ(got.size(), 1) << got.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(got[0].startsWith(QStringLiteral("warning: ") + kLatest +
                                QStringLiteral("\r\nНе восстановлены ячейки настроек (2):\r\n")))
      << got[0].toStdString();
  EXPECT_TRUE(got[0].contains(QStringLiteral("Таблица 18, ряд 1, поле 3 (Заводские параметры / Дата изготовления): (100) ")))
      << got[0].toStdString();
  EXPECT_TRUE(got[0].contains(QStringLiteral("Таблица 2, ряд 3, поле 1 (Пароли кассиров и администраторов / Пароль): ")))
      << got[0].toStdString();
  EXPECT_FALSE(got[0].contains(QStringLiteral("4321")));
  EXPECT_EQ(f.FRunEnd, TRunEnd::Error);
  EXPECT_TRUE(log.text.contains(QStringLiteral(
      "100 Ошибка: Поле доступно только для чтения. Таблица: Заводские параметры. Поле: Дата изготовления.")))
      << log.text.toStdString();
  EXPECT_TRUE(log.text.contains(QStringLiteral(
      "Не восстановлено: Таблица 18, ряд 1, поле 3 (Заводские параметры / Дата изготовления), должно быть: «2024-01-01».")))
      << log.text.toStdString();
  EXPECT_TRUE(log.text.contains(QStringLiteral("Таблица 2, ряд 3, поле 1 (Пароли кассиров и администраторов / Пароль), "
                                               "должно быть: значение скрыто")))
      << log.text.toStdString();
  EXPECT_FALSE(log.text.contains(QStringLiteral("4321")));
  // The window and its lines stay after the run, until the operator closes it.
  auto *kept = dynamic_cast<TVisualLogger *>(KeptTablesLog());
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->Form()->isVisible());
  EXPECT_GE(kept->Form()->LogLB->count(), 4);
  kept->Form()->close();
  EXPECT_FALSE(kept->Form()->isVisible());
  EXPECT_EQ(Cell(QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2")), QStringLiteral("500"));
  EXPECT_EQ(Cell(QStringLiteral("18"), QStringLiteral("1"), QStringLiteral("3")), QStringLiteral("2020-11-02"));
}

// Many cells not put back: the closing box names the first 15 and counts
// the rest; the log window and the run's message keep every one.
TEST_F(TablesRunTest, TheClosingBoxNamesFifteenCellsAndCountsTheRest) {
  TMainForm &f = StartDemo();
  f.FRules = {f.FRules[1]};
  for (int row = 1; row <= 17; ++row)
    SetCell(QStringLiteral("2"), QString::number(row), QStringLiteral("1"), QString::number(5000 + row));
  Run({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("method"), QStringLiteral("WriteTable"),
       QStringLiteral("170"), QStringLiteral("--always")});
  f.CheckConnectButton->click();
  ASSERT_FALSE(boxes.boxes.isEmpty());
  const QString closing = boxes.boxes.last().text;
  static const QRegularExpression cellLine(QStringLiteral("\r\nТаблица \\d+, ряд \\d+, поле \\d+ \\("));
  static const QRegularExpression head(QStringLiteral("Не восстановлены ячейки настроек \\((\\d+)\\):"));
  const QRegularExpressionMatch count = head.match(closing);
  ASSERT_TRUE(count.hasMatch()) << closing.toStdString();
  const int n = count.captured(1).toInt();
  ASSERT_GE(n, 17);
  EXPECT_EQ(closing.count(cellLine), 15) << closing.toStdString();
  EXPECT_TRUE(closing.contains(QStringLiteral("\r\n…и ещё %1").arg(n - 15))) << closing.toStdString();
  EXPECT_EQ(f.FLastRun.message.count(cellLine), n);
  auto *kept = dynamic_cast<TVisualLogger *>(KeptTablesLog());
  ASSERT_NE(kept, nullptr);
  int logged = 0;
  for (int i = 0; i < kept->Form()->LogLB->count(); ++i)
    if (kept->Form()->LogLB->item(i)->text().contains(QStringLiteral("Не восстановлено: Таблица"))) ++logged;
  EXPECT_EQ(logged, n);
}

TEST_F(TablesRunTest, NoAtTheDriverPromptStopsTheRunBeforeDfuMode) {
  TMainForm &f = StartDemo();
  f.FRules = {f.FRules[1]};
  Run({QStringLiteral("journal"), QStringLiteral("on")});
  Run({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("table"), QStringLiteral("7")});
  boxes.script = {false};
  f.CheckConnectButton->click();
  EXPECT_EQ(Boxes(), (QStringList{QStringLiteral("warning: Ошибка: (166) Ошибка доступа к ячейке таблицы\r\n"
                                                 "Продолжить выполнение ?"),
                                  QStringLiteral("info: ") + kNotUpdated}));
  EXPECT_EQ(boxes.boxes[0].caption, QStringLiteral("Драйвер ККТ"));
  EXPECT_FALSE(Calls().contains(QStringLiteral("SetDFUMode")));
  EXPECT_EQ(Identity(), QStringLiteral("A.4/1234/155"));
  EXPECT_FALSE(QFileInfo::exists(Snapshot()));

  // Yes leaves the table out and the update goes on; the verify and the
  // restore meet the same table and ask too.
  boxes.boxes.clear();
  f.CheckConnectButton->click();
  const QStringList got = Boxes();
  // The table the save left out is named in the closing box, which claims
  // no success; no other box holds the run.
  ASSERT_EQ(got.size(), 4) << got.join(QStringLiteral(" | ")).toStdString();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(got[i].startsWith(QStringLiteral("warning: Ошибка"))) << got[i].toStdString();
  EXPECT_TRUE(got[3].startsWith(QStringLiteral("warning: ") + kLatest +
                                QStringLiteral("\r\nНе восстановлены ячейки настроек (1):\r\nТаблица 7, ряд 0, поле 0 (")))
      << got[3].toStdString();
  EXPECT_EQ(f.FRunEnd, TRunEnd::Error);
  EXPECT_EQ(Identity(), QStringLiteral("A.5/1300/155"));
  EXPECT_FALSE(apptest::ReadFile(Snapshot()).contains("\"Table\":7,"));
}

TEST_F(TablesRunTest, CtrlAltTRestoresTheSnapshotOnce) {
  TMainForm &f = StartDemo();
  QString data;
  ASSERT_TRUE(SaveTables(data));
  SetCell(QStringLiteral("7"), QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("Бакалея"));
  SetCell(QStringLiteral("8"), QStringLiteral("4"), QStringLiteral("3"), QStringLiteral("15"));
  Run({QStringLiteral("journal"), QStringLiteral("on")});

  // While the restore runs its window lets events through: neither a second
  // restore nor an update run may start inside it.
  struct Meddler : QObject {
    TMainForm *f;
    int tries = 0;
    bool eventFilter(QObject *o, QEvent *e) override {
      if (e->type() == QEvent::Show && dynamic_cast<TProgressForm *>(o) && tries++ == 0) {
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_T, Qt::ControlModifier | Qt::AltModifier);
        QApplication::sendEvent(f, &release);
        f->CheckConnectButton->click();
      }
      return false;
    }
  } meddler;
  meddler.f = &f;
  qApp->installEventFilter(&meddler);
  PressCtrlAltT(f);
  qApp->removeEventFilter(&meddler);

  EXPECT_EQ(meddler.tries, 1);
  EXPECT_EQ(Boxes(), QStringList{QStringLiteral("info: Таблицы восстановлены: записано ячеек: 2.")});
  boxes.boxes.clear();
  EXPECT_TRUE(dialogs.shown.isEmpty());
  const QStringList calls = Calls();
  EXPECT_EQ(calls.filter(QStringLiteral("WriteTable")),
            (QStringList{QStringLiteral("WriteTable 7/2/1"), QStringLiteral("WriteTable 8/4/3")}));
  EXPECT_FALSE(calls.contains(QStringLiteral("GetCountLD")));
  EXPECT_EQ(Cell(QStringLiteral("7"), QStringLiteral("2"), QStringLiteral("1")), QStringLiteral("Отдел 2"));
  EXPECT_EQ(Cell(QStringLiteral("8"), QStringLiteral("4"), QStringLiteral("3")), QStringLiteral("8"));

  // Without a snapshot the key says so.
  QFile::remove(Snapshot());
  PressCtrlAltT(f);
  EXPECT_EQ(Boxes(), QStringList{QStringLiteral("error: Файл ") + Snapshot() + QStringLiteral(" не найден!")});
}

// The settings before the run are its snapshot: a set-up the program runs
// after a transfer that saved nothing writes it back.
TEST_F(TablesRunTest, ASetUpAfterATransferWithoutBackupRestoresTheRunsSnapshot) {
  TMainForm &f = StartDemo();
  SetCell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300"));
  SetCell(QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("ЧЕКОМ"));
  // The boot-loader is declined, the firmware taken; the boot-loader then
  // comes without asking, and the register asks to be set up after it.
  dialogs.script = {modal::mrCancel, modal::mrOk};
  OnShow<TProgressForm> arm(QStringLiteral("Восстановление таблиц."), [&] {
    if (Identity().startsWith(QStringLiteral("A.5")))
      Run({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("restart-code"), QStringLiteral("116")});
  });
  f.CheckConnectButton->click();
  EXPECT_EQ(Identity(), QStringLiteral("A.6/1410/160"));
  EXPECT_EQ(Cell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2")), QStringLiteral("300"));
  EXPECT_EQ(Cell(QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("1")), QStringLiteral("ЧЕКОМ"));
  // The snapshot is still the settings before the run.
  for (const auto &v : QJsonDocument::fromJson(apptest::ReadFile(Snapshot())).object().value(QStringLiteral("fields")).toArray()) {
    const QJsonObject o = v.toObject();
    if (o.value(QStringLiteral("Table")).toInt() == 9 && o.value(QStringLiteral("Row")).toInt() == 1 &&
        o.value(QStringLiteral("Number")).toInt() == 2) {
      EXPECT_EQ(o.value(QStringLiteral("IntValue")).toInt(), 300);
    }
  }
}

// A rule that keeps no settings still comes after a copy when the run has
// none yet: the register may ask for its set-up (a reset) after any transfer.
TEST_F(TablesRunTest, TheBootLoaderAloneIsPrecededByACopyTheSetUpPutsBack) {
  for (const char *code : {"116", "120"}) {
    SCOPED_TRACE(code);
    QFile::remove(Snapshot());
    Run({QStringLiteral("init")});
    boxes.boxes.clear();
    form.reset();
    TMainForm &f = StartDemo();
    f.FRules = {f.FRules[0]};  // the boot-loader alone: it keeps no settings
    SetCell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300"));
    Run({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("restart-code"), QString::fromLatin1(code)});
    f.CheckConnectButton->click();
    const QStringList got = Boxes();
    ASSERT_EQ(got.size(), 1);
    EXPECT_TRUE(got[0].startsWith(QStringLiteral("info: ") + kLatest)) << got[0].toStdString();
    EXPECT_FALSE(got[0].contains(QStringLiteral("Настройки ККТ"))) << got[0].toStdString();
    EXPECT_EQ(Cell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2")), QStringLiteral("300"));
    EXPECT_TRUE(QFileInfo::exists(Snapshot()));
  }
}

// After an update, a snapshot that cannot be used is named, the copy beside
// it is taken, and when neither can be used the run claims no success.
class SnapshotFallbackTest : public TablesRunTest {
 protected:
  QStringList RunWithDamage(bool damageCopy) {
    const QString dir = appDir + QStringLiteral("/ecrdata/0000420150/");
    const QString path = dir + QStringLiteral("tables.json");
    TMainForm &f = StartDemo();
    f.FRules = {f.FRules[1]};
    SetCell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300"));
    QByteArray saved;
    OnShow<TProgressForm> keep(QStringLiteral("Проверка сохранённых данных."), [&] { saved = apptest::ReadFile(path); });
    // While the register restarts the snapshot is damaged; the copy beside it
    // holds the snapshot as saved, or is damaged as well.
    OnShow<QWidget> damage(QStringLiteral("Перезагрузка"), [&] {
      apptest::WriteFile(path, "{\"ecrSerial\":");
      apptest::WriteFile(path + QStringLiteral(".bak"), damageCopy ? QByteArray("not json") : saved);
    });
    f.CheckConnectButton->click();
    EXPECT_EQ(damage.times, 1);
    return Boxes();
  }
  QString Path() const { return appDir + QStringLiteral("/ecrdata/0000420150/tables.json"); }
};

TEST_F(SnapshotFallbackTest, TheCopyIsTakenAndSaidSo) {
  // Said once, in the log and the history: the run did not wait on it, and
  // the settings are back, so the closing box is the described one.
  const QStringList got = RunWithDamage(false);
  ASSERT_EQ(got.size(), 1) << got.join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(got[0], QStringLiteral("info: ") + kLatest);
  const QString said = QStringLiteral("Файл таблиц ") + Path() + QStringLiteral(" повреждён: это не JSON");
  const QString copy = QStringLiteral("Настройки ККТ восстанавливаются из предыдущей копии ") + Path() + QStringLiteral(".bak.");
  ASSERT_EQ(form->FLastRun.notes.size(), 1);
  EXPECT_TRUE(form->FLastRun.notes[0].startsWith(said)) << form->FLastRun.notes[0].toStdString();
  EXPECT_TRUE(form->FLastRun.notes[0].endsWith(copy)) << form->FLastRun.notes[0].toStdString();
  EXPECT_TRUE(applog::LastEntries(400).join(QLatin1Char('\n')).contains(copy));
  EXPECT_EQ(form->FRunEnd, TRunEnd::Latest);
  EXPECT_EQ(Cell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2")), QStringLiteral("300"));
}

TEST_F(SnapshotFallbackTest, WithoutAUsableCopyTheRunClaimsNoSuccess) {
  const QStringList got = RunWithDamage(true);
  ASSERT_EQ(got.size(), 1) << got.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(got[0].startsWith(QStringLiteral("warning: ") + kLatest +
                                QStringLiteral("\r\nНастройки ККТ после обновления не восстановлены.\r\nФайл таблиц ") +
                                Path() + QStringLiteral(" повреждён:")))
      << got[0].toStdString();
  EXPECT_TRUE(got[0].contains(QStringLiteral("\r\nФайл таблиц ") + Path() + QStringLiteral(".bak повреждён: это не JSON")))
      << got[0].toStdString();
  EXPECT_EQ(form->FRunEnd, TRunEnd::Error);
}

namespace {

// The log file's entries since the last one naming mark, as one text.
QString LogSince(const QString &mark) {
  const QStringList lines = applog::LastEntries(2000);
  qsizetype from = 0;
  for (qsizetype i = 0; i < lines.size(); ++i)
    if (lines[i].contains(mark)) from = i;
  return lines.mid(from).join(QLatin1Char('\n'));
}

enum class SaveTrouble { None, Unreadable, VerifyFails, OutputError };

}  // namespace

// The copy before the switch, by whether the rule keeps settings and by what
// goes wrong in it: a rule that keeps them stops on the save's stops; one
// that does not (its copy is a courtesy) drops the copy and goes on.
TEST_F(TablesRunTest, TheBackupByRuleAndTrouble) {
  struct Case {
    const char *name;
    int rule;  // 0: the boot-loader, keeps no settings; 1: A.5, keeps them
    SaveTrouble trouble;
    QString identity;  // after the run
    bool copyKept;
    QString closing;  // the last box, "" when none
    bool copyNotTakenSaid;
  };
  const QString latest = QStringLiteral("info: ") + kLatest;
  const QString notUpdated = QStringLiteral("info: ") + kNotUpdated;
  const QList<Case> cases = {
      {"boot-loader, all well", 0, SaveTrouble::None, QStringLiteral("A.4/1234/160"), true, latest, false},
      {"boot-loader, cell unreadable, No", 0, SaveTrouble::Unreadable, QStringLiteral("A.4/1234/160"), false, latest, true},
      {"boot-loader, verification fails", 0, SaveTrouble::VerifyFails, QStringLiteral("A.4/1234/160"), true, latest, false},
      {"boot-loader, output error", 0, SaveTrouble::OutputError, QStringLiteral("A.4/1234/160"), false, latest, true},
      {"firmware, all well", 1, SaveTrouble::None, QStringLiteral("A.5/1300/155"), true, latest, false},
      {"firmware, cell unreadable, No", 1, SaveTrouble::Unreadable, QStringLiteral("A.4/1234/155"), false, notUpdated, false},
      {"firmware, verification fails", 1, SaveTrouble::VerifyFails, QStringLiteral("A.5/1300/155"), true, latest, false},
      {"firmware, output error", 1, SaveTrouble::OutputError, QStringLiteral("A.4/1234/155"), false, QString(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString mark = QStringLiteral("-- case: ") + QString::fromLatin1(c.name);
    applog::Info(mark);
    form.reset();
    QDir(QFileInfo(Snapshot()).absolutePath()).removeRecursively();
    Run({QStringLiteral("init")});
    TMainForm &f = StartDemo();
    f.FRules = {f.FRules[c.rule]};
    std::unique_ptr<OnShow<TProgressForm>> change;
    switch (c.trouble) {
      case SaveTrouble::None: break;
      case SaveTrouble::Unreadable:
        Run({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"),
             QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("read")});
        boxes.script = {false};
        break;
      case SaveTrouble::VerifyFails:
        change = std::make_unique<OnShow<TProgressForm>>(QStringLiteral("Проверка сохранённых данных."), [&] {
          SetCell(QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("777"));
        });
        break;
      case SaveTrouble::OutputError:
        // The snapshot's place is taken by a folder: the save cannot write it.
        QDir().mkpath(Snapshot());
        break;
    }
    f.CheckConnectButton->click();
    Run({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("all")});
    EXPECT_EQ(Identity(), c.identity);
    EXPECT_EQ(QFileInfo(Snapshot()).isFile(), c.copyKept);
    const QStringList got = Boxes();
    if (c.closing.isEmpty()) {
      // The save's error ends the run with its own box, before the switch.
      ASSERT_FALSE(got.isEmpty());
      EXPECT_TRUE(got.last().startsWith(QStringLiteral("error: "))) << got.join(QStringLiteral(" | ")).toStdString();
    } else {
      ASSERT_FALSE(got.isEmpty());
      EXPECT_EQ(got.last(), c.closing) << got.join(QStringLiteral(" | ")).toStdString();
    }
    if (c.trouble == SaveTrouble::VerifyFails)
      EXPECT_EQ(boxes.texts(msgbox::Kind::Error).size(), 1) << got.join(QStringLiteral(" | ")).toStdString();
    const QString log = LogSince(mark);
    EXPECT_EQ(log.contains(QStringLiteral("копия настроек не снималась")), c.copyNotTakenSaid) << log.toStdString();
    EXPECT_EQ(f.FLastRun.copyNotTaken.isEmpty(), !c.copyNotTakenSaid);
    boxes.boxes.clear();
  }
}

// Every pass whose rule keeps settings saves anew before it verifies. A cell
// the register refused in the restore before is remembered: the new save
// keeps its old value, the verification expects it to differ (no box holds
// the chain), and the next run puts the old value back.
TEST_F(TablesRunTest, ALaterPassSavesAnewAndKeepsARefusedCellsOldValue) {
  TMainForm &f = StartDemo();
  SetCell(QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("500"));
  const QString mark = QStringLiteral("-- chain with a refused cell");
  applog::Info(mark);
  // Refused from the first restore on: the boot-loader's (after its own
  // copy) writes nothing, A.5's is refused the cell, A.6's saves anew.
  Run({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"),
       QStringLiteral("2"), QStringLiteral("write"), QStringLiteral("--code"), QStringLiteral("170")});
  Run({QStringLiteral("journal"), QStringLiteral("on")});
  f.CheckConnectButton->click();
  EXPECT_EQ(Identity(), QStringLiteral("A.6/1410/160"));
  const QStringList got = Boxes();
  // No verification box: only the closing one, which names the cell.
  ASSERT_EQ(got.size(), 1) << got.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(got[0].startsWith(QStringLiteral("warning: ") + kLatest)) << got[0].toStdString();
  EXPECT_TRUE(got[0].contains(QStringLiteral("Таблица 9, ряд 3, поле 2"))) << got[0].toStdString();
  EXPECT_TRUE(LogSince(mark).contains(QStringLiteral("не восстановленные раньше, отличаются от снимка")))
      << LogSince(mark).toStdString();
  // Before each firmware switch a save and a verify: two reads a cell.
  QList<qsizetype> reads;
  qsizetype n = 0;
  for (const QString &c : Calls()) {
    if (c == QStringLiteral("ReadTable")) ++n;
    if (c == QStringLiteral("SetDFUMode")) reads << std::exchange(n, 0);
  }
  ASSERT_EQ(reads.size(), 3);
  EXPECT_GE(2 * reads[2], 3 * reads[0]);  // the restore after A.5, then save and verify
  // The snapshot keeps the owner's value.
  bool seen = false;
  for (const auto &v : QJsonDocument::fromJson(apptest::ReadFile(Snapshot())).object().value(QStringLiteral("fields")).toArray()) {
    const QJsonObject o = v.toObject();
    if (o.value(QStringLiteral("Table")).toInt() == 9 && o.value(QStringLiteral("Row")).toInt() == 3 &&
        o.value(QStringLiteral("Number")).toInt() == 2) {
      seen = true;
      EXPECT_EQ(o.value(QStringLiteral("IntValue")).toInt(), 500);
    }
  }
  EXPECT_TRUE(seen);

  // The register takes it again: the next run puts the old value back.
  Run({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("all")});
  boxes.boxes.clear();
  f.CheckConnectButton->click();
  EXPECT_EQ(Cell(QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2")), QStringLiteral("500"));
  EXPECT_EQ(f.FRunEnd, TRunEnd::Latest) << Boxes().join(QStringLiteral(" | ")).toStdString();
}

// The register asks for its set-up before any snapshot exists: the log does
// not claim an earlier one is used.
TEST_F(TablesRunTest, WithoutAnEarlierSnapshotTheLogSaysThereIsNone) {
  TMainForm &f = StartDemo();
  f.FRules = {f.FRules[1]};
  const QString mark = QStringLiteral("-- no earlier snapshot");
  applog::Info(mark);
  Run({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("method"), QStringLiteral("ReadSerialNumber"),
       QStringLiteral("116")});
  f.CheckConnectButton->click();
  const QString log = LogSince(mark);
  EXPECT_TRUE(log.contains(QStringLiteral("ожидает настройки: её таблицы не сохранялись, а снимка, снятого раньше, нет.")))
      << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("используется снимок"))) << log.toStdString();
}
