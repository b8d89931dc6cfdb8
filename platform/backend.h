// SPDX-License-Identifier: GPL-3.0-or-later
// The contract between the PM-shaped core (pm.cpp) and a backend.
//
// The core keeps the windows, the classes, the queue and the routing of
// messages; a backend gives the windows a native form and runs the native
// events.  Every backend has a table of the functions it provides; pm.cpp
// picks one at WinInitialize.  Texts reach a backend in Shift-JIS with
// marked file names, as the program's texts are (resources/texts.txt);
// text.h turns them into UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/pm_defs.h"

enum class PmKind { Frame, Client, Button, Slider };

// One window as the core knows it.  Positions are PM's: from the lower-left
// corner of the parent, y upward.
struct PmWindow {
    HWND hwnd = NULLHANDLE;
    PmKind kind = PmKind::Client;
    HWND parent = NULLHANDLE;
    HWND owner = NULLHANDLE;
    HWND client = NULLHANDLE;  // frame: its client window
    PFNWP proc = nullptr;      // client: the class's window procedure
    ULONG style = 0;
    ULONG id = 0;
    std::string text;  // title or label, Shift-JIS; a slider's, see sliderArm
    LONG x = 0, y = 0, cx = 0, cy = 0;
    bool visible = false;
    int sliderIncrements = 0;  // slider: scale from its control data
    int sliderArm = 0;         // slider: arm position, may exceed the scale; below 0 none
                               // is known (a mail of unknown size): the slider shows that
                               // the run goes on, and its text says how far
    int shaftBreadth = 0;      // slider: shaft breadth in pixels
    void* native = nullptr;    // the backend's own object
};

// What each backend provides.  Entries a backend has no use for may be
// null; the core then does nothing for them.  Each backend's table names
// the entries it provides (designated initializers), so that none depends
// on the order of the fields.
struct PmBackend {
    const char* name = nullptr;
    // Connects to the window system; false when it cannot run here.
    bool (*initialize)() = nullptr;
    void (*terminate)() = nullptr;
    // Native life of a window; the core's entry exists before and after.
    void (*createWindow)(PmWindow& w) = nullptr;
    void (*destroyWindow)(PmWindow& w) = nullptr;
    // Position, size, visibility, text or slider state changed.
    void (*updateWindow)(PmWindow& w, ULONG swpFlags) = nullptr;
    // The client needs drawing; the backend then calls PmPaintWindow.
    void (*invalidate)(PmWindow& w) = nullptr;
    // Painting inside PmPaintWindow; a presentation space is the backend's.
    HPS (*beginPaint)(PmWindow& w) = nullptr;
    void (*endPaint)(HPS hps) = nullptr;
    void (*fillRect)(HPS hps, const RECTL& rect, LONG color) = nullptr;
    void (*drawText)(HPS hps, std::string_view text, const RECTL& rect, LONG foreground, LONG background,
                     ULONG flags) = nullptr;
    // Modal dialogs; while one is open the backend keeps dispatching
    // posted messages with PmDispatchModal.
    ULONG (*messageBox)(PmWindow* owner, std::string_view text, std::string_view caption, ULONG style) = nullptr;
    BOOL (*fileDialog)(PmWindow* owner, FILEDLG& dialog) = nullptr;
    // Runs native events until the queue is woken or waitMs pass (-1: no
    // limit); it clears the wake (QueueClearWake) when it sees it.
    void (*waitForMessages)(int waitMs) = nullptr;
    // Shows the error box of an unexpected failure; main thread only.
    // WinInitialize hands it to the failure path (PmFailureBox).
    void (*failureBox)(std::string_view text) = nullptr;
};

// The window and terminal backends are in the programs that link them (the
// nisaru_ui objects); elsewhere their addresses are null.  The batch
// backend is always there.
extern const PmBackend QtBackend __attribute__((weak));
extern const PmBackend ConsoleBackend __attribute__((weak));
extern const PmBackend BatchBackend;

// The window behind a handle, or null.
PmWindow* PmFindWindow(HWND hwnd);
// Runs the client's painting: WM_PAINT to its procedure, whose default
// handling sends WM_ERASEBACKGROUND.  Called by the backend whenever the
// client needs drawing (first show, uncovering, invalidation).
void PmPaintWindow(HWND client);
// Dispatches the posted messages that may go now, WM_QUIT excepted; returns
// the wait until a held-back one is due (-1: none).  For modal loops.
int PmDispatchModal();
// Presses a push button: WM_COMMAND (id, source push button) to its owner.
void PmPressButton(HWND button);
// The program's one push button, the abort button, once the run is under
// way; null before.
PmWindow* PmAbortButton();

// The buttons of a message box style (MB_OK, MB_YESNO, ...).
constexpr ULONG kMbButtonTypes = 0x000F;

// A stop from outside (SIGTERM, SIGHUP: a logout, a kill, a terminal gone)
// ends the run as a confirmed abort does, so that the shell's own shutdown
// closes the log with what was produced.  The backend that takes the signal
// calls PmStop; from then on every box and dialog takes at once, without
// waiting for the user, the answer that ends the run soonest (a file dialog
// is cancelled, a box answered PmStopAnswer), a dialog open at the time is
// closed with it, and PmPressForStop presses the abort button once the run
// is under way.  Main thread only.
void PmStop();
bool PmStopping();
ULONG PmStopAnswer(ULONG style);
// Presses the abort button for the stop, once; true when it pressed.
bool PmPressForStop();
