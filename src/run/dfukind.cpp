/*
 * Turns a listed DFU device and the dfu-kind, dfu-alt and dfu-address settings into the dfu-util
 * arguments that aim a download, and reads the tool's result afterwards. Pick takes the kind from
 * the setting. When the setting is empty, Pick chooses DfuSe if any alt name parses as a memory
 * layout. The chosen kind's TargetArgs then settles on one alt setting (through NamedAlt when
 * dfu-alt is set). For DfuSe it also settles on a start address, checked against that alt's
 * layout. After the run, Judge and LastErrorLine decide success and the line to report.
 */
#include "run/dfukind.h"

#include <QRegularExpression>

#include "package/packageverify.h"

namespace dfukind {

namespace {

// How a DfuSe boot-loader names its main flash, and the memory that must
// never take a firmware image.
const char kFlashPrefix[] = "@Internal Flash";
// Matched case-insensitively anywhere in an alt name, so neither a named alt nor a guessed one is
// ever an option-bytes memory.
const char kOptionBytes[] = "option bytes";

// "@Name  /0xADDRESS/NN*SSSu[,NN*SSSu…]": a memory's name, start and sectors.
struct TLayout {
  // Set as soon as the name and hex start match, even when no sector group parses; size then stays
  // 0, which TDfuSe reads as an unknown extent.
  bool ok = false;
  QString name;
  quint64 start = 0;
  quint64 size = 0;
};

// Sums each sector group up to the first that does not parse. Only K and M scale; a blank, B or
// missing unit counts bytes. "@Internal Flash  /0x08000000/064*0002Kg" gives name "Internal
// Flash", start 0x08000000 and 64 × 2 × 1024 = 131072 bytes; the letter after the unit is ignored,
// as the segment pattern is anchored only at its start.
TLayout Layout(const QString &altName) {
  static const QRegularExpression re(
      QStringLiteral("^@\\s*([^/]*?)\\s*/\\s*0x([0-9A-Fa-f]{1,16})\\s*/\\s*([^/]*)"));
  static const QRegularExpression segment(QStringLiteral("^\\s*(\\d+)\\s*\\*\\s*(\\d+)\\s*([ KMB]?)"));
  TLayout out;
  const QRegularExpressionMatch m = re.match(altName);
  if (!m.hasMatch()) return out;
  out.ok = true;
  out.name = m.captured(1);
  out.start = m.captured(2).toULongLong(nullptr, 16);
  for (const QString &part : m.captured(3).split(QLatin1Char(','))) {
    const QRegularExpressionMatch s = segment.match(part);
    if (!s.hasMatch()) break;
    quint64 unit = 1;
    if (s.captured(3) == QLatin1String("K")) unit = 1024;
    if (s.captured(3) == QLatin1String("M")) unit = 1024 * 1024;
    out.size += s.captured(1).toULongLong() * s.captured(2).toULongLong() * unit;
  }
  return out;
}

bool IsOptionBytes(const dfulisting::TAlt &a) {
  return a.name.contains(QLatin1String(kOptionBytes), Qt::CaseInsensitive);
}

QString AltText(const dfulisting::TDevice &d) {
  QStringList alts;
  for (const dfulisting::TAlt &a : d.alts) alts << QStringLiteral("%1 \"%2\"").arg(a.number).arg(a.name);
  return alts.join(QStringLiteral(", "));
}

// The alt setting the administrator named; refusal when it names none, several
// or the option bytes.
const dfulisting::TAlt *NamedAlt(const dfulisting::TDevice &d, const QString &setting, QString &refusal) {
  // Base 0 takes "1" or "0x1"; a value that does not read as a whole number is compared with the
  // alt names exactly, case included.
  bool isNumber = false;
  const int number = setting.toInt(&isNumber, 0);
  QList<const dfulisting::TAlt *> chosen;
  for (const dfulisting::TAlt &a : d.alts)
    if (isNumber ? a.number == number : a.name == setting) chosen << &a;
  // No match and a double match both refuse, so two alts reported with one number or name are
  // never chosen between.
  if (chosen.size() != 1) {
    refusal = QStringLiteral("Настройка dfu-alt = %1 не называет ровно одну область устройства %2 (есть: %3).")
                  .arg(setting, d.path, AltText(d));
    return nullptr;
  }
  if (IsOptionBytes(*chosen.first())) {
    refusal = QStringLiteral("Настройка dfu-alt = %1 называет область байтов настройки (option bytes) устройства %2, "
                             "а не флеш-память: прошивка туда не записывается (есть: %3).")
                  .arg(setting, d.path, AltText(d));
    return nullptr;
  }
  return chosen.first();
}

class TPlainDfu : public TBootLoaderKind {
 public:
  QString Name() const override { return QStringLiteral("dfu"); }
  // A named alt is checked even on a one-alt device, but -a is passed only when there are several;
  // without the setting, zero or one alt needs nothing and several are refused rather than
  // guessed.
  bool TargetArgs(const dfulisting::TDevice &d, const TSettings &settings, QStringList &args,
                  QString &refusal) const override {
    if (!settings.alt.isEmpty()) {
      const dfulisting::TAlt *alt = NamedAlt(d, settings.alt, refusal);
      if (!alt) return false;
      if (d.alts.size() > 1) args << QStringLiteral("-a") << QString::number(alt->number);
      return true;
    }
    // One memory: dfu-util needs no -a.
    if (d.alts.size() <= 1) return true;
    refusal = QStringLiteral("У устройства %1 несколько областей для записи (%2), и основную флеш-память среди них не "
                             "определить: укажите область настройкой dfu-alt в tavelin.conf.")
                  .arg(d.path, AltText(d));
    return false;
  }
};

class TDfuSe : public TBootLoaderKind {
 public:
  QString Name() const override { return QStringLiteral("dfuse"); }
  bool TargetArgs(const dfulisting::TDevice &d, const TSettings &settings, QStringList &args,
                  QString &refusal) const override {
    const dfulisting::TAlt *flash = nullptr;
    if (!settings.alt.isEmpty()) {
      flash = NamedAlt(d, settings.alt, refusal);
      if (!flash) return false;
    } else {
      // Two alts that both start with the flash prefix refuse as surely as none.
      QList<const dfulisting::TAlt *> named;
      for (const dfulisting::TAlt &a : d.alts)
        if (a.name.startsWith(QLatin1String(kFlashPrefix))) named << &a;
      // One memory, and not the option bytes: that is the flash.
      if (named.isEmpty() && d.alts.size() == 1 && !IsOptionBytes(d.alts.first())) named << &d.alts.first();
      if (named.size() != 1) {
        refusal = QStringLiteral("У устройства %1 несколько областей для записи (%2), и основную флеш-память (%3…) "
                                 "среди них не определить: укажите область настройкой dfu-alt в tavelin.conf.")
                      .arg(d.path, AltText(d), QLatin1String(kFlashPrefix));
        return false;
      }
      flash = named.first();
    }
    // A named alt may carry no layout: ok is then false and the address has to come from
    // dfu-address.
    const TLayout layout = Layout(flash->name);
    quint64 address = layout.start;
    if (!settings.address.isEmpty()) {
      bool ok = false;
      // The range applies only when the layout gave a non-zero size: with start 0x08000000 and
      // 131072 bytes, 0x0801FFFF passes and 0x08020000 is refused; with no size, any number that
      // parses is used.
      address = settings.address.toULongLong(&ok, 0);
      // Never an address outside the memory the alt setting names.
      if (!ok || (layout.ok && layout.size > 0 && (address < layout.start || address >= layout.start + layout.size))) {
        refusal = QStringLiteral("Настройка dfu-address = %1 не адрес во флеш-памяти устройства %2 (%3).")
                      .arg(settings.address, d.path, flash->name);
        return false;
      }
    } else if (!layout.ok) {
      refusal = QStringLiteral("Область %1 \"%2\" устройства %3 не называет свой адрес: укажите его настройкой "
                               "dfu-address в tavelin.conf.")
                    .arg(flash->number)
                    .arg(flash->name, d.path);
      return false;
    }
    // Hex padded to eight digits: 0x8000000 becomes "0x08000000:leave".
    args << QStringLiteral("-a") << QString::number(flash->number) << QStringLiteral("-s")
         << QStringLiteral("0x%1:leave").arg(address, 8, 16, QLatin1Char('0'));
    return true;
  }
};

}  // namespace

TOutcome TBootLoaderKind::Judge(int exitCode, const QString &output) const {
  TOutcome out;
  out.exitCode = exitCode;
  // Upper-casing lets "Done!" match in any case; an error line is looked for only when the run did
  // not count as done.
  out.done = exitCode == 0 && output.toUpper().contains(QStringLiteral("DONE"));
  if (!out.done) out.errorLine = LastErrorLine(output);
  return out;
}

std::unique_ptr<TBootLoaderKind> Pick(const dfulisting::TDevice &device, const TSettings &settings,
                                      QString *refusal) {
  // Trimmed and lower-cased, so " DfuSe" works; an unknown non-empty value refuses, with the
  // reason only when the caller gave a place for it.
  const QString kind = settings.kind.trimmed().toLower();
  if (kind == QLatin1String("dfu")) return std::make_unique<TPlainDfu>();
  if (kind == QLatin1String("dfuse")) return std::make_unique<TDfuSe>();
  if (!kind.isEmpty()) {
    if (refusal) *refusal = QStringLiteral("Настройка dfu-kind = %1: ожидается dfu или dfuse.").arg(settings.kind);
    return nullptr;
  }
  // One alt with a parseable layout header is enough to treat the whole device as DfuSe.
  for (const dfulisting::TAlt &a : device.alts)
    if (Layout(a.name).ok) return std::make_unique<TDfuSe>();
  return std::make_unique<TPlainDfu>();
}

QString LastErrorLine(const QString &output) {
  const QStringList lines = output.split(QLatin1Char('\n'));
  QString fallback;
  // Walks from the end, so the first line that qualifies is the last printed. "Download [=====]
  // 100%\rdfu-util: Error during download get_status" yields the dfu-util text after the carriage
  // return.
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    QString line = it->trimmed();
    // A progress bar ends with its last state after a carriage return.
    line = line.section(QLatin1Char('\r'), -1).trimmed();
    if (line.isEmpty()) continue;
    // Its errors go to standard error, which may land right after a
    // progress bar that has no line end.
    const qsizetype at = line.indexOf(QLatin1String("dfu-util: "));
    if (at >= 0) {
      line = line.mid(at);
      // The 10-character "dfu-util: " prefix is skipped to test the message itself; suffix
      // warnings are passed over for an earlier error.
      const QString text = line.mid(10);
      if (text.startsWith(QLatin1String("Warning:")) || text.startsWith(QLatin1String("A valid DFU suffix"))) continue;
      return line;
    }
    if (fallback.isEmpty() && !line.startsWith(QLatin1String("Download")) && !line.startsWith(QLatin1Char('[')) &&
        !line.startsWith(QLatin1Char('=')))
      fallback = line;
  }
  return fallback;
}

TSettings MachineSettings() {
  TSettings s;
  s.kind = packagecheck::MachineSetting("dfu-kind");
  s.alt = packagecheck::MachineSetting("dfu-alt");
  s.address = packagecheck::MachineSetting("dfu-address");
  return s;
}

}  // namespace dfukind
