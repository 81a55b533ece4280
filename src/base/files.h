// Files with explicit permission bits. Errors read like "open <path>: no such file or directory"; a missing
// file's error has identity kNotExist.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

Result<std::string> ReadFile(const std::string& path);
// Writes the whole file atomically: a temporary file beside it with the final bits, flushed, renamed over.
// A failure leaves the previous file untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates path and its missing parents with mode; an existing directory is accepted unchanged.
Status MakeDirs(const std::string& path, mode_t mode);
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
