// A small dialog window of its own on the X display: a heading, a message, and Yes/No or OK
// buttons, drawn with Pango and Cairo. It needs no toolkit main loop, so any thread can show one
// while the rest of the program (the tray, for one) keeps its own.
#pragma once

#include <string>

namespace wf_desktop {

enum class MessageButtons { kYesNo, kOk };

// Button geometry, from the window's bottom right corner: the last button (No, or OK) is at
// the right, the one before it to its left.
constexpr int kButtonWidth = 96;
constexpr int kButtonHeight = 32;
constexpr int kButtonGap = 8;
constexpr int kDialogMargin = 16;

enum class MessageAnswer { kYes, kNo, kClosed, kTimedOut, kNoDisplay };

// Shows the dialog and waits for the answer (kYes also for OK). No is the default button of a
// Yes/No dialog: Return and Escape give No; Y and N choose directly; Tab and the arrow keys move
// the focus. A time-out of 0 or less waits without end.
MessageAnswer ShowMessage(const std::string& title, const std::string& text, MessageButtons buttons,
                          int timeout_ms);

}  // namespace wf_desktop
