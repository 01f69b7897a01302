// Replacing a small file's whole content so that whatever ends the process
// on the way (a kill, a full disk), the file holds the old content or the
// new, never a part of one or a mix of both.
//
// The new content goes to a file of its own beside the target (unnamed
// until just before the rename where the file system allows, so a kill
// leaves nothing), with the target's mode and owner, synced, and replaces
// the target in one rename; the directory is synced after. Links are
// followed as opening the file would follow them. Where no file may be made
// beside it (a directory we may write files in but not create them, a
// sticky directory with another's file), a writable target is rewritten in
// place: room claimed first, a shorter text padded with `pad` up to the old
// length until the truncation (so a reader that stops at pad reads the new
// text), the old text put back when a write fails. Leftovers of saves killed
// half-way are removed on the next save.
#pragma once

#include <sys/types.h>

#include <string>

// False with one line in err: the target is no ordinary file, is read-only
// (its mode bits, even for a user whom they do not stop), or cannot be
// replaced.
bool output_replace(const std::string& path, const std::string& text, char pad, std::string* err);

// open(2), again after EINTR.
int output_open_retrying(const char* path, int flags, mode_t mode = 0);
