// Local paths of the service.
#include "local_info.h"

#include <stdio.h>
#include <string.h>

#include "err_utl.h"
#include "file_utl.h"
#include "ic_vorn.h"

static constexpr char kModule[] = "local_info";

using LocalPath = char[LOCAL_INFO_PATH_SIZE];

// The buffers are zero-initialised, so each getter returns an empty string until its setter
// succeeds.
static LocalPath g_local_base_dir;
static LocalPath g_local_save_dir;
static LocalPath g_local_lib_path;
static LocalPath g_local_lib_name;
static LocalPath g_local_lib_dir;

// An absolute path as it stands, a relative one after the executable's
// directory; -1 (out untouched) when that cannot be or does not fit.
static int _local_absolute(const char* path, LocalPath& out)
{
    if (!path) {
        return -1;
    }
    // The path is built in a local buffer and copied only when it fits, so a failed call leaves
    // the previous value in place.
    LocalPath joined;
    int n;
    if (FILE_IsAbsPath(path)) {
        n = snprintf(joined, sizeof(joined), "%s", path);
    } else {
        const char* exe_dir = SYSINFO_GetExePath();
        if (!exe_dir[0]) {
            return -1;
        }
        n = snprintf(joined, sizeof(joined), "%s/%s", exe_dir, path);
    }
    // snprintf returns the length it wanted, so n >= size means the path was cut.
    if (n < 0 || n >= (int)sizeof(joined)) {
        return -1;
    }
    memcpy(out, joined, (size_t)n + 1);
    return 0;
}

int LOCAL_INFO_SetBaseDir(const char* path) { return _local_absolute(path, g_local_base_dir); }
int LOCAL_INFO_SetSaveDir(const char* path) { return _local_absolute(path, g_local_save_dir); }

int LOCAL_INFO_SetLibPath(const char* path)
{
    if (_local_absolute(path, g_local_lib_path) != 0) {
        return -1;
    }
    // Backslashes become slashes before the split, so a path with either separator splits the same
    // way.
    for (char* p = g_local_lib_path; *p; p++) {
        if (*p == '\\') {
            *p = '/';
        }
    }
    const char* base = FILE_BaseName(g_local_lib_path);
    memmove(g_local_lib_name, base, strlen(base) + 1);
    // For "/opt/x/lib.so", base points at "lib.so", dir_len is 6 and the dir is "/opt/x" without
    // the last slash. With no directory part the dir is empty.
    size_t dir_len = base > g_local_lib_path ? (size_t)(base - g_local_lib_path) - 1 : 0;
    memcpy(g_local_lib_dir, g_local_lib_path, dir_len);
    g_local_lib_dir[dir_len] = '\0';
    return 0;
}

const char* LOCAL_INFO_GetBaseDir() { return g_local_base_dir; }
const char* LOCAL_INFO_GetSaveDir() { return g_local_save_dir; }
const char* LOCAL_INFO_GetLibPath() { return g_local_lib_path; }
const char* LOCAL_INFO_GetLibName() { return g_local_lib_name; }
const char* LOCAL_INFO_GetLibDir() { return g_local_lib_dir; }

int LOCAL_INFO_ExpandToConfPath(const char* first, const char* second, char out[LOCAL_INFO_PATH_SIZE])
{
    if (!first || !second || !out) {
        return ERR_NULL_PARAM;
    }
    if (!SYSINFO_IsPlainName(first) || !SYSINFO_IsPlainName(second)) {
        ERR_Set(ERR_BAD_PARAMS, "name is not a plain file name", kModule, "LOCAL_INFO_ExpandToConfPath", __LINE__);
        return ERR_BAD_PARAMS;
    }
    LocalPath path;
    // The result is a relative path such as "conf_dft/plug/a/b"; out is written only when the
    // whole path fits.
    int n = snprintf(path, sizeof(path), "conf_dft/plug/%s/%s", first, second);
    if (n < 0 || n >= (int)sizeof(path)) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "LOCAL_INFO_ExpandToConfPath", 138);
        return ERR_ERROR;
    }
    memcpy(out, path, (size_t)n + 1);
    return 0;
}
