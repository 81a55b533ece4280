#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fault.h"

namespace base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + ErrnoText(err);
  return err == ENOENT ? Error(text, &kNotExist) : Error(text);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

std::string tempPathFor(const std::string& path) { return path + ".tmp-" + std::to_string(::getpid()); }

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A rename reaches the disk only once its directory is flushed.
void syncDir(const std::string& path) { SyncDir(dirOf(path)); }

Status writeAll(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes a flushed temporary file beside path. A temporary file of ours left by a crashed process with the
// same id is removed first; anything else in its place (a link planted there) makes the exclusive create fail.
// uid/gid of -1 keep the creator's.
// err receives the errno of a failure.
Result<std::string> writeTemp(const std::string& path, std::string_view data, mode_t mode, int& err,
                              uid_t uid = -1, gid_t gid = -1) {
  std::string tmp = tempPathFor(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd < 0) {
    err = errno;
    return Fail(PathError("open", path, err));
  }
  if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
    // Best effort: an unprivileged process keeps its own owner.
    (void)!::fchown(fd, uid, gid);
  }
  // The umask may have narrowed the bits, and fchown may have cleared set-id bits: set exactly these.
  ::fchmod(fd, mode);
  auto st = writeAll(fd, path, data);
  if (st && (::fsync(fd) != 0)) st = Fail(PathError("write", path, errno));
  if (::close(fd) != 0 && st) st = Fail(PathError("write", path, errno));
  if (!st) {
    err = EIO;  // not a reason to fall back to an in-place write
    ::unlink(tmp.c_str());
    return Fail(st.error());
  }
  return tmp;
}

// Open, create, truncate, write: what still works on a bind-mounted file or in a directory we may not write.
Status writeInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto st = writeAll(fd, path, data);
  if (st && ::fsync(fd) != 0) st = Fail(PathError("write", path, errno));
  if (::close(fd) != 0 && st) st = Fail(PathError("write", path, errno));
  return st;
}

// Errors after which a rename-free write may still succeed.
bool renameImpossible(int err) { return err == EBUSY || err == EXDEV || err == EACCES || err == EPERM || err == EROFS; }

struct Target {
  std::string path;  // the file to replace (a link resolved)
  mode_t mode;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

Target resolveTarget(const std::string& path, mode_t mode, bool secret) {
  Target t{path, mode};
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) t.path = resolved;
  }
  if (::stat(t.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    t.mode = st.st_mode & 0777;
    t.uid = st.st_uid;
    t.gid = st.st_gid;
  }
  if (secret) t.mode &= ~static_cast<mode_t>(0007);
  return t;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  int err = 0;
  auto tmp = writeTemp(path, data, mode, err);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return Fail(PathError("rename", path, err));
  }
  syncDir(path);
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, bool secret) {
  Target t = resolveTarget(path, mode, secret);
  int err = 0;
  auto tmp = writeTemp(t.path, data, t.mode, err, t.uid, t.gid);
  if (!tmp) {
    if (!renameImpossible(err)) return Fail(tmp.error());
    return writeInPlace(t.path, data, t.mode);
  }
  if (::rename(tmp->c_str(), t.path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    if (!renameImpossible(err)) return Fail(PathError("rename", t.path, err));
    return writeInPlace(t.path, data, t.mode);
  }
  syncDir(t.path);
  return {};
}

namespace {

std::string intentPathFor(const std::string& first_path) { return first_path + ".pair-intent"; }

// The intent names only our own temporary files beside their targets: it cannot move anything else.
bool validIntentLine(const std::string& tmp, const std::string& target) {
  return !target.empty() && tmp.starts_with(target + ".tmp-") && tmp.find('/', target.size()) == std::string::npos;
}

Status finishRename(const std::string& tmp, const std::string& target) {
  if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
  int err = errno;
  if (err == ENOENT && !PathExists(tmp)) return {};  // done before the crash
  if (!renameImpossible(err)) return Fail(PathError("rename", target, err));
  auto data = ReadFile(tmp);
  if (!data) return Fail(data.error());
  struct stat st{};
  mode_t mode = ::stat(tmp.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  auto st2 = writeInPlace(target, *data, mode);
  if (st2) ::unlink(tmp.c_str());
  return st2;
}

}  // namespace

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(PathError("statfs", path, errno));
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Status ReplacePair(const PairPart& first, const PairPart& second, int* failed_part) {
  const PairPart* parts[2] = {&first, &second};
  Target targets[2];
  std::string temps[2];
  bool in_place = false;
  for (int i = 0; i < 2; ++i) {
    targets[i] = resolveTarget(parts[i]->Path, parts[i]->Mode, parts[i]->Secret);
    int err = 0;
    auto tmp = writeTemp(targets[i].path, parts[i]->Data, targets[i].mode, err, targets[i].uid, targets[i].gid);
    if (!tmp) {
      if (renameImpossible(err)) {
        in_place = true;
        break;
      }
      if (i == 1) ::unlink(temps[0].c_str());
      if (failed_part) *failed_part = i;
      return Fail(tmp.error());
    }
    temps[i] = *tmp;
  }
  const std::string intent = intentPathFor(first.Path);
  if (!in_place) {
    std::string record = temps[0] + "\n" + targets[0].path + "\n" + temps[1] + "\n" + targets[1].path + "\n";
    int err = 0;
    auto written = writeTemp(intent, record, 0600, err);
    if (written && ::rename(written->c_str(), intent.c_str()) != 0) {
      err = errno;
      ::unlink(written->c_str());
      written = Fail(PathError("rename", intent, err));
    }
    if (!written) {
      // No intent, no crash safety: an unwritable directory still takes in-place writes.
      ::unlink(temps[0].c_str());
      ::unlink(temps[1].c_str());
      temps[0].clear();
      temps[1].clear();
      if (!renameImpossible(err)) {
        if (failed_part) *failed_part = 0;
        return Fail(written.error());
      }
      in_place = true;
    }
  }
  if (in_place) {
    for (int i = 0; i < 2; ++i) {
      if (!temps[i].empty()) ::unlink(temps[i].c_str());
      if (auto st = writeInPlace(targets[i].path, parts[i]->Data, targets[i].mode); !st) {
        if (failed_part) *failed_part = i;
        return st;
      }
    }
    return {};
  }
  // The intent must be on the disk before the renames it guards: not every file system commits names in order.
  syncDir(intent);
  FaultPoint("pair-intent:" + baseOf(first.Path));
  for (int i = 0; i < 2; ++i) {
    if (auto st = finishRename(temps[i], targets[i].path); !st) {
      // The intent stays: the next RecoverPair tries again, so the pair is never left half replaced.
      if (i == 0) {
        ::unlink(temps[0].c_str());
        ::unlink(temps[1].c_str());
        ::unlink(intent.c_str());
      }
      return st;
    }
    FaultPoint("renamed:" + baseOf(parts[i]->Path));
  }
  syncDir(targets[0].path);
  if (dirOf(targets[1].path) != dirOf(targets[0].path)) syncDir(targets[1].path);
  ::unlink(intent.c_str());
  syncDir(intent);
  return {};
}

Status RecoverPair(const std::string& first_path) {
  const std::string intent = intentPathFor(first_path);
  auto record = ReadFile(intent);
  if (!record) {
    if (Is(record.error(), kNotExist)) return {};
    return Fail(record.error());
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < record->size();) {
    size_t nl = record->find('\n', at);
    if (nl == std::string::npos) break;
    lines.push_back(record->substr(at, nl - at));
    at = nl + 1;
  }
  // The intent is written whole by a rename, so it is complete or absent; anything else is not ours.
  if (lines.size() != 4 || !validIntentLine(lines[0], lines[1]) || !validIntentLine(lines[2], lines[3])) {
    ::unlink(intent.c_str());
    return Fail("丢弃无效的替换记录 " + intent);
  }
  for (int i = 0; i < 2; ++i) {
    if (auto st = finishRename(lines[2 * i], lines[2 * i + 1]); !st) return st;
  }
  syncDir(lines[1]);
  syncDir(lines[3]);
  ::unlink(intent.c_str());
  syncDir(intent);
  return {};
}

int RemoveStaleTemps(const std::string& dir, const std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  const std::string own = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    for (const auto& name : names) {
      const std::string prefix = name + ".tmp-";
      if (!entry.starts_with(prefix) || entry.size() == prefix.size()) continue;
      std::string pid = entry.substr(prefix.size());
      if (pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
      std::string path = JoinPath(dir, entry);
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = MakeDirs(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    return Fail(PathError("mkdir", path, errno));
  }
  syncDir(path);
  // The umask may have narrowed the bits; a directory the web server must read needs exactly the ones asked for.
  ::chmod(path.c_str(), mode);
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

bool IsSafePathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace base
