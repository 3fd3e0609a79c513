// Files and paths: path texts, tests and times, directories, copying,
// moving and small reads and writes.
#include "file_utl.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <dirent.h>

#include "err_utl.h"
#include "mem_alloc.h"
#include "txt_utl.h"

static constexpr char kModule[] = "file_utl";
static constexpr char kBackupSuffix[] = ".qovra1";
static constexpr size_t kBackupSuffixLen = sizeof(kBackupSuffix) - 1;
static constexpr size_t kMaxPathLen = FILE_PATH_SIZE - 1;

using DirOwner = std::unique_ptr<DIR, int (*)(DIR*)>;

static bool _file_is_slash(char c) { return c == '/' || c == '\\'; }

// Copies a path of at most 511 characters into a work buffer with every
// '\\' turned into '/'; false for NULL or a longer path.
static bool _file_copy_path(const char* path, char (&out)[FILE_PATH_SIZE])
{
    if (!path || strlen(path) > kMaxPathLen) {
        return false;
    }
    size_t i = 0;
    for (; path[i]; i++) {
        out[i] = path[i] == '\\' ? '/' : path[i];
    }
    out[i] = '\0';
    return true;
}

// ---- Paths

bool FILE_IsAbsPath(const char* path) { return path && path[0] == '/'; }

const char* FILE_JoinPath(const char* dir, const char* name, char* buffer, int size)
{
    if (!name || !buffer || size <= 0) {
        return nullptr;
    }
    if (FILE_IsAbsPath(name)) {
        return name;
    }
    if (strlen(name) >= (size_t)size) {
        return nullptr;
    }
    if (!dir || !dir[0]) {
        dir = "./";
    }
    const char* format = _file_is_slash(dir[strlen(dir) - 1]) ? "%s%s" : "%s/%s";
    int n = snprintf(buffer, (size_t)size, format, dir, name);
    return (n < 0 || n >= size) ? nullptr : buffer;
}

char* FILE_JoinPathDup(const char* dir, const char* name)
{
    char buffer[FILE_PATH_SIZE];
    const char* path = FILE_JoinPath(dir, name, buffer, sizeof(buffer));
    return path ? strdup(path) : nullptr;
}

static const char* _file_last_slash(const char* path)
{
    const char* last = nullptr;
    for (const char* p = path; *p; p++) {
        if (_file_is_slash(*p)) {
            last = p;
        }
    }
    return last;
}

char* FILE_GetDirName(const char* path, char* out)
{
    out[0] = '\0';
    const char* slash = path ? _file_last_slash(path) : nullptr;
    if (slash) {
        size_t n = (size_t)(slash - path) + 1;
        if (n <= kMaxPathLen) {
            memcpy(out, path, n);
            out[n] = '\0';
        }
    }
    return out;
}

// The extension is what follows the last '.' of the base name: a dot in a
// directory part ("dir.d/file") or the leading dot of "./x" is no
// extension's start.
static char* _file_ext_dot(char* path) { return strrchr((char*)FILE_BaseName(path), '.'); }

char* FILE_StripExt(char* path)
{
    char* dot = path ? _file_ext_dot(path) : nullptr;
    if (dot) {
        *dot = '\0';
    }
    return path;
}

char* FILE_ChangeExt(char* path, const char* ext)
{
    char* dot = _file_ext_dot(path);
    if (dot) {
        strcpy(dot + 1, ext);
    } else {
        strcat(path, ".");
        strcat(path, ext);
    }
    return path;
}

int FILE_CountSlash(const char* path, int length)
{
    int count = 0;
    for (int i = 1; path && i < length && path[i - 1]; i++) {
        count += path[i] == '/';
    }
    return count;
}

// ---- Tests and times

bool FILE_IsDirectory(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FILE_IsDir(const char* path)
{
    char copy[FILE_PATH_SIZE];
    return _file_copy_path(path, copy) && FILE_IsDirectory(copy);
}

bool FILE_IsFileExist(const char* path)
{
    return path && !FILE_IsDir(path) && access(path, F_OK) == 0;
}

int64_t FILE_GetSize(const char* path)
{
    char copy[FILE_PATH_SIZE];
    struct stat st;
    if (!_file_copy_path(path, copy) || stat(copy, &st) != 0) {
        return -1;
    }
    return st.st_size;
}

int FILE_GetUtcTime(const char* path, int64_t* ctime, int64_t* mtime, int64_t* atime)
{
    if (!path) {
        ERR_Set(-11, nullptr, kModule, "FILE_GetUtcTime", 296);
        return -11;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        ERR_Set(-5, nullptr, kModule, "FILE_GetUtcTime", 304);
        return -5;
    }
    if (ctime) {
        *ctime = st.st_ctime;
    }
    if (mtime) {
        *mtime = st.st_mtime;
    }
    if (atime) {
        *atime = st.st_atime;
    }
    return 0;
}

static int _file_set_time_fail(int line)
{
    ERR_Set(-1, nullptr, kModule, "FILE_SetUtcTime", line);
    return -1;
}

// The value a mode picks: the file's value before, the current time as the
// file now carries it, or the caller's.
static int64_t _file_pick_time(int mode, int64_t before, int64_t now, int64_t given)
{
    const int64_t choice[] = {before, now, given};
    return choice[mode];
}

int FILE_SetUtcTime(const char* path, int mtime_mode, int64_t mtime, int atime_mode, int64_t atime)
{
    if (!path || mtime_mode < FILE_TIME_KEEP || mtime_mode > FILE_TIME_SET ||
        atime_mode < FILE_TIME_KEEP || atime_mode > FILE_TIME_SET) {
        return _file_set_time_fail(__LINE__);
    }
    if (mtime_mode == FILE_TIME_KEEP && atime_mode == FILE_TIME_KEEP) {
        return 0;
    }
    int64_t before_m = 0, before_a = 0, now_m = 0, now_a = 0;
    if ((mtime_mode == FILE_TIME_KEEP || atime_mode == FILE_TIME_KEEP) &&
        FILE_GetUtcTime(path, nullptr, &before_m, &before_a) < 0) {
        return _file_set_time_fail(352);
    }
    if (mtime_mode == FILE_TIME_NOW || atime_mode == FILE_TIME_NOW) {
        if (utime(path, nullptr) != 0) {
            return _file_set_time_fail(360);
        }
        if (mtime_mode == FILE_TIME_NOW && atime_mode == FILE_TIME_NOW) {
            return 0;
        }
        if (FILE_GetUtcTime(path, nullptr, &now_m, &now_a) < 0) {
            return _file_set_time_fail(370);
        }
    }
    struct utimbuf times;
    times.actime = (time_t)_file_pick_time(atime_mode, before_a, now_a, atime);
    times.modtime = (time_t)_file_pick_time(mtime_mode, before_m, now_m, mtime);
    if (utime(path, &times) != 0) {
        return _file_set_time_fail(412);
    }
    return 0;
}

int FILE_Chmod(const char* path, unsigned int mode) { return chmod(path, (mode_t)mode); }

// ---- Directories

int FILE_MkDir(const char* path)
{
    if (mkdir(path, 0777) == 0) {
        return 0;
    }
    return errno == EEXIST ? -3 : -1;
}

int FILE_MakeDirs(const char* path)
{
    char copy[FILE_PATH_SIZE];
    if (!_file_copy_path(path, copy)) {
        ERR_Set(-24, nullptr, kModule, "FILE_MakeDirs", 456);
        return -24;
    }
    bool last_existed = false;
    for (size_t i = 1; copy[0] && copy[i]; i++) {
        if (copy[i] != '/') {
            continue;
        }
        copy[i] = '\0';
        last_existed = mkdir(copy, 0777) != 0 && errno == EEXIST;
        copy[i] = '/';
    }
    if (last_existed) {
        ERR_Set(-3, nullptr, kModule, "FILE_MakeDirs", 474);
        return -3;
    }
    return 0;
}

// mkdir where an existing directory counts as success.
static bool _file_mkdir_ok(const char* path)
{
    return mkdir(path, 0777) == 0 || (errno == EEXIST && FILE_IsDirectory(path));
}

int FILE_MakePath(const char* path)
{
    char copy[FILE_PATH_SIZE];
    if (!_file_copy_path(path, copy)) {
        ERR_Set(-24, nullptr, kModule, "FILE_MakePath", 490);
        return -24;
    }
    for (size_t i = 1; copy[0] && copy[i]; i++) {
        if (copy[i] != '/') {
            continue;
        }
        copy[i] = '\0';
        bool ok = _file_mkdir_ok(copy);
        copy[i] = '/';
        if (!ok) {
            break;
        }
    }
    return _file_mkdir_ok(copy) ? 0 : -1;
}

// Opens the directory name (relative to the open directory at, or to the
// working directory with AT_FDCWD) without following a symbolic link in
// its last component; NULL when it is not a directory or cannot be opened.
static DIR* _file_open_dir(int at, const char* name)
{
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
    }
    return d;
}

static bool _file_is_dot(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Whether an entry is a directory itself; a symbolic link never is.
static bool _file_entry_is_dir(DIR* d, const char* name, bool* is_dir)
{
    struct stat st;
    if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    *is_dir = S_ISDIR(st.st_mode);
    return true;
}

// A trailing '/' would make the kernel follow a link in the last component.
static void _file_drop_trailing_slash(char* path)
{
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') {
        path[--n] = '\0';
    }
}

// Removes everything below the open directory d, whose path is path_len
// characters long. Every step goes through the parent's descriptor, so no
// symbolic link is ever followed: a link is unlinked, its target left
// alone. A subdirectory whose path would exceed 511 characters is skipped,
// which leaves its parent non-empty.
static void _file_del_below(DIR* d, size_t path_len)
{
    while (const dirent* e = readdir(d)) {
        bool is_dir = false;
        if (_file_is_dot(e->d_name) || !_file_entry_is_dir(d, e->d_name, &is_dir)) {
            continue;
        }
        if (!is_dir) {
            unlinkat(dirfd(d), e->d_name, 0);
            continue;
        }
        size_t child_len = path_len + 1 + strlen(e->d_name);
        if (child_len > kMaxPathLen) {
            continue;
        }
        DirOwner child(_file_open_dir(dirfd(d), e->d_name), closedir);
        if (child) {
            _file_del_below(child.get(), child_len);
        }
        if (unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
            ERR_Set(-1, nullptr, kModule, "FILE_DelDir", 596);
        }
    }
}

int FILE_DelDir(const char* path)
{
    char dir[FILE_PATH_SIZE];
    if (!_file_copy_path(path, dir)) {
        ERR_Set(-1, nullptr, kModule, "FILE_DelDir", 596);
        return -1;
    }
    _file_drop_trailing_slash(dir);
    DirOwner d(_file_open_dir(AT_FDCWD, dir), closedir);
    if (d) {
        _file_del_below(d.get(), strlen(dir));
    }
    if (rmdir(dir) != 0) {
        ERR_Set(-1, nullptr, kModule, "FILE_DelDir", 596);
        return -1;
    }
    return 0;
}

namespace {

struct FILE_WALK {
    size_t base_len;        // characters of the start directory's path
    const char* pattern;
    FILE_WALK_FUNC callback;
    void* user;
};

}  // namespace

// Entries of the open directory d (rel below the start) that are not
// directories, then depth first every subdirectory, each opened through
// its parent's descriptor without following links.
static void _file_walk(const FILE_WALK& w, DIR* d, char (&rel)[FILE_PATH_SIZE])
{
    bool is_dir = false;
    while (const dirent* e = readdir(d)) {
        if (!_file_is_dot(e->d_name) && _file_entry_is_dir(d, e->d_name, &is_dir) && !is_dir &&
            fnmatch(w.pattern, e->d_name, 0) == 0) {
            w.callback(rel, e->d_name, w.user);
        }
    }
    rewinddir(d);
    size_t rel_len = strlen(rel);
    while (const dirent* e = readdir(d)) {
        if (_file_is_dot(e->d_name) || !_file_entry_is_dir(d, e->d_name, &is_dir) || !is_dir) {
            continue;
        }
        size_t name_len = strlen(e->d_name);
        if (w.base_len + 1 + rel_len + name_len > kMaxPathLen) {
            continue;
        }
        DirOwner child(_file_open_dir(dirfd(d), e->d_name), closedir);
        if (!child) {
            continue;
        }
        memcpy(rel + rel_len, e->d_name, name_len);
        rel[rel_len + name_len] = '/';
        rel[rel_len + name_len + 1] = '\0';
        _file_walk(w, child.get(), rel);
        rel[rel_len] = '\0';
    }
}

int FILE_WalkDir(const char* dir, const char* pattern, FILE_WALK_FUNC callback, void* user)
{
    if (!dir || !dir[0] || !callback || strlen(dir) > kMaxPathLen) {
        return 0;
    }
    char base[FILE_PATH_SIZE];
    TXT_Strlcpy(base, dir, sizeof(base));
    _file_drop_trailing_slash(base);
    DirOwner d(_file_open_dir(AT_FDCWD, base), closedir);
    if (d) {
        FILE_WALK w = {strlen(base), pattern ? pattern : "*", callback, user};
        char rel[FILE_PATH_SIZE] = "";
        _file_walk(w, d.get(), rel);
    }
    return 0;
}

// ---- Files

FILE* FILE_Open(const char* path, int make_dirs, const char* mode)
{
    char copy[FILE_PATH_SIZE];
    if (!_file_copy_path(path, copy)) {
        return nullptr;
    }
    if (make_dirs == 1) {
        FILE_MakeDirs(path);
    }
    return fopen(copy, mode);
}

int FILE_Close(FILE* fp) { return fp ? fclose(fp) : 0; }

static int _file_open_close(const char* path, const char* mode)
{
    FILE* fp = FILE_Open(path, 1, mode);
    if (!fp) {
        return -1;
    }
    fclose(fp);
    return 0;
}

int FILE_Touch(const char* path) { return _file_open_close(path, "ab+"); }

int FILE_Truncate(const char* path) { return _file_open_close(path, "w"); }

bool FILE_DelFile(const char* path) { return path && remove(path) == 0; }

// Whether path names the file that is already open as fp (the same inode,
// also through another name).
static bool _file_is_same(FILE* fp, const char* path)
{
    char copy[FILE_PATH_SIZE];
    struct stat a, b;
    return _file_copy_path(path, copy) && fstat(fileno(fp), &a) == 0 && stat(copy, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies the rest of in to out; false on a read or write failure.
static bool _file_copy_stream(FILE* in, FILE* out)
{
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
        if (fwrite(buf, 1, n, out) != n) {
            return false;
        }
    }
    return !ferror(in);
}

static int _file_copy_fail(int line)
{
    ERR_Set(-5, nullptr, kModule, "FILE_CopyTo", line);
    return -5;
}

int FILE_CopyTo(const char* src, const char* dst)
{
    FILE* in = FILE_Open(src, 0, "rb+");
    if (!in) {
        return _file_copy_fail(686);
    }
    // Opening the destination truncates it: a destination that is the
    // source itself would lose the content.
    if (_file_is_same(in, dst)) {
        fclose(in);
        return _file_copy_fail(__LINE__);
    }
    FILE* out = FILE_Open(dst, 1, "wb+");
    if (!out) {
        fclose(in);
        return _file_copy_fail(693);
    }
    bool copied = _file_copy_stream(in, out);
    bool in_closed = fclose(in) == 0;
    bool out_closed = fclose(out) == 0;
    if (!copied || !in_closed || !out_closed) {
        return _file_copy_fail(__LINE__);
    }
    int64_t mtime = 0, atime = 0;
    if (FILE_GetUtcTime(src, nullptr, &mtime, &atime) == 0) {
        FILE_SetUtcTime(dst, FILE_TIME_SET, mtime, FILE_TIME_SET, atime);
    }
    return 0;
}

int FILE_MoveTo(const char* src, const char* dst, int backup)
{
    // With a backup the name dst + ".qovra1" must fit a path buffer whole.
    size_t max_len = backup == 1 ? kMaxPathLen - kBackupSuffixLen : 507;
    if (!src || !dst || strlen(dst) > max_len) {
        ERR_Set(-1, nullptr, kModule, "FILE_MoveTo", 719);
        return -1;
    }
    if (backup != 1) {
        if (rename(src, dst) == 0) {
            return 0;
        }
        ERR_Set(-5, nullptr, kModule, "FILE_MoveTo", 740);
        return -5;
    }
    char saved_name[FILE_PATH_SIZE];
    size_t dst_len = strlen(dst);
    memcpy(saved_name, dst, dst_len);
    memcpy(saved_name + dst_len, kBackupSuffix, sizeof(kBackupSuffix));
    remove(saved_name);
    bool saved = rename(dst, saved_name) == 0;
    if (rename(src, dst) == 0) {
        if (saved) {
            remove(saved_name);
        }
        return 0;
    }
    if (saved) {
        rename(saved_name, dst);
    }
    ERR_Set(-5, nullptr, kModule, "FILE_MoveTo", 740);
    return -5;
}

size_t FILE_Read(FILE* fp, void* buffer, size_t count) { return fread(buffer, 1, count, fp); }

size_t FILE_WriteStr(FILE* fp, const char* text) { return fwrite(text, 1, strlen(text), fp); }

int FILE_ReadUntil(FILE* fp, char* buffer, int size, int stop)
{
    int n = 0;
    int c;
    while ((c = fgetc(fp)) != EOF) {
        if (n < size - 1) {
            buffer[n] = (char)c;
        }
        n++;
        if (c == (unsigned char)stop) {
            break;
        }
    }
    if (size > 0) {
        buffer[n < size - 1 ? n : size - 1] = '\0';
    }
    return n;
}

bool FILE_HasUtf8Bom(FILE* fp)
{
    unsigned char b[3];
    size_t n = fread(b, 1, sizeof(b), fp);
    fseek(fp, 0, SEEK_SET);
    return n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

int FILE_MemByData(const void* data, uint32_t len, LSTR* out)
{
    char* p = (char*)MEM_Malloc((size_t)len + 1, kModule, __LINE__);
    out->data = p;
    out->len = len;
    if (!p) {
        ERR_Set(-10, nullptr, kModule, "FILE_MemByData", 762);
        return -10;
    }
    if (len) {
        memcpy(p, data, len);
    }
    p[len] = '\0';
    return 0;
}
