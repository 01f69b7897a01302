// Output files (readings log, tone log, screenshots, frame trace) and the
// standard descriptors: what keeps an output from hanging the meter, from
// overwriting the factor file, or from failing unseen.
//
// Every output is opened by output_open: never the protected file (the
// factor file), never a wait for a FIFO's reader. A write that fails is
// reported by output_failed, once per output, and the program's exit status
// says so at the end (kExitOutput); the meter itself goes on.
#pragma once

#include <cstdio>
#include <string>

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file opened later takes the place of standard error. Call first.
void output_std_fds_open();

// The file no output may be; empty for none.
void output_protect(std::string path);
// True when path is the protected file: the same device and inode when both
// exist, the same path once links and dots are resolved when neither does.
bool output_is_protected(const std::string& path);
// False with one line in err when path is the protected file.
bool output_check(const std::string& path, const char* what, std::string* err);

// Opens path for writing, emptied or (append) added to. what names the
// output in messages ("the log"). nullptr with one line in err when it is the
// protected file, a FIFO with no reader, or cannot be opened.
std::FILE* output_open(const std::string& path, const char* what, bool append, std::string* err);

// An output failed: prints "tovraks: MESSAGE" on standard error and marks the
// run's outputs as failed.
void output_failed(const std::string& message);
// "cannot write WHAT PATH: CAUSE" for the errno of a failed write.
std::string output_cause(const char* what, const std::string& path, int error);
bool output_any_failed();
// For tests that run several starts in one process.
void output_reset();
