// SPDX-License-Identifier: GPL-3.0-or-later
// The progress window.  The client draws in its WM_ERASEBACKGROUND handling
// only; each WM_PROGRESS moves the slider's arm to BytesRead / MailSize of
// its scale (for a mail of unknown size: to no position, the slider's text
// saying how much has been read) and has the client drawn again; any
// WM_COMMAND (the abort button) ends the message loop.
#include "shell/progress.h"

#include <cstdio>

#include "engine/nisaru.h"
#include "platform/text.h"
#include "resources/texts.h"

HWND hwndClient = NULLHANDLE;
HWND hwndSlider = NULLHANDLE;
LONG SliderSteps = 0;
LONG SliderPos = 0;
SLDCDATA SliderData{};

namespace {

// The client's class name, which the window has always been registered
// under.
constexpr char kClientClass[] = "QRV001";
// Title bar, minimise button, dialog border, window list entry; no system
// menu, no maximise, no sizing border, no shell-chosen position.
ULONG FrameFlags = FCF_TITLEBAR | FCF_MINBUTTON | FCF_DLGBORDER | FCF_TASKLIST;
constexpr ULONG kButtonId = 1;
constexpr ULONG kSliderId = 2;

void UpdateProgress(HWND hwnd) {
    const double read = static_cast<double>(BytesRead.load(std::memory_order_relaxed));
    const double size = static_cast<double>(MailSize.load(std::memory_order_relaxed));
    if (size > 0) {
        // A file that grew after its size was taken shows a full bar.
        SliderPos = read < size ? static_cast<LONG>(read / size * SliderSteps) : SliderSteps;
    } else {
        // A mail of unknown size (a pipe): no position, only that the run
        // goes on, and how much of the mail has been read.
        SliderPos = -1;
        char text[64];
        std::snprintf(text, sizeof text, Tr("%.1f MB read"), read / 1e6);
        WinSetWindowText(hwndSlider, LocaleText(text).c_str());
    }
    WinSendMsg(hwndSlider, SLM_SETSLIDERINFO, MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE),
               MPFROMLONG(SliderPos));
    WinInvalidateRect(hwnd, nullptr, FALSE);
}

void PaintClient(HWND hwnd) {
    RECTL rect;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rect);
    WinQueryWindowRect(hwnd, &rect);
    WinFillRect(hps, &rect, CLR_PALEGRAY);
    // The text band: 30 pixels high, its top 10 pixels below the client's.
    rect.yTop -= 10;
    rect.yBottom = rect.yTop - 30;
    WinDrawText(hps, static_cast<LONG>(sizeof kWaitText - 1), kWaitText, &rect, CLR_BLACK, CLR_PALEGRAY,
                DT_CENTER | DT_VCENTER | DT_ERASERECT);
    WinEndPaint(hps);
}

}  // namespace

void CreateProgressWindow(HAB hab) {
    WinRegisterClass(hab, kClientClass, ClientWndProc, CS_SIZEREDRAW, 0);
    hwndFrame =
        WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &FrameFlags, kClientClass, kTitle, 0, NULLHANDLE, 0, &hwndClient);
}

void ShowProgressWindow() {
    WinSetWindowPos(hwndFrame, HWND_TOP, 100, 100, 300, 150, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
    WinCreateWindow(hwndClient, WC_BUTTON, kAbortLabel, WS_VISIBLE | BS_PUSHBUTTON, 200, 10, 80, 30, hwndClient,
                    HWND_BOTTOM, kButtonId, nullptr, nullptr);
    hwndSlider = WinCreateWindow(hwndClient, WC_SLIDER, nullptr, SLS_READONLY | SLS_RIBBONSTRIP, 0, 40, 292, 30,
                                 hwndClient, HWND_TOP, kSliderId, &SliderData, nullptr);
    WinSendMsg(hwndSlider, SLM_SETSLIDERINFO, MPFROM2SHORT(SMA_SHAFTDIMENSIONS, 0), MPFROMLONG(20));
    WinShowWindow(hwndSlider, TRUE);
}

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
        case WM_COMMAND: WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr); return nullptr;
        case WM_PROGRESS: UpdateProgress(hwnd); return nullptr;
        case WM_ERASEBACKGROUND: PaintClient(hwnd); return MRFROMLONG(FALSE);
        default: return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}
