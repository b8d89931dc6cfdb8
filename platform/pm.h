// SPDX-License-Identifier: GPL-3.0-or-later
// The Presentation-Manager-shaped interface that the shell and the engine are
// written against: PM's vocabulary (pm_defs.h), the Win* operations the
// program calls and, from thread.h, the Dos* ones, with PM's arguments and
// results.
//
// Each Win* operation is a thin wrapper in pm.cpp over the backend chosen
// at WinInitialize (Qt windows, the terminal, or the window-less batch
// backend); the callers never know which one runs.
#pragma once

#include "platform/pm_defs.h"
#include "platform/thread.h"

// Anchor block and message queue.  WinInitialize picks the backend.
HAB WinInitialize(ULONG options);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, LONG size);
BOOL WinDestroyMsgQueue(HMQ hmq);

// Windows.
BOOL WinRegisterClass(HAB hab, PCSZ className, PFNWP proc, ULONG classStyle, ULONG windowWords);
HWND WinCreateStdWindow(HWND parent, ULONG frameStyle, ULONG* createFlags, PCSZ clientClass, PCSZ title,
                        ULONG clientStyle, HMODULE resources, ULONG resourceId, HWND* client);
HWND WinCreateWindow(HWND parent, PCSZ windowClass, PCSZ text, ULONG style, LONG x, LONG y, LONG cx, LONG cy,
                     HWND owner, HWND behind, ULONG id, void* controlData, void* presParams);
BOOL WinSetWindowPos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG flags);
BOOL WinShowWindow(HWND hwnd, BOOL show);
BOOL WinDestroyWindow(HWND hwnd);
BOOL WinQueryWindowRect(HWND hwnd, RECTL* rect);
// The window's text: a title, a label, or what a slider says of the
// progress where its arm has no position (backend.h).
BOOL WinSetWindowText(HWND hwnd, PCSZ text);

// Messages.  WinPostMsg may be called from any thread; the rest from the
// thread that owns the queue.
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
BOOL WinGetMsg(HAB hab, QMSG* qmsg, HWND filter, ULONG first, ULONG last);
MRESULT WinDispatchMsg(HAB hab, QMSG* qmsg);
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Painting.
BOOL WinInvalidateRect(HWND hwnd, const RECTL* rect, BOOL includeChildren);
HPS WinBeginPaint(HWND hwnd, HPS hps, RECTL* update);
BOOL WinEndPaint(HPS hps);
BOOL WinFillRect(HPS hps, const RECTL* rect, LONG color);
LONG WinDrawText(HPS hps, LONG count, PCSZ text, RECTL* rect, LONG foreground, LONG background, ULONG flags);

// Dialogs.  Texts are Shift-JIS (code page 932); a file name inside a text is
// marked with PathText (text.h) so that it is shown as the file system spells it, a
// system reason with LocaleText so that it is read in the locale's encoding.
ULONG WinMessageBox(HWND parent, HWND owner, PCSZ text, PCSZ caption, ULONG id, ULONG style);
BOOL WinFileDlg(HWND parent, HWND owner, FILEDLG* dialog);

// Not PM: forces the backend that WinInitialize takes ("qt", "console",
// "batch"); without it NISARU_UI or the presence of a display decides.
void PmUseBackend(const char* name);
