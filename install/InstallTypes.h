// The numbers that the workflow and the window share.
//
// The controller reports through notices (a worker's SyncNotice, raised as an
// event on the UI thread); the message bridge turns each into one
// WM_INSTALL_NOTIFY for the main dialog, whose wParam is an InstallNotify
// code and whose lParam the value. The window answers with commands, which
// are levels that a worker waits for (CInstallMessage).
#pragma once

#include <cstdint>

#include "platform/core/Message.h"

// The dialog's notification message: WM_APP + 0x65.
inline constexpr plat::UINT WM_INSTALL_NOTIFY = plat::WM_APP + 0x65;

// wParam of WM_INSTALL_NOTIFY. Codes 2 to 6 equal the notice kinds.
enum InstallNotify : int32_t {
    NotifyFailed = 1,           // value: FailureStage
    NotifyDeviceStatus = 2,     // value: DeviceStatus
    NotifyDownloadPercent = 3,  // value: percent (the window uses 0..100)
    NotifyInstallPercent = 4,   // value: percent (the window uses 0..100)
    NotifyFinished = 5,         // value: 0
    NotifyRestartDevice = 6,    // value: 0
};

// A worker's report on its way to the UI thread.
enum NoticeKind : int32_t {
    NoticeDeviceStatus = 2,
    NoticeDownloadPercent = 3,
    NoticeInstallPercent = 4,
    NoticeFinished = 5,
    NoticeRestartDevice = 6,
    NoticeFailed = 7,
};

struct SyncNotice {
    int32_t kind;
    int32_t value;
    int32_t reserved;  // always 0
};

enum DeviceStatus : int32_t {
    NoDevice = 0,
    Identifying = 1,
    TrustNeeded = 2,
    ReadyToInstall = 3,
};

enum FailureStage : int32_t {
    FailedInDownload = 0,
    FailedInInstall = 1,
};

// The window's commands.
enum InstallCommand : int32_t {
    CommandInstall = 0,
    CommandRestart = 1,
};
