#pragma once
// The part files' calls that decide whose a file is: a data file opened only
// as a plain file and never through a link, written only when it is ours
// alone, taken for one part file by a lock, and found again under its name
// right before it is renamed and under the target's right after. Only the
// sources beside this header include it; everyone else uses
// brimlock/recv/part.hpp.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "brimlock/error.hpp"
#include "brimlock/files.hpp"

namespace brimlock::recv::part_fs {

using files::Fd;

// The error of a call that failed on a name below the save folder. It
// carries NameUnusable when the name is held by something this file cannot
// use (a file where a folder belongs, a link, something that is not a plain
// file, a name too long), or, for a name that already exists (`existing`),
// by someone else's file or folder; not when a folder refuses new entries,
// the disk is full or the process is out of descriptors, which every file
// would meet alike.
Error name_error(int err, bool existing);

// Opens `name` in `dir` without following a link at that name and makes sure
// it is a regular file (a FIFO or device planted there must not block or be
// written to; the error says what is there). `status`, when given, receives
// the file's status; `open_errno`, when given, the errno of an open that
// failed (0 when it did not).
Result<Fd> open_regular_at(int dir, const std::string& name, int flags, mode_t mode = 0644,
                           struct stat* status = nullptr, int* open_errno = nullptr);

// The error `e` of an existing data file that failed with `err`: when this
// user may not open or replace it (EACCES, EPERM), the file is someone
// else's and the error carries DataFileInUse.
Error data_file_error(Error e, int err);

// A data file that has other links, or belongs to someone else, is not ours
// to write through. The folder's own owner counts as ours.
bool own_single_link(const struct stat& st, int dir);

// Opens the data file for writing, creating it when missing; a file at its
// name that is not our own single-link file is replaced by a new one. `st`
// receives the status of the file opened.
Result<Fd> open_own_data_file(int dir, const std::string& name, struct stat& st);

// Whether `name` in `dir` is the regular file (dev, ino) itself: not a link
// to it, not another file put in its place, not gone.
bool names_file(int dir, const char* name, dev_t dev, ino_t ino);

// Takes the data file open as `fd` (status `st`, named `name` in `dir`) for
// one part file alone. False when it is held elsewhere.
bool hold_data_file(int dir, const std::string& name, int fd, const struct stat& st);

}  // namespace brimlock::recv::part_fs
