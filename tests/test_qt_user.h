// A user of the window program on Qt's offscreen platform, inside a forked
// child: a timer started by the QApplication constructor answers the log
// dialog with a name, presses the abort button a given time after it first
// shows, answers the abort question with はい and dismisses the other
// boxes, noting in the shared counters what it met (the abort question,
// the success box, an error box) and how full the progress bar stood when
// the success box came.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/backend.h"
#include "shell/progress.h"
#include "tests/test_runs.h"

struct QtUser {
    std::string logAnswer;  // typed into the log dialog
    int pressAfterMs = -1;  // the abort button, this long after it shows (-1: never)
};

inline QtUser TheQtUser;

namespace qt_user {

inline std::chrono::steady_clock::time_point ButtonSeen{};
inline bool Pressed = false;

inline QWidget* NativeOf(HWND hwnd) {
    PmWindow* w = PmFindWindow(hwnd);
    return w ? static_cast<QWidget*>(w->native) : nullptr;
}

inline void Answer(QWidget* dialog) {
    if (dialog->property("answered").isValid()) return;
    dialog->setProperty("answered", true);
    SharedCounters& s = Shared();
    if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
        if (auto* name = chooser->findChild<QLineEdit*>("fileNameEdit")) {
            name->setText(QString::fromStdString(TheQtUser.logAnswer));
            static_cast<QDialog*>(chooser)->accept();
        } else {
            chooser->reject();
        }
        return;
    }
    auto* box = qobject_cast<QMessageBox*>(dialog);
    if (!box) return static_cast<QDialog*>(dialog)->reject();
    const QString text = box->text();
    if (box->icon() == QMessageBox::Critical) ++s.errorShown;
    if (text.contains(QString::fromUtf8("中断してもいいですか"))) ++s.abortAsked;
    if (text.contains(QString::fromUtf8("正常に終了しました"))) {
        ++s.successShown;
        if (auto* bar = NativeOf(hwndClient) ? NativeOf(hwndClient)->findChild<QProgressBar*>() : nullptr)
            s.percentAtEnd = bar->maximum() > 0 ? bar->value() * 100 / bar->maximum() : -1;
    }
    // はい where it is offered (abort, append), else the one button.
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QString::fromUtf8("はい")) return button->click();
    box->buttons().front()->click();
}

inline void Step() {
    if (QWidget* dialog = QApplication::activeModalWidget()) {
        // From the event loop: an answer that opens a dialog of its own
        // would hold this timer up.
        if (dialog->isVisible()) QTimer::singleShot(0, dialog, [dialog] { Answer(dialog); });
        return;
    }
    QWidget* client = NativeOf(hwndClient);
    QPushButton* button = client ? client->findChild<QPushButton*>() : nullptr;
    if (TheQtUser.pressAfterMs < 0 || Pressed || !button || !button->isVisible()) return;
    const auto now = std::chrono::steady_clock::now();
    if (ButtonSeen == std::chrono::steady_clock::time_point{}) ButtonSeen = now;
    if (now - ButtonSeen >= std::chrono::milliseconds(TheQtUser.pressAfterMs)) {
        Pressed = true;
        button->click();
    }
}

inline void Start() {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, Step);
    timer->start(1);
}

// The offscreen platform says so for each window operation it lacks.
inline void DropOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!text.startsWith("This plugin does not support")) qt_message_output(type, context, text);
}

}  // namespace qt_user

// In the child, before the program's entry point: Qt offscreen with its
// runtime files in runtimeDir, and the user ready.
inline void UseQtUser(const QtUser& user, const std::string& runtimeDir) {
    TheQtUser = user;
    qInstallMessageHandler(qt_user::DropOffscreenNotes);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    PmUseBackend("qt");
    qAddPreRoutine(qt_user::Start);
}
