// The dialog's start with many remembered hosts: constructing the window over a settings
// file of 0 and 10,000 hosts (each run reads the file anew, as a start would). The start
// with 10,000 should stay within a second of the start with none; filling the sorted host
// list one entry at a time, as it once did, took seconds.
#include "MainDialog.h"
#include "NullServices.h"
#include "Profile.h"

#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace {

// Lists nothing: the naming walk is not what is measured.
struct IdleNamingBrowser : CNamingBrowser {
  void Initialize(ArgumentVector&, CMessageSink&) override {}
  NamingListing List(const NamingPath&, const NamingSink&, const std::function<void(const NamingListing&)>&) override {
    return {};
  }
};

QString SettingsWithHosts(const QTemporaryDir& dir, int hosts) {
  const QString file = dir.filePath(QStringLiteral("hosts-%1.ini").arg(hosts));
  QSettings raw(file, QSettings::IniFormat);
  raw.clear();
  // Remembered in no sorted order, as hosts are remembered over the years.
  for (int i = 1; i <= hosts; ++i)
    raw.setValue(QStringLiteral("Hosts/Name%1").arg(i), QStringLiteral("cadhost%1").arg((i * 7919) % 100003));
  raw.setValue(QStringLiteral("Options/Host"), QStringLiteral("cadhost1"));
  raw.setValue(QStringLiteral("Options/OrbixPort"), 1770);
  raw.setValue(QStringLiteral("OrbixPorts/Port1"), 1570);
  raw.setValue(QStringLiteral("OrbixPorts/Port2"), 1770);
  raw.sync();
  return file;
}

void DialogStart(benchmark::State& state) {
  QTemporaryDir dir;
  const QString file = SettingsWithHosts(dir, static_cast<int>(state.range(0)));
  NullSecretStore secrets;
  auto pinger = std::make_shared<NullPinger>();
  auto naming = std::make_shared<IdleNamingBrowser>();
  ArgumentVector arguments;
  arguments.Add("varnexdiag");
  for (auto _ : state) {
    CProfile profile(std::make_unique<QSettings>(file, QSettings::IniFormat));
    auto dialog = std::make_unique<CMainDialog>(DialogServices{profile, secrets, pinger, naming, arguments});
    benchmark::DoNotOptimize(dialog.get());
    state.PauseTiming();
    dialog.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(DialogStart)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
