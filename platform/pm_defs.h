// SPDX-License-Identifier: GPL-3.0-or-later
// PM's vocabulary: the types, constants, messages and structures of the
// Presentation-Manager-shaped interface, with PM's parameter-packing macros
// as inline functions.  No operation is declared here; every other header
// of the platform layer that speaks PM builds on this one.  Structures keep
// PM's field order on this platform's natural layout, so cbSize fields hold
// sizeof().
#pragma once

#include <cstddef>
#include <cstdint>

using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::uint32_t;
using APIRET = ULONG;
using PSZ = char*;
using PCSZ = const char*;
using LHANDLE = std::uintptr_t;
using HWND = LHANDLE;
using HAB = LHANDLE;
using HMQ = LHANDLE;
using HPS = LHANDLE;
using HMODULE = LHANDLE;
using TID = ULONG;
using MPARAM = void*;
using MRESULT = void*;
using PFNWP = MRESULT (*)(HWND, ULONG, MPARAM, MPARAM);
using PFNTHREAD = void (*)(std::uintptr_t);
using PFNEXITLIST = void (*)(ULONG);

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr LHANDLE NULLHANDLE = 0;

inline MPARAM MPFROMLONG(LONG l) { return reinterpret_cast<MPARAM>(static_cast<std::intptr_t>(l)); }
inline MPARAM MPFROM2SHORT(USHORT lo, USHORT hi) {
    return reinterpret_cast<MPARAM>(static_cast<std::uintptr_t>(static_cast<ULONG>(lo) | static_cast<ULONG>(hi) << 16));
}
inline LONG LONGFROMMP(MPARAM mp) { return static_cast<LONG>(reinterpret_cast<std::intptr_t>(mp)); }
inline USHORT SHORT1FROMMP(MPARAM mp) { return static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(mp)); }
inline MRESULT MRFROMLONG(LONG l) { return reinterpret_cast<MRESULT>(static_cast<std::intptr_t>(l)); }

// Window handles with a fixed meaning.
constexpr HWND HWND_DESKTOP = 1;
constexpr HWND HWND_TOP = 3;
constexpr HWND HWND_BOTTOM = 4;

// Window messages.
constexpr ULONG WM_COMMAND = 0x0020;
constexpr ULONG WM_PAINT = 0x0023;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_QUIT = 0x002A;
constexpr ULONG WM_ERASEBACKGROUND = 0x004F;
constexpr ULONG WM_USER = 0x1000;

// Window, frame and class styles.
constexpr ULONG WS_VISIBLE = 0x80000000;
constexpr ULONG FCF_TITLEBAR = 0x0001;
constexpr ULONG FCF_MINBUTTON = 0x0010;
constexpr ULONG FCF_DLGBORDER = 0x0100;
constexpr ULONG FCF_TASKLIST = 0x0800;
constexpr ULONG CS_SIZEREDRAW = 0x0004;

// WinSetWindowPos flags.
constexpr ULONG SWP_SIZE = 0x0001;
constexpr ULONG SWP_MOVE = 0x0002;
constexpr ULONG SWP_SHOW = 0x0008;
constexpr ULONG SWP_HIDE = 0x0010;
constexpr ULONG SWP_ACTIVATE = 0x0080;

// Pre-registered control classes are named by these pseudo-pointers, as in PM.
inline PCSZ const WC_BUTTON = reinterpret_cast<PCSZ>(std::uintptr_t{0xFFFF0003});
inline PCSZ const WC_SLIDER = reinterpret_cast<PCSZ>(std::uintptr_t{0xFFFF0026});
constexpr ULONG BS_PUSHBUTTON = 0;
constexpr ULONG SLS_READONLY = 0x0080;
constexpr ULONG SLS_RIBBONSTRIP = 0x0100;
constexpr ULONG SLM_SETSLIDERINFO = 0x0371;
constexpr USHORT SMA_SHAFTDIMENSIONS = 0;
constexpr USHORT SMA_INCREMENTVALUE = 1;
constexpr USHORT SMA_SLIDERARMPOSITION = 3;

// Colours and text drawing.
constexpr LONG CLR_BLACK = -1;
constexpr LONG CLR_PALEGRAY = 15;
constexpr ULONG DT_CENTER = 0x0100;
constexpr ULONG DT_VCENTER = 0x0400;
constexpr ULONG DT_ERASERECT = 0x8000;

// Message boxes.
constexpr ULONG MB_OK = 0x0000;
constexpr ULONG MB_YESNO = 0x0004;
// The default button, the one that Return presses: the first unless one of
// these says otherwise.
constexpr ULONG MB_DEFBUTTON1 = 0x0000;
constexpr ULONG MB_DEFBUTTON2 = 0x0100;
constexpr ULONG MB_DEFBUTTON3 = 0x0200;
constexpr ULONG MB_ERROR = 0x0040;
constexpr ULONG MB_MOVEABLE = 0x4000;
constexpr ULONG MBID_OK = 1;
constexpr ULONG MBID_YES = 6;
constexpr ULONG MBID_NO = 7;
constexpr ULONG MBID_ERROR = 0xFFFF;

// File dialog.
constexpr ULONG FDS_OPEN_DIALOG = 0x0100;
constexpr ULONG FDS_SAVEAS_DIALOG = 0x0200;
constexpr ULONG FDS_ENABLEFILELB = 0x0800;
constexpr LONG DID_OK = 1;
constexpr LONG DID_CANCEL = 2;
// Paths on this platform are far longer than OS/2's 260 bytes.
constexpr std::size_t CCHMAXPATH = 4096;

constexpr ULONG EXIT_PROCESS = 1;
constexpr ULONG EXLST_ADD = 1;
constexpr ULONG EXLST_EXIT = 3;
constexpr ULONG TC_EXIT = 0;
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_INVALID_FUNCTION = 1;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INVALID_THREADID = 309;

struct POINTL {
    LONG x;
    LONG y;
};

struct RECTL {
    LONG xLeft;
    LONG yBottom;
    LONG xRight;
    LONG yTop;
};

struct QMSG {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    ULONG time;
    POINTL ptl;
    ULONG reserved;
};

struct SLDCDATA {
    ULONG cbSize;
    USHORT usScale1Increments;
    USHORT usScale1Spacing;
    USHORT usScale2Increments;
    USHORT usScale2Spacing;
};

// A check box under the file name field of a file dialog: its text, and
// whether it is checked, set before the dialog and read after it.  PM adds
// controls to its file dialog through a dialog template and procedure;
// this layer takes them from the record (paChecks, cChecks).
struct FDCHECK {
    PCSZ pszText;
    BOOL fChecked;
};

struct FILEDLG {
    ULONG cbSize;
    ULONG fl;
    ULONG ulUser;
    LONG lReturn;
    LONG lSRC;
    PSZ pszTitle;
    PSZ pszOKButton;
    PFNWP pfnDlgProc;
    PSZ pszIType;
    PSZ* papszITypeList;
    PSZ pszIDrive;
    PSZ* papszIDriveList;
    HMODULE hMod;
    char szFullFile[CCHMAXPATH];
    PSZ* papszFQFilename;
    ULONG ulFQFCount;
    USHORT usDlgId;
    SHORT x;
    SHORT y;
    SHORT sEAType;
    FDCHECK* paChecks;  // this layer's: cChecks check boxes, or none
    ULONG cChecks;
};
