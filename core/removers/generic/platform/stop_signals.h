// Requests to stop that come from outside the program rather than from its
// keyboard. On Linux these are SIGINT (Ctrl-C), SIGTERM (a service stop,
// `timeout`) and SIGHUP (the terminal went away): the first of them only
// marks the run as asked to stop, and the boot console's stop poll reads the
// mark, so the file being repaired is finished, the run's scratch files are
// removed and the run ends as Esc ends it. A second one ends the process at
// once (the terminal restored first).
//
// The Windows boot-time image has no such signals: there the mark is never
// set.
#pragma once

// Installs the handlers (once per process). A signal the process was started
// with ignored (nohup, a background job) stays ignored.
void PlatformCatchStopSignals();

// True once a stop signal has arrived.
bool PlatformStopSignalled();

// A point between two steps of a run where a test that started the run
// acts on the drive (between judging a file and acting on it, say): when
// the setting PURGIX_TEST_PAUSE names the point, the process stops itself
// (SIGSTOP) until whoever started it lets it go on (SIGCONT); nothing else
// happens either way. The Windows images never stop.
void PlatformPausePoint(const char* point);
