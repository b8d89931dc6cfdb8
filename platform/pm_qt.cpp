// SPDX-License-Identifier: GPL-3.0-or-later
// The Qt backend: PM windows as Qt widgets, PM painting on a QPainter, the
// message and file dialogs as QMessageBox and QFileDialog.
//
// Implements every entry of PmBackend.  The frame is a fixed top-level
// widget whose content is the client; the push button is a QPushButton and
// the read-only ribbon-strip slider a QProgressBar.  Geometry is PM's:
// origin at the lower left of the screen (or of the parent), y upward.
// While a dialog is open the posted messages keep being dispatched, WM_QUIT
// excepted, so that the window goes on showing the progress.  SIGINT,
// SIGTERM and SIGHUP (a logout, a kill) stop the run as a confirmed abort
// does (PmStop in backend.h): open dialogs close with the answer that ends
// the run, later ones take it at once, the texts of their boxes going to
// standard error.
//
// Not implemented: other colours than the two the program draws with, and
// message box styles beyond MB_OK and MB_YESNO (others show one OK button)
// with the first or the second button as default.
//
// The texts are drawn in a face that holds Japanese (JapaneseFace); where
// fontconfig knows none, the program says so on standard error at start,
// naming the package to install.
#include <fontconfig/fontconfig.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QGridLayout>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/pm.h"
#include "platform/queue.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "resources/texts.h"

namespace {

// The decorations of a PM frame with a dialog border and a title bar; the
// client is what the frame's size leaves inside them.  Real window managers
// draw their own, so the frame's outer size is as near to PM's as they allow.
constexpr int kBorder = 4;
constexpr int kTitleBar = 20;

// The presentation space of the client being painted: the painter of its
// paint event, which WinBeginPaint hands out however often it is called.
struct PaintSpace {
    HWND hwnd;
    QPainter* painter;
    int height;  // for turning PM's y upward into Qt's y downward
};

// The backend's state, all of it.
struct QtBackendState {
    QApplication* app = nullptr;
    QTranslator* translator = nullptr;
    // QApplication keeps references to its arguments for its whole life;
    // the program's own command line stays untouched.
    int appArgc = 0;
    char* appArgv[4] = {};
    std::string appPlatform;

    // Destroying a file dialog waits for its directory reader thread, tens
    // of milliseconds before the conversion could start: closed ones are
    // kept, hidden, until their owner goes or the backend ends.
    std::vector<QPointer<QFileDialog>> closedFileDialogs;

    QSocketNotifier* wakeNotifier = nullptr;
    QSocketNotifier* signalNotifier = nullptr;
    QTimer* modalTimer = nullptr;  // the next look at the queue during a dialog
    int modalDepth = 0;            // dialogs open that dispatch posted messages
    bool woken = false;            // the queue was woken outside of a dialog

    PaintSpace* painting = nullptr;

    // The connection of the display check is kept until Qt has its own: an
    // X server whose last client leaves resets itself, and Qt's connection
    // would meet the reset.
    xcb_connection_t* displayCheck = nullptr;

    // The start of the application, which a fatal message of Qt leaves
    // (see OnStartMessage).
    sigjmp_buf startFailed;
    pthread_t startingThread{};
    bool starting = false;
    QtMessageHandler otherHandler = nullptr;
};
QtBackendState Qt;

QString FromPm(std::string_view text) {
    const std::string utf8 = TextToUtf8(text);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QWidget* NativeOf(HWND hwnd) {
    PmWindow* w = PmFindWindow(hwnd);
    return w ? static_cast<QWidget*>(w->native) : nullptr;
}

// A dialog's parent: the top-level window of its owner, none for the desktop.
QWidget* DialogParent(PmWindow* owner) {
    QWidget* widget = owner ? static_cast<QWidget*>(owner->native) : nullptr;
    return widget ? widget->window() : nullptr;
}

QColor ColorOf(LONG color) {
    // PM's default palette; the program draws with these two only.
    return color == CLR_PALEGRAY ? QColor(204, 204, 204) : QColor(0, 0, 0);
}

// A PM rectangle (inclusive lower left, exclusive upper right, y upward)
// as a Qt rectangle in a window of the given height.
QRect QtRect(const RECTL& r, int height) {
    return QRect(r.xLeft, height - r.yTop, r.xRight - r.xLeft, r.yTop - r.yBottom);
}

// --- Connecting to the window system ----------------------------------------

bool CanReachX11() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    const bool ok = xcb_connection_has_error(c) == 0;
    if (ok && !Qt.displayCheck)
        Qt.displayCheck = c;
    else
        xcb_disconnect(c);
    return ok;
}

void DropDisplayCheck() {
    if (Qt.displayCheck) xcb_disconnect(Qt.displayCheck);
    Qt.displayCheck = nullptr;
}

bool CanReachWayland() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) name = "wayland-0";
    std::string path = name;
    if (path[0] != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return false;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Whether Qt has a platform of that name; one that it cannot find ends the
// process too.
bool HasPlatformPlugin(const std::string& name) {
    if (name.empty()) return false;
    const QString file =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libq" + QString::fromStdString(name) + ".so";
    return QFile::exists(file);
}

// The platforms to try, in Qt's order: QT_QPA_PLATFORM's list, else
// Wayland in a Wayland session, then X11.  A platform whose display cannot
// be reached is left out, since Qt ends the process when none starts.
std::string ReachablePlatforms() {
    std::string wanted;
    if (const char* env = std::getenv("QT_QPA_PLATFORM"); env && *env) {
        wanted = env;
    } else {
        const char* session = std::getenv("XDG_SESSION_TYPE");
        wanted = session && std::strcmp(session, "wayland") == 0 ? "wayland;xcb" : "xcb";
    }
    std::string reachable;
    std::size_t start = 0;
    while (start <= wanted.size()) {
        std::size_t end = wanted.find(';', start);
        if (end == std::string::npos) end = wanted.size();
        const std::string entry = wanted.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));  // "name:options"
        bool ok;
        if (name == "xcb")
            ok = CanReachX11();
        else if (name.rfind("wayland", 0) == 0)
            ok = CanReachWayland();
        else
            ok = HasPlatformPlugin(name);  // offscreen, minimal and the like need no display
        if (ok) reachable += (reachable.empty() ? "" : ";") + entry;
        start = end + 1;
    }
    return reachable;
}

// Qt ends the process with abort() when it cannot start (qFatal: a platform
// plugin that fails); during the QApplication constructor such a message
// leaves the constructor with siglongjmp instead, and the backend says that
// it cannot run here.  That is sound here because nothing of Qt is used
// afterwards: the half-made application is never touched, called or
// destroyed again, and every end of the process goes through DosExit,
// which runs no static destructor.
void OnStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (Qt.otherHandler) Qt.otherHandler(type == QtFatalMsg ? QtWarningMsg : type, context, text);
    if (type == QtFatalMsg && Qt.starting && pthread_equal(pthread_self(), Qt.startingThread)) {
        Qt.starting = false;
        siglongjmp(Qt.startFailed, 1);
    }
}

// --- The face of the texts ----------------------------------------------------

// The face for the program's texts: Noto Sans CJK JP where it is installed,
// asked for by name since the locale's choice could draw the kanji in
// Chinese forms; else the one fontconfig likes best among those that hold
// Japanese (IPA, Takao, VL and the other providers of fonts-japanese-gothic);
// empty where none does.
QString JapaneseFace() {
    const QString preferred = QStringLiteral("Noto Sans CJK JP");
    FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=ja"));
    if (!wanted) return {};
    FcConfigSubstitute(nullptr, wanted, FcMatchPattern);
    FcDefaultSubstitute(wanted);
    FcResult result;
    FcFontSet* fonts = FcFontSort(nullptr, wanted, FcFalse, nullptr, &result);
    QString face;
    for (int k = 0; fonts && k < fonts->nfont && face != preferred; ++k) {
        FcLangSet* languages = nullptr;
        FcChar8* family = nullptr;
        if (FcPatternGetLangSet(fonts->fonts[k], FC_LANG, 0, &languages) != FcResultMatch ||
            FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>("ja")) == FcLangDifferentLang ||
            FcPatternGetString(fonts->fonts[k], FC_FAMILY, 0, &family) != FcResultMatch)
            continue;
        const QString name = QString::fromUtf8(reinterpret_cast<const char*>(family));
        if (face.isEmpty() || name == preferred) face = name;
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcPatternDestroy(wanted);
    return face;
}

// --- Posted messages while a dialog is open ---------------------------------

// Dispatches what may go now; a notification held back is due after the
// wait the queue names, everything else wakes the queue's descriptor.
void DispatchDuringDialog() {
    const int waitMs = PmDispatchModal();
    if (waitMs >= 0)
        Qt.modalTimer->start(std::chrono::milliseconds(waitMs));
    else
        Qt.modalTimer->stop();
}

void OnWake() {
    QueueClearWake();
    if (Qt.modalDepth > 0)
        DispatchDuringDialog();
    else
        Qt.woken = true;
}

// The queue is opened after WinInitialize and may be opened anew; the
// notifier follows its descriptor.
void WatchQueue() {
    const int fd = QueueWakeFd();
    if (Qt.wakeNotifier && Qt.wakeNotifier->socket() == fd) return;
    delete Qt.wakeNotifier;
    Qt.wakeNotifier = nullptr;
    if (fd < 0) return;
    Qt.wakeNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(Qt.wakeNotifier, &QSocketNotifier::activated, OnWake);
}

// Runs a dialog application-modal; posted messages go on being dispatched,
// beginning with those queued already.
int RunDialog(QDialog& dialog) {
    dialog.setWindowModality(Qt::ApplicationModal);
    WatchQueue();
    ++Qt.modalDepth;
    DispatchDuringDialog();
    const int result = dialog.exec();
    if (--Qt.modalDepth == 0) Qt.modalTimer->stop();
    return result;
}

// A stop signal closes every dialog that is open; each returns the answer
// of the stop.  Outside a dialog, the wait of the message loop returns, so
// that the next one presses the button.
void OnSignals() {
    bool stop = false;
    while (const int sig = SignalTake()) stop = stop || sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
    if (!stop) return;
    PmStop();
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) dialog->reject();
    Qt.woken = true;
}

// --- Widgets ---------------------------------------------------------------

// The frame: closing it through the window manager is PM's WM_CLOSE, whose
// default handling ends the message loop.
class FrameWidget : public QWidget {
public:
    explicit FrameWidget(HWND hwnd)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint),
          hwnd_(hwnd) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        WinSendMsg(hwnd_, WM_CLOSE, nullptr, nullptr);
    }

private:
    HWND hwnd_;
};

// The client: all its drawing is its window procedure's, in PM's order.
class ClientWidget : public QWidget {
public:
    ClientWidget(HWND hwnd, QWidget* parent) : QWidget(parent), hwnd_(hwnd) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        PaintSpace space{hwnd_, &painter, height()};
        PaintSpace* outer = Qt.painting;
        Qt.painting = &space;
        PmPaintWindow(hwnd_);
        Qt.painting = outer;
    }

private:
    HWND hwnd_;
};

// Where a child stands inside its parent; a slider's shaft is its breadth
// high, centred in the slider's rectangle.
QRect ChildRect(const PmWindow& w) {
    PmWindow* parent = PmFindWindow(w.parent);
    const int parentHeight = parent ? parent->cy : 0;
    QRect r(w.x, parentHeight - w.y - w.cy, w.cx, w.cy);
    if (w.kind == PmKind::Slider && w.shaftBreadth > 0 && w.shaftBreadth < w.cy)
        r = QRect(r.x(), r.y() + (w.cy - w.shaftBreadth) / 2, r.width(), w.shaftBreadth);
    return r;
}

void UpdateChild(PmWindow& w) {
    auto* widget = static_cast<QWidget*>(w.native);
    widget->setGeometry(ChildRect(w));
    widget->setVisible(w.visible);
}

// The frame's size is PM's outer size; the client fills what the border and
// the title bar leave, and its size is what WinQueryWindowRect reports.
void UpdateFrame(PmWindow& frame, ULONG flags) {
    auto* widget = static_cast<QWidget*>(frame.native);
    widget->setWindowTitle(FromPm(frame.text));
    const bool sized = frame.cx > 0 && frame.cy > 0;
    if (sized && (flags & (SWP_MOVE | SWP_SIZE))) {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QSize inside(std::max(1, frame.cx - 2 * kBorder), std::max(1, frame.cy - 2 * kBorder - kTitleBar));
        const int top = screen.bottom() + 1 - (frame.y + frame.cy);
        widget->setFixedSize(inside);
        widget->setGeometry(QRect(QPoint(screen.left() + frame.x + kBorder, top + kBorder + kTitleBar), inside));
        if (PmWindow* client = PmFindWindow(frame.client)) {
            client->cx = inside.width();
            client->cy = inside.height();
            auto* clientWidget = static_cast<QWidget*>(client->native);
            clientWidget->setGeometry(QRect(QPoint(0, 0), inside));
            // Children keep their distance from the client's lower edge.
            for (QObject* child : clientWidget->children())
                if (QVariant hwnd = child->property("pmHwnd"); hwnd.isValid())
                    if (PmWindow* w = PmFindWindow(hwnd.value<HWND>())) UpdateChild(*w);
        }
    }
    // A frame without a size stays hidden, as in PM.
    if (!frame.visible || !sized) {
        widget->hide();
        return;
    }
    widget->show();
    if (flags & SWP_ACTIVATE) {
        widget->raise();
        widget->activateWindow();
    }
}

void UpdateSlider(PmWindow& slider) {
    auto* bar = static_cast<QProgressBar*>(slider.native);
    // The ribbon strip fills from the home end up to the arm; an arm at or
    // past the last increment shows the bar full, an arm with no position
    // (a mail of unknown size) a busy bar.
    const int increments = std::max(1, slider.sliderIncrements);
    if (slider.sliderArm < 0) {
        bar->setRange(0, 0);
    } else {
        bar->setRange(0, increments);
        bar->setValue(std::clamp(slider.sliderArm, 0, increments));
    }
    UpdateChild(slider);
}

// --- The backend's entries ---------------------------------------------------

bool Initialize() {
    Qt.appPlatform = ReachablePlatforms();
    if (Qt.appPlatform.empty()) {
        DropDisplayCheck();
        return false;
    }
    static char program[] = "nisaru";
    static char platformOption[] = "-platform";
    Qt.appArgv[0] = program;
    Qt.appArgv[1] = platformOption;
    Qt.appArgv[2] = Qt.appPlatform.data();
    Qt.appArgv[3] = nullptr;
    Qt.appArgc = 3;
    if (!SignalsCatchStops()) {
        std::fprintf(stderr, "nisaru: pipe: %s\n", std::strerror(errno));
        DropDisplayCheck();
        return false;
    }
    Qt.otherHandler = qInstallMessageHandler(OnStartMessage);
    Qt.startingThread = pthread_self();
    Qt.starting = true;
    if (sigsetjmp(Qt.startFailed, 0) != 0) {
        DropDisplayCheck();
        return false;
    }
    Qt.app = new QApplication(Qt.appArgc, Qt.appArgv);
    Qt.starting = false;
    qInstallMessageHandler(Qt.otherHandler);
    DropDisplayCheck();
    Qt.signalNotifier = new QSocketNotifier(SignalPipeFd(), QSocketNotifier::Read);
    QObject::connect(Qt.signalNotifier, &QSocketNotifier::activated, OnSignals);
    QGuiApplication::setDesktopFileName(QStringLiteral("nisaru"));
    // The program speaks Japanese; the standard dialogs' own texts follow.
    Qt.translator = new QTranslator;
    if (Qt.translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(Qt.translator);
    if (const QString face = JapaneseFace(); !face.isEmpty()) {
        QFont font = QApplication::font();
        font.setFamilies({face});
        QApplication::setFont(font);
    } else {
        std::fprintf(stderr, "nisaru: %s\n",
                     Tr("no font with Japanese characters is installed, so the window's texts cannot be shown; "
                        "install fonts-noto-cjk (or another package that provides fonts-japanese-gothic)"));
    }
    Qt.modalTimer = new QTimer;
    Qt.modalTimer->setSingleShot(true);
    Qt.modalTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(Qt.modalTimer, &QTimer::timeout, [] {
        if (Qt.modalDepth > 0) DispatchDuringDialog();
    });
    return true;
}

void Terminate() {
    for (QPointer<QFileDialog>& dialog : Qt.closedFileDialogs) delete dialog;
    Qt.closedFileDialogs.clear();
    delete Qt.wakeNotifier;
    Qt.wakeNotifier = nullptr;
    delete Qt.signalNotifier;
    Qt.signalNotifier = nullptr;
    delete Qt.modalTimer;
    Qt.modalTimer = nullptr;
    delete Qt.app;
    Qt.app = nullptr;
    delete Qt.translator;
    Qt.translator = nullptr;
}

void CreateWindow(PmWindow& w) {
    QWidget* parent = NativeOf(w.parent);
    QWidget* widget = nullptr;
    switch (w.kind) {
        case PmKind::Frame:
            widget = new FrameWidget(w.hwnd);
            widget->setWindowTitle(FromPm(w.text));
            // Not shown before it has a size; the dialogs that it owns until
            // then centre on its geometry, so let that be the screen's.
            widget->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
            break;
        case PmKind::Client:
            widget = new ClientWidget(w.hwnd, parent);
            if (PmWindow* frame = PmFindWindow(w.parent)) {
                // The frame owns its client; its size comes with the frame's.
                w.cx = std::max(0, frame->cx - 2 * kBorder);
                w.cy = std::max(0, frame->cy - 2 * kBorder - kTitleBar);
            }
            widget->setGeometry(0, 0, w.cx, w.cy);
            widget->setVisible(w.visible);
            break;
        case PmKind::Button: {
            auto* button = new QPushButton(FromPm(w.text), parent);
            const HWND hwnd = w.hwnd;
            QObject::connect(button, &QPushButton::clicked, [hwnd] { PmPressButton(hwnd); });
            widget = button;
            break;
        }
        case PmKind::Slider: {
            auto* bar = new QProgressBar(parent);
            bar->setTextVisible(false);
            widget = bar;
            break;
        }
    }
    widget->setProperty("pmHwnd", QVariant::fromValue(w.hwnd));
    w.native = widget;
    if (w.kind == PmKind::Slider)
        UpdateSlider(w);
    else if (w.kind == PmKind::Button)
        UpdateChild(w);
}

void DestroyWindow(PmWindow& w) {
    delete static_cast<QWidget*>(w.native);
    w.native = nullptr;
}

void UpdateWindow(PmWindow& w, ULONG flags) {
    switch (w.kind) {
        case PmKind::Frame: UpdateFrame(w, flags); break;
        case PmKind::Client: static_cast<QWidget*>(w.native)->setVisible(w.visible); break;
        case PmKind::Button:
            static_cast<QPushButton*>(w.native)->setText(FromPm(w.text));
            UpdateChild(w);
            break;
        case PmKind::Slider: UpdateSlider(w); break;
    }
}

void Invalidate(PmWindow& w) { static_cast<QWidget*>(w.native)->update(); }

HPS BeginPaint(PmWindow& w) {
    // Only inside the client's paint event is there anything to draw on.
    if (!Qt.painting || Qt.painting->hwnd != w.hwnd) return NULLHANDLE;
    return reinterpret_cast<HPS>(Qt.painting);
}

void EndPaint(HPS) {}  // the painter ends with its paint event

void FillRect(HPS hps, const RECTL& rect, LONG color) {
    if (!hps) return;
    auto* space = reinterpret_cast<PaintSpace*>(hps);
    space->painter->fillRect(QtRect(rect, space->height), ColorOf(color));
}

void DrawText(HPS hps, std::string_view text, const RECTL& rect, LONG foreground, LONG background, ULONG flags) {
    if (!hps) return;
    auto* space = reinterpret_cast<PaintSpace*>(hps);
    const QRect r = QtRect(rect, space->height);
    if (flags & DT_ERASERECT) space->painter->fillRect(r, ColorOf(background));
    const Qt::Alignment alignment =
        (flags & DT_CENTER ? Qt::AlignHCenter : Qt::AlignLeft) | (flags & DT_VCENTER ? Qt::AlignVCenter : Qt::AlignTop);
    space->painter->setPen(ColorOf(foreground));
    space->painter->drawText(r, static_cast<int>(alignment), FromPm(text));
}

// The box as a user sees it; its answer.
ULONG RunMessageBox(QWidget* parent, const QString& text, const QString& caption, ULONG style) {
    QMessageBox box(parent);
    box.setWindowTitle(caption);
    box.setText(text);
    box.setIcon(style & MB_ERROR ? QMessageBox::Critical : QMessageBox::NoIcon);
    QPushButton* yes = nullptr;
    QPushButton* no = nullptr;
    if ((style & kMbButtonTypes) == MB_YESNO) {
        yes = box.addButton(FromPm(kYes), QMessageBox::YesRole);
        no = box.addButton(FromPm(kNo), QMessageBox::NoRole);
        box.setDefaultButton((style & MB_DEFBUTTON2) ? no : yes);  // PM's default: the first button
        box.setEscapeButton(no);                                   // Escape and the window's close say No
    } else {
        QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
    }
    RunDialog(box);
    if (!yes) return MBID_OK;
    return box.clickedButton() == yes ? MBID_YES : MBID_NO;
}

ULONG ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, ULONG style) {
    if (!PmStopping()) {
        const ULONG answer = RunMessageBox(parent, text, caption, style);
        if (!PmStopping()) return answer;
    }
    // No one is left to read a message: it goes where a log-out keeps it.
    if ((style & kMbButtonTypes) != MB_YESNO)
        std::fprintf(stderr, "%s\n", (caption + ": " + text).toLocal8Bit().constData());
    return PmStopAnswer(style);
}

ULONG MessageBox(PmWindow* owner, std::string_view text, std::string_view caption, ULONG style) {
    return ShowMessageBox(DialogParent(owner), FromPm(text), FromPm(caption), style);
}

// Qt's own size for its file dialog cuts the size, type and date of a file
// ("50…iB", "mail…file"): those columns take the width of what they show,
// the name takes the rest, and the dialog opens wide enough for a name of
// some length beside them (within the screen).
void FitColumns(QFileDialog& chooser) {
    if (auto* view = chooser.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = view->header();
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    const int line = chooser.fontMetrics().height();
    QSize size = chooser.sizeHint().expandedTo(QSize(44 * line, 26 * line));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    chooser.resize(size);
}

// The record's check boxes, in the rows under the file name field (what
// stood below it moves down), in its column.
std::vector<QCheckBox*> AddChecks(QFileDialog& chooser, const FILEDLG& dialog) {
    std::vector<QCheckBox*> boxes;
    auto* grid = qobject_cast<QGridLayout*>(chooser.layout());
    auto* name = chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!grid || !name || !dialog.paChecks) return boxes;
    const int count = static_cast<int>(dialog.cChecks);
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(grid->indexOf(name), &row, &column, &rowSpan, &columnSpan);
    const int below = row + rowSpan;
    struct Placed {
        QLayoutItem* item;
        int row, column, rowSpan, columnSpan;
    };
    std::vector<Placed> moved;
    for (int i = grid->count() - 1; i >= 0; --i) {
        Placed p{nullptr, 0, 0, 0, 0};
        grid->getItemPosition(i, &p.row, &p.column, &p.rowSpan, &p.columnSpan);
        if (p.row < below) continue;
        p.item = grid->takeAt(i);
        moved.push_back(p);
    }
    for (const Placed& p : moved) grid->addItem(p.item, p.row + count, p.column, p.rowSpan, p.columnSpan);
    for (int k = 0; k < count; ++k) {
        auto* box = new QCheckBox(FromPm(dialog.paChecks[k].pszText ? dialog.paChecks[k].pszText : ""), &chooser);
        box->setChecked(dialog.paChecks[k].fChecked != FALSE);
        grid->addWidget(box, below + k, column, 1, columnSpan);
        boxes.push_back(box);
    }
    return boxes;
}

BOOL FileDialog(PmWindow* owner, FILEDLG& dialog) {
    dialog.lReturn = DID_CANCEL;
    if (PmStopping()) return TRUE;
    const QString title = dialog.pszTitle ? FromPm(dialog.pszTitle) : QString();
    auto* chooser = new QFileDialog(DialogParent(owner), title);
    Qt.closedFileDialogs.push_back(chooser);
    // Qt's own dialog: the same everywhere, and it can be driven by tests.
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.fl & FDS_SAVEAS_DIALOG) {
        chooser->setAcceptMode(QFileDialog::AcceptSave);
        chooser->setFileMode(QFileDialog::AnyFile);
        // The caller asks itself what to do with an existing file.
        chooser->setOption(QFileDialog::DontConfirmOverwrite);
    } else {
        chooser->setAcceptMode(QFileDialog::AcceptOpen);
        chooser->setFileMode(QFileDialog::ExistingFile);
    }
    if (dialog.szFullFile[0]) chooser->selectFile(QFile::decodeName(dialog.szFullFile));
    const std::vector<QCheckBox*> checks = AddChecks(*chooser, dialog);
    FitColumns(*chooser);
    dialog.lSRC = 0;
    while (!PmStopping() && RunDialog(*chooser) == QDialog::Accepted) {
        const QByteArray path = QFile::encodeName(chooser->selectedFiles().value(0));
        if (static_cast<std::size_t>(path.size()) < sizeof dialog.szFullFile) {
            std::memcpy(dialog.szFullFile, path.constData(), static_cast<std::size_t>(path.size()) + 1);
            for (std::size_t k = 0; k < checks.size(); ++k) dialog.paChecks[k].fChecked = checks[k]->isChecked();
            dialog.lReturn = DID_OK;
            break;
        }
        // The record holds CCHMAXPATH bytes with the terminating NUL.
        ShowMessageBox(chooser, FromPm(kPathTooLong).arg(CCHMAXPATH - 1), title, MB_OK | MB_ERROR);
    }
    return TRUE;
}

void WaitForMessages(int waitMs) {
    if (PmPressForStop()) return;
    WatchQueue();
    Qt.woken = false;
    bool timedOut = false;
    QTimer timer;
    if (waitMs >= 0) {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [&timedOut] { timedOut = true; });
        timer.start(waitMs);
    }
    while (!Qt.woken && !timedOut) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void FailureBox(std::string_view text) {
    if (!Qt.app) return;
    // The process ends after this box: nothing is dispatched meanwhile.
    QMessageBox box(QMessageBox::Critical, FromPm(kErrorCaption), FromPm(text), QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace

const PmBackend QtBackend = {
    .name = "qt",
    .initialize = Initialize,
    .terminate = Terminate,
    .createWindow = CreateWindow,
    .destroyWindow = DestroyWindow,
    .updateWindow = UpdateWindow,
    .invalidate = Invalidate,
    .beginPaint = BeginPaint,
    .endPaint = EndPaint,
    .fillRect = FillRect,
    .drawText = DrawText,
    .messageBox = MessageBox,
    .fileDialog = FileDialog,
    .waitForMessages = WaitForMessages,
    .failureBox = FailureBox,
};
