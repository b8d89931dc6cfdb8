// SPDX-License-Identifier: GPL-3.0-or-later
// The progress window: a fixed frame with the waiting text on pale grey, a
// read-only slider used as progress bar and the abort button.
#pragma once

#include "platform/pm.h"

extern HWND hwndClient;
extern HWND hwndSlider;
extern LONG SliderSteps;     // increments of the slider, and the progress scale
extern LONG SliderPos;       // the arm position last sent
extern SLDCDATA SliderData;  // the slider's control data, for the whole run

// Creates the frame (without a size yet, so that it can own the file
// dialogs) and its client; needs the anchor block.
void CreateProgressWindow(HAB hab);
// Sizes, places and shows the frame and creates the button and the slider.
void ShowProgressWindow();
MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
