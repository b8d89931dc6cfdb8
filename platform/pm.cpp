// SPDX-License-Identifier: GPL-3.0-or-later
// The PM-shaped core: backend choice, window classes and windows, routing
// of sent and posted messages, and the thin wrappers over the backend.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/pm.h"
#include "platform/queue.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// What a class name stands for. The proc is copied into a window when it is created, so
// registering the name again affects only windows made afterwards.
struct PmClass {
    PFNWP proc;
    ULONG style;
};

// Null until WinInitialize has chosen. Most wrappers below read through it unchecked, so they need
// that call first. Its entries may be null where a backend lacks the operation, hence the test
// before each call.
const PmBackend* Backend = nullptr;
const char* ForcedBackend = nullptr;
std::map<std::string, PmClass> Classes;
// Owns the windows. A PmWindow keeps its address while others are added, so references and
// pointers to it hold until DestroyTree erases its entry.
std::map<HWND, std::unique_ptr<PmWindow>> Windows;
// Handles only count up and are not reused: a stale handle finds nothing rather than a newer
// window.
HWND NextHandle = 0x100;  // below it: HWND_DESKTOP and the other fixed handles

bool StopRequested = false;
bool StopPressed = false;

// The backends this program was linked with, in the order of preference.
const PmBackend* BackendNamed(std::string_view name) {
    // An address that is null is skipped before its name is read.
    for (const PmBackend* b : {&QtBackend, &ConsoleBackend, &BatchBackend})
        if (b && name == b->name) return b;
    return nullptr;
}

// The one place where the backend is chosen: a forced name, then
// NISARU_UI (a user's choice: the batch backend is the program's own),
// then Qt where a display is announced, else the terminal.
const PmBackend* ChooseBackend() {
    // A forced backend has no fallback: an unknown name and a failed start both end the program
    // with code 1.
    if (ForcedBackend) {
        const PmBackend* b = BackendNamed(ForcedBackend);
        if (b && b->initialize()) return b;
        std::fprintf(stderr, "nisaru: ");
        std::fprintf(stderr, Tr("the %s interface cannot start here"), ForcedBackend);
        std::fputs("\n", stderr);
        DosExit(EXIT_PROCESS, 1);
    }
    const char* name = std::getenv("NISARU_UI");
    // An empty NISARU_UI counts as unset.
    if (name && *name) {
        // "batch" is turned into null here, so it is reported as unknown like a misspelt name.
        const PmBackend* b = std::strcmp(name, "batch") == 0 ? nullptr : BackendNamed(name);
        if (b && b->initialize()) return b;
        std::fprintf(stderr, "nisaru: NISARU_UI=%s: %s\n", name,
                     b ? Tr("cannot start here") : Tr("unknown (qt, console)"));
        DosExit(EXIT_PROCESS, 1);
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const PmBackend* qt = BackendNamed("qt");
    // The display test comes before initialize, so Qt is not started without one. If Qt fails to
    // start, the choice moves on to the terminal instead of ending the program.
    if (qt && ((display && *display) || (wayland && *wayland)) && qt->initialize()) return qt;
    const PmBackend* console = BackendNamed("console");
    if (console && console->initialize()) return console;
    return &BatchBackend;
}

// Enters the window in the map but does not tell the backend. The caller fills in the remaining
// fields first and then calls createWindow, so that the backend sees a complete window.
PmWindow& NewWindow(PmKind kind, HWND parent, HWND owner, ULONG style, PCSZ text) {
    auto w = std::make_unique<PmWindow>();
    w->hwnd = NextHandle++;
    w->kind = kind;
    w->parent = parent;
    w->owner = owner;
    w->style = style;
    w->visible = (style & WS_VISIBLE) != 0;
    if (text) w->text = text;
    // Taken before the move below, which leaves w empty.
    PmWindow& ref = *w;
    Windows[ref.hwnd] = std::move(w);
    return ref;
}

// The frame passes user messages (the worker's notifications) on to its
// client; everything else takes the default course.
MRESULT FrameProc(PmWindow& frame, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg >= WM_USER && frame.client) return WinSendMsg(frame.client, msg, mp1, mp2);
    return WinDefWindowProc(frame.hwnd, msg, mp1, mp2);
}

// The low half of mp1 says which attribute is set and mp2 carries the value. An unknown attribute
// answers FALSE and causes no redraw.
MRESULT SliderProc(PmWindow& slider, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg != SLM_SETSLIDERINFO) return WinDefWindowProc(slider.hwnd, msg, mp1, mp2);
    switch (SHORT1FROMMP(mp1)) {
        case SMA_SHAFTDIMENSIONS: slider.shaftBreadth = LONGFROMMP(mp2); break;
        // Stored without a range check, as the value has meaning outside the scale: in the
        // terminal backend an arm of 120 on a scale of 100 shows a full bar, and a negative one
        // shows the slider's text instead.
        case SMA_SLIDERARMPOSITION: slider.sliderArm = LONGFROMMP(mp2); break;
        default: return MRFROMLONG(FALSE);
    }
    if (Backend->updateWindow) Backend->updateWindow(slider, 0);
    return MRFROMLONG(TRUE);
}

// Removes a window after everything below it. With frame 0x100, its client 0x101 and a button
// 0x102 in that client, the order is 0x102, 0x101, 0x100. Only the parent link is followed;
// windows that merely name this one as owner stay.
void DestroyTree(HWND hwnd) {
    // The children are listed first: destroying one erases its own children
    // from the map, which would leave an iterator behind.
    std::vector<HWND> children;
    for (const auto& [child, w] : Windows)
        if (w->parent == hwnd) children.push_back(child);
    for (HWND child : children) DestroyTree(child);
    auto found = Windows.find(hwnd);
    if (found == Windows.end()) return;
    // Comes before the erase, since the backend is handed a reference to the window that the erase
    // frees.
    if (Backend->destroyWindow) Backend->destroyWindow(*found->second);
    Windows.erase(found);
}

}  // namespace

// Keeps the pointer, not a copy: the string must live until WinInitialize reads it, and a later
// call changes nothing.
void PmUseBackend(const char* name) { ForcedBackend = name; }

PmWindow* PmFindWindow(HWND hwnd) {
    auto it = Windows.find(hwnd);
    return it == Windows.end() ? nullptr : it->second.get();
}

HAB WinInitialize(ULONG /*options*/) {
    FileOpenStandardDescriptors();
    TextUseLocale();
    TextOpenConverters();
    // A file size limit makes a write fail with EFBIG, said like any other.
    std::signal(SIGXFSZ, SIG_IGN);
    PmInstallFailureHandlers();
    // ChooseBackend returns only a usable backend or ends the program, so the pointer is not null
    // from here on.
    Backend = ChooseBackend();
    PmFailureBox = Backend->failureBox;
    return 1;
}

BOOL WinTerminate(HAB /*hab*/) {
    // Backend is tested too, so this may be called when WinInitialize never ran.
    if (Backend && Backend->terminate) Backend->terminate();
    return TRUE;
}

HMQ WinCreateMsgQueue(HAB /*hab*/, LONG /*size*/) { return QueueOpen() ? 1 : NULLHANDLE; }

BOOL WinDestroyMsgQueue(HMQ /*hmq*/) {
    QueueClose();
    return TRUE;
}

BOOL WinRegisterClass(HAB /*hab*/, PCSZ className, PFNWP proc, ULONG classStyle, ULONG /*windowWords*/) {
    Classes[className] = PmClass{proc, classStyle};
    return TRUE;
}

HWND WinCreateStdWindow(HWND parent, ULONG frameStyle, ULONG* /*createFlags*/, PCSZ clientClass, PCSZ title,
                        ULONG clientStyle, HMODULE /*resources*/, ULONG /*resourceId*/, HWND* client) {
    auto cls = Classes.find(clientClass ? clientClass : "");
    // The frame is made and announced before its client, because the terminal backend recognizes
    // the client by its parent being the frame it already recorded. An unregistered class still
    // gives a frame, with no client.
    PmWindow& frame = NewWindow(PmKind::Frame, parent, NULLHANDLE, frameStyle, title);
    if (Backend->createWindow) Backend->createWindow(frame);
    if (cls != Classes.end()) {
        // The client is made visible whatever clientStyle says; hiding is left to the frame.
        PmWindow& c = NewWindow(PmKind::Client, frame.hwnd, NULLHANDLE, clientStyle | WS_VISIBLE, nullptr);
        c.proc = cls->second.proc;
        frame.client = c.hwnd;
        if (Backend->createWindow) Backend->createWindow(c);
        if (client) *client = c.hwnd;
    } else if (client) {
        *client = NULLHANDLE;
    }
    return frame.hwnd;
}

HWND WinCreateWindow(HWND parent, PCSZ windowClass, PCSZ text, ULONG style, LONG x, LONG y, LONG cx, LONG cy,
                     HWND owner, HWND /*behind*/, ULONG id, void* controlData, void* /*presParams*/) {
    PmKind kind;
    PFNWP proc = nullptr;
    // Buttons and sliders are built in: WinSendMsg routes them by kind, so their proc stays null.
    if (windowClass == WC_BUTTON) {
        kind = PmKind::Button;
    } else if (windowClass == WC_SLIDER) {
        kind = PmKind::Slider;
    } else {
        auto cls = Classes.find(windowClass ? windowClass : "");
        if (cls == Classes.end()) return NULLHANDLE;
        kind = PmKind::Client;
        proc = cls->second.proc;
    }
    // Checked before anything is created, so a failure leaves no window behind. The owner is not
    // checked.
    if (parent != HWND_DESKTOP && !PmFindWindow(parent)) return NULLHANDLE;
    PmWindow& w = NewWindow(kind, parent, owner, style, text);
    w.proc = proc;
    w.id = id;
    w.x = x;
    w.y = y;
    w.cx = cx;
    w.cy = cy;
    if (kind == PmKind::Slider && controlData)
        w.sliderIncrements = static_cast<const SLDCDATA*>(controlData)->usScale1Increments;
    if (Backend->createWindow) Backend->createWindow(w);
    return w.hwnd;
}

// Only what the flags name is changed: with SWP_MOVE alone cx and cy are ignored. If both SWP_SHOW
// and SWP_HIDE are given, the window ends up hidden.
BOOL WinSetWindowPos(HWND hwnd, HWND /*behind*/, LONG x, LONG y, LONG cx, LONG cy, ULONG flags) {
    PmWindow* w = PmFindWindow(hwnd);
    if (!w) return FALSE;
    if (flags & SWP_MOVE) {
        w->x = x;
        w->y = y;
    }
    if (flags & SWP_SIZE) {
        w->cx = cx;
        w->cy = cy;
    }
    if (flags & SWP_SHOW) w->visible = true;
    if (flags & SWP_HIDE) w->visible = false;
    if (Backend->updateWindow) Backend->updateWindow(*w, flags);
    return TRUE;
}

BOOL WinShowWindow(HWND hwnd, BOOL show) {
    PmWindow* w = PmFindWindow(hwnd);
    if (!w) return FALSE;
    w->visible = show != FALSE;
    if (Backend->updateWindow) Backend->updateWindow(*w, show ? SWP_SHOW : SWP_HIDE);
    return TRUE;
}

BOOL WinDestroyWindow(HWND hwnd) {
    if (!PmFindWindow(hwnd)) return FALSE;
    DestroyTree(hwnd);
    return TRUE;
}

BOOL WinSetWindowText(HWND hwnd, PCSZ text) {
    PmWindow* w = PmFindWindow(hwnd);
    if (!w) return FALSE;
    w->text = text ? text : "";
    if (Backend->updateWindow) Backend->updateWindow(*w, 0);
    return TRUE;
}

BOOL WinQueryWindowRect(HWND hwnd, RECTL* rect) {
    PmWindow* w = PmFindWindow(hwnd);
    if (!w) return FALSE;
    *rect = RECTL{0, 0, w->cx, w->cy};
    return TRUE;
}

// Runs the handler at once on the calling thread and returns its result. An unknown handle gives
// null, which cannot be told from a handler's own null.
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    PmWindow* w = PmFindWindow(hwnd);
    if (!w) return nullptr;
    switch (w->kind) {
        case PmKind::Frame: return FrameProc(*w, msg, mp1, mp2);
        case PmKind::Slider: return SliderProc(*w, msg, mp1, mp2);
        case PmKind::Client: return w->proc ? w->proc(hwnd, msg, mp1, mp2) : WinDefWindowProc(hwnd, msg, mp1, mp2);
        case PmKind::Button: break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    PmStopPoint();
    // A message merged into the queue is not posted again; either way counts as success. The
    // handle is not looked up here, as other threads may post while the window map has no lock. It
    // is resolved on dispatch.
    return QueueMerge(hwnd, msg, mp1, mp2) || QueuePost(hwnd, msg, mp1, mp2);
}

BOOL WinGetMsg(HAB /*hab*/, QMSG* qmsg, HWND /*filter*/, ULONG /*first*/, ULONG /*last*/) {
    for (;;) {
        int waitMs;
        if (QueueTake(qmsg, false, &waitMs)) {
            // Failure notices are dealt with here and are not returned to the caller.
            if (qmsg->msg == WM_PMFAILURE) {
                PmCheckFailure();
                continue;
            }
            return qmsg->msg != WM_QUIT;
        }
        // A wait may end early or for no message; the loop simply tries the queue again. waitMs
        // was set by the QueueTake that found nothing.
        if (Backend->waitForMessages)
            Backend->waitForMessages(waitMs);
        else
            QueueWait(waitMs);
    }
}

MRESULT WinDispatchMsg(HAB /*hab*/, QMSG* qmsg) { return WinSendMsg(qmsg->hwnd, qmsg->msg, qmsg->mp1, qmsg->mp2); }

// Empties the queue while a prompt is open. The true passed to QueueTake is what sets it apart
// from WinGetMsg: WM_QUIT stays queued for the main loop. The result is how long the caller may
// wait before calling again.
int PmDispatchModal() {
    QMSG qmsg;
    int waitMs;
    while (QueueTake(&qmsg, true, &waitMs)) {
        if (qmsg.msg == WM_PMFAILURE)
            PmCheckFailure();
        else
            WinDispatchMsg(1, &qmsg);
    }
    return waitMs;
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM /*mp1*/, MPARAM /*mp2*/) {
    switch (msg) {
        case WM_CLOSE: WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr); break;
        case WM_PAINT: {
            RECTL update;
            WinEndPaint(WinBeginPaint(hwnd, NULLHANDLE, &update));
            break;
        }
        default: break;
    }
    return nullptr;
}

// Both messages are sent, not posted, so the drawing is complete on return; the terminal backend
// reads the collected text right afterwards.
void PmPaintWindow(HWND client) {
    WinSendMsg(client, WM_ERASEBACKGROUND, nullptr, nullptr);
    WinSendMsg(client, WM_PAINT, nullptr, nullptr);
}

// The first button in handle order, that is the oldest one still alive. PmStopAnswer takes its
// presence to mean that a run is under way.
PmWindow* PmAbortButton() {
    for (const auto& [hwnd, w] : Windows)
        if (w->kind == PmKind::Button) return w.get();
    return nullptr;
}

// Only sets a flag, which is not cleared again; the button is pressed later, when the waiting
// backend calls PmPressForStop.
void PmStop() { StopRequested = true; }

bool PmStopping() { return StopRequested; }

ULONG PmStopAnswer(ULONG style) {
    // The mask drops the other style bits, such as an icon, before comparing.
    if ((style & kMbButtonTypes) != MB_YESNO) return MBID_OK;
    // Yes to the abort question; before the run No, which touches no file.
    return PmAbortButton() ? MBID_YES : MBID_NO;
}

bool PmPressForStop() {
    PmWindow* button = PmAbortButton();
    if (!StopRequested || StopPressed || !button) return false;
    // Set before the press, because the press runs the owner's handler at once and a call from
    // within it must not press again. Without a button it stays false, so a later call can still
    // press.
    StopPressed = true;
    PmPressButton(button->hwnd);
    return true;
}

void PmPressButton(HWND button) {
    PmWindow* w = PmFindWindow(button);
    if (!w) return;
    constexpr USHORT CMDSRC_PUSHBUTTON = 1;
    // The command goes to the owner, not the parent, with the id in the low half of mp1. An owner
    // that no longer exists makes this do nothing.
    WinSendMsg(w->owner, WM_COMMAND, MPFROM2SHORT(static_cast<USHORT>(w->id), 0),
               MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
}

BOOL WinInvalidateRect(HWND hwnd, const RECTL* /*rect*/, BOOL /*includeChildren*/) {
    PmWindow* w = PmFindWindow(hwnd);
    if (!w) return FALSE;
    if (Backend->invalidate) Backend->invalidate(*w);
    return TRUE;
}

HPS WinBeginPaint(HWND hwnd, HPS /*hps*/, RECTL* update) {
    PmWindow* w = PmFindWindow(hwnd);
    if (!w) return NULLHANDLE;
    if (update) *update = RECTL{0, 0, w->cx, w->cy};
    // A null result is no reason to stop painting: where the backend has no beginPaint, the
    // drawing calls below skip entries it lacks as well.
    return Backend->beginPaint ? Backend->beginPaint(*w) : NULLHANDLE;
}

BOOL WinEndPaint(HPS hps) {
    if (Backend->endPaint) Backend->endPaint(hps);
    return TRUE;
}

BOOL WinFillRect(HPS hps, const RECTL* rect, LONG color) {
    if (Backend->fillRect) Backend->fillRect(hps, *rect, color);
    return TRUE;
}

LONG WinDrawText(HPS hps, LONG count, PCSZ text, RECTL* rect, LONG foreground, LONG background, ULONG flags) {
    // A negative count means the text is null-terminated; otherwise exactly count bytes are taken.
    // The result is in bytes too, and is the same when nothing is drawn.
    std::string_view s(text, count < 0 ? std::strlen(text) : static_cast<std::size_t>(count));
    if (Backend->drawText) Backend->drawText(hps, s, *rect, foreground, background, flags);
    return static_cast<LONG>(s.size());
}

ULONG WinMessageBox(HWND /*parent*/, HWND owner, PCSZ text, PCSZ caption, ULONG /*id*/, ULONG style) {
    if (!Backend->messageBox) return MBID_ERROR;
    return Backend->messageBox(PmFindWindow(owner), text ? text : "", caption ? caption : "", style);
}

BOOL WinFileDlg(HWND /*parent*/, HWND owner, FILEDLG* dialog) {
    if (!Backend->fileDialog) {
        // Set so that a caller reading only lReturn sees a cancel. TRUE does not mean a file was
        // chosen: the terminal backend returns it for a cancelled prompt as well, so lReturn
        // decides.
        dialog->lReturn = DID_CANCEL;
        return FALSE;
    }
    return Backend->fileDialog(PmFindWindow(owner), *dialog);
}
