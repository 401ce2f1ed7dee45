// The main dialog's cost of one device report while nothing is plugged in:
// the controller's "no device" notification, then the repaint it causes, on
// the headless toolkit (what reaches the screen is the same drawing plus one
// copy to the window). The device watch sends this report about four times a
// second, so it is what the program spends at rest. For the instructions of
// one report: valgrind --tool=callgrind bench/ui/bench_ui_device_report
// --benchmark_min_time=50x
#include <benchmark/benchmark.h>

#include "i18n/TextTable.h"
#include "install/InstallTypes.h"
#include "platform/core/MessageLoop.h"
#include "platform/ui/Window.h"
#include "ui/CMainDlg.h"
#include "ui/UiResources.h"

using namespace plat;

namespace {

void Settle() {
    Msg m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
        if (m.message != WM_QUIT) DispatchMessage(&m);
}

void BM_NoDeviceReport(benchmark::State& state) {
    UiInit(UiBackend::Headless);
    RegisterUiResources();
    i18n::LoadTexts(static_cast<int>(state.range(0)));
    MessageLoop loop;
    AddMessageLoop(&loop);
    CMainDlg dlg(MainDlgSettings{"http://other.example/", "http://more.example/", nullptr});
    WindowHandle h = dlg.Create();
    ShowWindow(h, SW_SHOW);
    Settle();
    for (auto _ : state) {
        SendMessage(h, WM_INSTALL_NOTIFY, NotifyDeviceStatus, NoDevice);
        Settle();
    }
    dlg.DestroyWindow();
    Settle();
    RemoveMessageLoop();
    i18n::ResetTexts();
    UiShutdown();
}
// Chinese (its own background, no title text) and English.
BENCHMARK(BM_NoDeviceReport)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
