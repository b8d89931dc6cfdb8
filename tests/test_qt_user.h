// SPDX-License-Identifier: GPL-3.0-or-later
// A user of the window program on Qt's offscreen platform, inside a forked
// child: a timer started by the QApplication constructor answers the log
// dialog with a name, presses the abort button once the run has come to a
// given point, answers the abort question with はい and dismisses the other
// boxes, noting in the shared counters what it met (the log dialog, the
// abort question, the success box, an error box) and how full the progress
// bar stood when the success box came.  A user may leave the log dialog,
// the questions or the messages open.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "platform/backend.h"
#include "resources/texts_utf8.h"
#include "shell/progress.h"
#include "tests/test_runs.h"

// A point of the run, in the shared counters: the mail's reads have given
// delivered bytes, or writes of the log have begun (-1: not by that count).
struct RunPoint {
    long long delivered = -1;
    int writesBegun = -1;
    bool Reached(const SharedCounters& s) const {
        return (delivered >= 0 && s.delivered >= delivered) || (writesBegun >= 0 && s.writesBegun >= writesBegun);
    }
    bool Never() const { return delivered < 0 && writesBegun < 0; }
};

struct QtUser {
    std::string logAnswer;          // typed into the log dialog (empty: it stays open)
    RunPoint press;                 // when the abort button is pressed (none: never)
    bool answersQuestions = true;   // false: a question stays open
    bool dismissesMessages = true;  // false: a box with one button stays open
};

inline QtUser TheQtUser;

namespace qt_user {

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
        ++s.fileDialogShown;
        if (TheQtUser.logAnswer.empty()) return;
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
    if (text.contains(QString::fromUtf8(utf8::kAbortQuestion))) ++s.abortAsked;
    if (text.contains(QString::fromUtf8(utf8::kSuccess))) {
        ++s.successShown;
        if (auto* bar = NativeOf(hwndClient) ? NativeOf(hwndClient)->findChild<QProgressBar*>() : nullptr)
            s.percentAtEnd = bar->maximum() > 0 ? bar->value() * 100 / bar->maximum() : -1;
    }
    // はい where it is offered (abort, append), else the one button.
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QString::fromUtf8(utf8::kYes)) {
            if (TheQtUser.answersQuestions) button->click();
            return;
        }
    if (TheQtUser.dismissesMessages) box->buttons().front()->click();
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
    if (TheQtUser.press.Never() || Pressed || !button || !button->isVisible()) return;
    if (TheQtUser.press.Reached(Shared())) {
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
