// The device choice dialog on the real widgets, over the simulator component.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "common/msgbox_recorder.h"
#include "device/untDriver.h"
#include "forms/modal_recorder.h"
#include "forms/selectldformunit.h"
#include "support/ldfixture.h"

using ldtest::SimConfigFixture;

namespace {

// The colour the grid paints in the name cell of a device that cannot be chosen. CellColour
// compares grabbed pixels against it exactly, so it must match the form's colour to the last
// component.
const QColor kTomato(255, 99, 71);

// This builds on the simulator's defaults for port com and sets only the name and baud. The baud
// is stored as given; the first test expects 3 to show as "COM:5 19200 бит/с".
osim::LogicalDevice Local(const char *name, int com, int baud) {
  osim::LogicalDevice d = osim::DefaultLogicalDevice(com);
  d.name = name;
  d.baudrate = baud;
  return d;
}

// This device is listed with its address and port but cannot be chosen: the first test expects its
// FEnabled entry to be false.
osim::LogicalDevice TcpSocket(const char *name, int com) {
  osim::LogicalDevice d = osim::DefaultLogicalDevice(com);
  d.name = name;
  d.connectionType = 6;
  d.useIPAddress = 1;
  d.ipAddress = "10.0.0.7";
  d.tcpPort = 7778;
  return d;
}

class SelectLD : public SimConfigFixture {
 protected:
  // Each test starts with two registers on ports 5 and 6, two saved devices, a new form, and
  // device 1 active in the driver.
  void SetUp() override {
    SimConfigFixture::SetUp();
    // The distinct serial numbers let ActiveSerial tell which port the driver really reached after
    // a choice.
    MakeRegister(5, "0000500150");
    MakeRegister(6, "0000600150");
    osim::LogicalDevices::Save({Local("Касса у окна", 5, 3), TcpSocket("Касса в зале", 6)});
    // The form is made after the devices are saved, so nothing it reads at construction predates
    // them.
    form = std::make_unique<TSelectLDForm>();
    // Start every test on the first device.
    Driver()->setLDNumber(1);
    // SetActiveLD must return 0 here, or every later check of the active serial would be
    // meaningless.
    ASSERT_EQ(Driver()->SetActiveLD(), 0);
  }
  void TearDown() override {
    // The form goes first, while the simulator configuration the fixture set up still exists.
    form.reset();
    SimConfigFixture::TearDown();
  }

  void Fill() {
    // This is the same order the form uses: the grid is prepared, then filled. Tests call it again
    // to refill after the saved list changes.
    form->PrepareGrid();
    form->FillEcrList();
  }

  QStringList Row(int r) const {
    QStringList cells;
    // Columns 1 to 4 only; column 0 is never read as text. Row 0 is the header.
    for (int c = 1; c <= 4; ++c) cells << form->Cell(c, r);
    return cells;
  }

  // The serial number of the register the driver talks to now.
  QString ActiveSerial() {
    // The status call makes the driver talk to the register, so SerialNumber reflects the device
    // actually active and not just the number set.
    EXPECT_EQ(Driver()->GetECRStatus(), 0);
    return Driver()->SerialNumber();
  }

  QColor CellColour(int row, int col) {
    const QImage img = form->LDGrid->viewport()->grab().toImage();
    // Rows here are 1-based, as in Row(), while model indexes are 0-based, hence row - 1.
    const QRect r = form->LDGrid->visualRect(form->LDGrid->model()->index(row - 1, col));
    // The pixel is taken one inside the cell's bottom-left corner, away from any text.
    return img.pixelColor(r.left() + 1, r.bottom() - 1);
  }

  // Shows the dialog for real and runs step while it is open; the modal result.
  int ShowAndDo(const std::function<void()> &step) {
    // The step is queued so that it runs inside the modal loop ShowModal starts. If the step
    // leaves the dialog open, a second queued Cancel click ends the loop, so the test cannot hang.
    QTimer::singleShot(0, form.get(), [&] {
      step();
      if (form->isVisible()) QTimer::singleShot(0, form.get(), [&] { form->CancelButton->click(); });
    });
    return modal::ShowModal(form.get());
  }

  std::unique_ptr<TSelectLDForm> form;
  // This records every message box, so tests can assert that none appeared.
  msgbox::Recorder boxes;
};

TEST_F(SelectLD, ListsLocalAndSocketDevicesAndOnlyTheLocalOneCanBeChosen) {
  form->show();
  Fill();
  // Three rows: the header and the two devices.
  EXPECT_EQ(form->RowCount(), 3);
  EXPECT_EQ(Row(0), (QStringList{QStringLiteral("Наименование"), QStringLiteral("Тип подключения"),
                                 QStringLiteral("Настройки COM порта"), QStringLiteral("Настройки TCP соединения")}));
  EXPECT_EQ(Row(1), (QStringList{QStringLiteral("Касса у окна"), QStringLiteral("Локально"), QStringLiteral("COM:5 19200 бит/с"),
                                 QString()}));
  EXPECT_EQ(Row(2), (QStringList{QStringLiteral("Касса в зале"), QStringLiteral("Подключение через TCP-сокет"), QString(),
                                 QStringLiteral("10.0.0.7:7778")}));
  // There is one flag per device row; only the local device may be chosen.
  EXPECT_EQ(form->FEnabled, (QVector<bool>{true, false}));
  EXPECT_EQ(form->Row(), 1);

  // The grid and the window follow the columns.
  int sum = 0;
  for (int c = 0; c < 5; ++c) sum += form->ColWidth(c);
  EXPECT_EQ(form->ColWidth(0), 20);
  // The grid sits at (8,8) and is the columns' sum plus 5 wide. The buttons stand at sum + 19, and
  // the window adds 75 for the buttons and 14 more. For example, columns summing to 500 give a
  // grid 505 wide, buttons at x = 519 and a window 608 wide.
  EXPECT_EQ(form->LDGrid->geometry(), QRect(8, 8, sum + 5, 209));
  for (QPushButton *b : {form->OkButton, form->CancelButton, form->SetupButton}) EXPECT_EQ(b->x(), sum + 19);
  EXPECT_EQ(form->width(), sum + 19 + 75 + 14);
  // OK is neither default nor auto-default, so Enter in the grid chooses nothing;
  // CancelEscapeAndTheCloseBox relies on that.
  EXPECT_FALSE(form->OkButton->isDefault() || form->OkButton->autoDefault());

  // The grid repaints before the viewport is grabbed.
  QApplication::processEvents();
  EXPECT_EQ(CellColour(2, 1), kTomato);
  EXPECT_EQ(CellColour(1, 1), form->palette().color(QPalette::Highlight));

  // The socket device is refused by the button and by a double click.
  form->SetRow(2);
  QApplication::processEvents();
  // Even as the current row, the refused device keeps its colour instead of the highlight.
  EXPECT_EQ(CellColour(2, 1), kTomato);
  form->OkButton->click();
  const QRect cell = form->LDGrid->visualRect(form->LDGrid->model()->index(1, 1));
  QTest::mouseDClick(form->LDGrid->viewport(), Qt::LeftButton, {}, cell.center());
  // Neither the button nor the double click accepted the dialog, the driver stayed on port 5, and
  // no box explained the refusal.
  EXPECT_EQ(form->result(), 0);
  EXPECT_EQ(ActiveSerial(), QStringLiteral("0000500150"));
  EXPECT_TRUE(boxes.boxes.isEmpty());

  // A shorter list later does not narrow the columns.
  QList<int> widths;
  for (int c = 0; c < 5; ++c) widths << form->ColWidth(c);
  // One short name and fewer rows: the columns measured above must keep their widths after the
  // refill.
  osim::LogicalDevices::Save({Local("К", 5, 0)});
  Fill();
  EXPECT_EQ(form->RowCount(), 2);
  for (int c = 0; c < 5; ++c) EXPECT_EQ(form->ColWidth(c), widths[c]) << c;
}

TEST_F(SelectLD, ChoosingActivatesDeviceNumberRow) {
  // The order is socket, local on port 5, local on port 6. Row 3 is device 3, so the serial of the
  // register on port 6 is expected.
  osim::LogicalDevices::Save({TcpSocket("Сеть", 6), Local("Первая", 5, 6), Local("Вторая", 6, 6)});
  Fill();
  form->SetRow(3);
  form->OkButton->click();
  EXPECT_EQ(form->result(), modal::mrOk);
  // The device number equals the grid row, because row 0 is the header.
  EXPECT_EQ(Driver()->LDNumber(), 3);
  EXPECT_EQ(ActiveSerial(), QStringLiteral("0000600150"));

  // A double click on a row chooses it too.
  form->setResult(0);
  const int r = ShowAndDo([&] {
    // Model row 1 is grid row 2, "Первая" on port 5. The single click makes it current before the
    // double click chooses it.
    const QRect cell = form->LDGrid->visualRect(form->LDGrid->model()->index(1, 2));
    QTest::mouseClick(form->LDGrid->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(form->LDGrid->viewport(), Qt::LeftButton, {}, cell.center());
  });
  EXPECT_EQ(r, modal::mrOk);
  EXPECT_EQ(ActiveSerial(), QStringLiteral("0000500150"));
}

TEST_F(SelectLD, RefusedActivationKeepsTheDialogOpen) {
  Fill();
  // This arms a fault in the simulator so that SetActiveLD on port 5 returns -8. The test expects
  // only the first click to be refused, because the second click succeeds.
  ASSERT_EQ(Tool({QStringLiteral("--port"), QStringLiteral("5"), QStringLiteral("fault"), QStringLiteral("set"),
                  QStringLiteral("method"), QStringLiteral("SetActiveLD"), QStringLiteral("-8")}),
            0);
  bool openAfterRefusal = false;
  // The variable is static because a QtMessageHandler must be a lambda without captures.
  static QStringList logged;
  logged.clear();
  const QtMessageHandler old = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext &, const QString &m) { logged << m; });
  const int r = ShowAndDo([&] {
    form->OkButton->click();  // refused once
    openAfterRefusal = form->isVisible();
    form->OkButton->click();
  });
  // The old handler is restored before any expectation can fail and return early.
  qInstallMessageHandler(old);
  EXPECT_TRUE(openAfterRefusal);
  EXPECT_EQ(r, modal::mrOk);
  // Nothing on screen, as before; the refusal is logged.
  EXPECT_TRUE(boxes.boxes.isEmpty());
  // Exactly one logged line names SetActiveLD, and it carries the returned code.
  EXPECT_EQ(logged.filter(QStringLiteral("SetActiveLD")).size(), 1) << logged.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(logged.filter(QStringLiteral("SetActiveLD")).value(0).contains(QStringLiteral("(-8)")));
}

TEST_F(SelectLD, CancelEscapeAndTheCloseBox) {
  Fill();
  EXPECT_EQ(ShowAndDo([&] { form->CancelButton->click(); }), modal::mrCancel);
  EXPECT_EQ(ShowAndDo([&] { form->close(); }), modal::mrCancel);
  // Escape and Enter are bound to no button: the dialog stays until cancelled.
  bool stillOpen = false;
  // Neither key closes the dialog, so mrCancel here comes from ShowAndDo's queued Cancel click.
  EXPECT_EQ(ShowAndDo([&] {
              QTest::keyClick(form.get(), Qt::Key_Escape);
              QTest::keyClick(form->LDGrid, Qt::Key_Return);
              stillOpen = form->isVisible();
            }),
            modal::mrCancel);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(ActiveSerial(), QStringLiteral("0000500150"));
}

TEST_F(SelectLD, SetupOpensTheDriverSettingsAndReReadsTheList) {
  Fill();
  ASSERT_EQ(form->RowCount(), 3);
  // The simulator reads this variable; removing it lets the settings dialog that the timer looks
  // for actually open.
  qunsetenv("OSTREL_SIM_NO_DIALOG");
  bool sawSettings = false;
  // The timer fires inside the modal loop the settings dialog runs. It finds the table and button
  // by object name, removes the first device, and closes the dialog.
  QTimer::singleShot(0, [&] {
    QWidget *w = QApplication::activeModalWidget();
    auto *table = w ? w->findChild<QTableWidget *>(QStringLiteral("LDTable")) : nullptr;
    auto *remove = w ? w->findChild<QPushButton *>(QStringLiteral("LDRemove")) : nullptr;
    if (table && remove) {
      sawSettings = table->rowCount() == 2;
      table->setCurrentCell(0, 1);  // the first device goes
      remove->click();
    }
    if (w) w->close();
  });
  form->SetupButton->click();
  EXPECT_TRUE(sawSettings);
  // After the settings dialog the form rereads the list: only the socket device is left, and it
  // cannot be chosen.
  EXPECT_EQ(form->RowCount(), 2);
  EXPECT_EQ(form->Cell(1, 1), QStringLiteral("Касса в зале"));
  EXPECT_EQ(form->FEnabled, QVector<bool>{false});
}

TEST_F(SelectLD, AValueOfTheWrongKindStopsBeforeTheDialog) {
  // Text is written where a number is expected for device index 1. The message below calls it
  // device 2, «Касса в зале»: the stored index counts from 0, the message from 1.
  ldtest::WriteDevice(RegistryRoot::CurrentUser, 1, {{QStringLiteral("ConnectionType"), QStringLiteral("сеть")}});
  // ChooseLogicalDevice works through this global. It is cleared at the end so it never outlives
  // the form.
  SelectLDForm = form.get();
  modal::Recorder dialogs;
  // The message names the device whose value is wrong.
  try {
    ChooseLogicalDevice();
    ADD_FAILURE() << "no error";
  } catch (const RegistryError &e) {
    EXPECT_EQ(e.message(), QStringLiteral("Логическое устройство 2 «Касса в зале»: Неверный тип данных параметра "
                                          "\"ConnectionType\""));
  }
  // The type error stops the call before any dialog is shown.
  EXPECT_TRUE(dialogs.shown.isEmpty());
  SelectLDForm = nullptr;
}

TEST_F(SelectLD, ALongNameNeverPushesTheButtonsOffTheScreen) {
  // A 130-character name, far wider than a screen column.
  const QString longName(130, QChar(u'Ж'));
  osim::LogicalDevices::Save({Local(longName.toUtf8().constData(), 5, 3), TcpSocket("Касса в зале", 6)});
  Fill();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(form->width(), screen.width());
  EXPECT_LE(form->OkButton->geometry().right(), form->width());
  // Model row 0 is the first device. The grid may cut the text, but the tooltip keeps it whole.
  EXPECT_EQ(form->LDGrid->item(0, 1)->toolTip(), longName);  // whole in its tooltip
  // Filled again (the driver's settings changed), it stays on the screen.
  Fill();
  EXPECT_LE(form->width(), screen.width());
}

TEST_F(SelectLD, ReopensAtTheSizeItWasLeft) {
  Fill();
  // A fixed height forces a size different from the default. The new form shows the old size only
  // once it has been filled.
  form->setFixedHeight(260);
  const QSize left = form->size();
  form.reset();
  form = std::make_unique<TSelectLDForm>();
  Fill();
  EXPECT_EQ(form->size(), left);
}

}  // namespace
