// Files with explicit permission bits. Errors read like "open <path>: no such file or directory"; a missing
// file's error has identity kNotExist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace base {

Result<std::string> ReadFile(const std::string& path);
// Writes the whole file atomically: a temporary file beside it with the final bits, flushed, renamed over.
// A failure leaves the previous file untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Replaces a file that other programs read (the web server's certificate and key): through a temporary file
// and a rename when it can, keeping an existing file's owner, group and permission bits (a secret drops the
// bits for others); a new file gets mode. A symbolic link is followed, so the file it names is replaced.
// Where a rename cannot work (a bind-mounted file, a directory we may not write) the file is rewritten in
// place instead, which keeps its inode but is not crash-safe.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, bool secret = false);

// One file of a pair that must change together.
struct PairPart {
  std::string Path;
  std::string_view Data;
  mode_t Mode;          // for a file that does not exist yet
  bool Secret = false;  // never readable by others
};
// Replaces two files as one: both temporary files are written and flushed, then an intent record
// ("<first path>.pair-intent") names the two renames, which follow. A crash at any instant leaves either both
// old files, or an intent that RecoverPair completes, so after RecoverPair both files are old or both new.
// failed_part is set to 0 or 1 when writing that part's temporary file failed (nothing was changed then).
Status ReplacePair(const PairPart& first, const PairPart& second, int* failed_part = nullptr);
// Completes a ReplacePair interrupted by a crash (first_path as passed there); nothing to do is success.
Status RecoverPair(const std::string& first_path);
// Removes the temporary files that interrupted writes of the named files in dir left behind
// ("<name>.tmp-<pid>"); a name's other files are never touched. Returns how many were removed.
int RemoveStaleTemps(const std::string& dir, const std::vector<std::string>& names);

// Creates path and its missing parents with mode; an existing directory is accepted unchanged. Each directory
// it creates is flushed into its parent, so a power cut cannot lose the directory under a file written later.
Status MakeDirs(const std::string& path, mode_t mode);
// Flushes the directory dir itself (the names in it: creations, renames, deletions); errors are ignored, as a
// file system that cannot flush a directory has nothing better to offer.
void SyncDir(const std::string& dir);
// The bytes an unprivileged writer can still use on the file system that holds path.
Result<uint64_t> FreeBytes(const std::string& path);
Status RemoveFile(const std::string& path);
bool PathExists(const std::string& path);
// Joins with one "/" and removes doubled separators and "." elements (".." is resolved lexically).
std::string JoinPath(std::string_view dir, std::string_view name);
std::string CleanPath(std::string_view path);
// True when name can be used as one path element: non-empty, not "." or "..", no "/", "\\" or NUL.
bool IsSafePathElement(std::string_view name);

// The "op path: reason" text of a failed system call, for errno.
Error PathError(std::string_view op, const std::string& path, int err);
// The lower-case system text for errno ("permission denied").
std::string ErrnoText(int err);

}  // namespace base
