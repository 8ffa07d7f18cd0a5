#pragma once
// The process-wide hook that gives the terminal back: while a terminal screen is initialised it
// holds the bytes that undo the screen's modes and the saved terminal settings, so a signal
// handler, a fatal error path or exit() can restore the terminal without any allocation.

#include <string_view>

struct termios;

namespace quadrel::term {

// Writes the pre-built restore bytes and resets the terminal settings, once; later calls do
// nothing until a screen arms the hook again. Async-signal-safe.
void RestoreTerminal() noexcept;

// True while the hook is armed (a terminal screen holds the terminal).
bool TerminalActive() noexcept;

// Used by the terminal screen: arms the hook with the bytes to write to out_fd and the settings
// to put back on tty_fd (none when saved is null). bytes must fit in 256 bytes.
void ArmRestore(int out_fd, int tty_fd, const termios* saved, std::string_view bytes) noexcept;
// Used by the terminal screen that has sent standard error elsewhere while it runs: the
// descriptor of the standard error saved before, put back as descriptor 2 by a restore (-1:
// nothing to put back). Call after ArmRestore; DisarmRestore forgets it.
void ArmStandardError(int saved_fd) noexcept;
// Disarms without restoring.
void DisarmRestore() noexcept;

// Used by the terminal screen: the settings and bytes that put its modes back after a
// suspend, and a descriptor that gets one byte after each resume (-1: none). Call after
// ArmRestore; DisarmRestore forgets them too.
void ArmResume(const termios* raw, std::string_view bytes, int notify_fd) noexcept;
// Used by the terminal screen once it has pushed a state onto the terminal while armed (a
// push that writing it again would stack twice): the restore bytes that also undo the push, and
// the push itself, written after the resume bytes when a suspend wrote the restore bytes (not
// after a stop the handlers did not see, nor twice for one suspend). Both are replaced at once:
// a signal handler running meanwhile writes the old bytes or the new. Once per arming: a second
// update could rewrite bytes that a handler is still writing.
void UpdateRestore(std::string_view restore, std::string_view pushed) noexcept;
// True once after each resume (the screen repaints then).
bool TakeResumed() noexcept;

// Installs, once per process, the handlers of suspend and resume: SIGTSTP gives the terminal
// back while a screen holds it and stops the process; after SIGCONT the screen's settings and
// modes are put back and its notifier written to. A SIGTSTP the program ignores stays ignored.
// False when SIGTSTP is ignored (the screen then leaves Ctrl-Z a key).
bool InstallSuspendHandlers() noexcept;

// Gives the calling thread an alternate signal stack (once per thread, freed at its end), so
// that the fault handlers still run when the thread has overflowed its own stack.
void EnsureSignalStack() noexcept;

// Installs, once per process, handlers that restore the terminal and then let the signal take
// its default course: for SIGINT, SIGTERM, SIGHUP and SIGQUIT, and for the faults SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT. A termination signal the program already handles or
// ignores is left alone; a fault handler already there (a sanitizer's) runs after the restore.
// Also restores at exit().
void InstallRestoreHandlers() noexcept;

}  // namespace quadrel::term
