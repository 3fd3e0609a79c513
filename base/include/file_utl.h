// Files and paths (modules file_utl and file_func): path texts, tests and
// times, directory creation, deletion and walks, opening with creation of
// the parent directories, copying and moving, small and whole-file reads
// and writes. Path work buffers are 512 bytes (paths of up to 511
// characters).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lstr_utl.h"

#define FILE_PATH_SIZE 512

// A file's content as loaded by FILE_LoadFile; the caller frees data with
// MEM_Free. {NULL, 0} when nothing is loaded.
struct FILE_BLOB {
    char* data;
    int64_t size;
};

// Time-setting modes of FILE_SetUtcTime.
enum {
    FILE_TIME_KEEP = 0,
    FILE_TIME_NOW = 1,
    FILE_TIME_SET = 2,
};

// Called by FILE_WalkDir for each entry that is not a directory: the
// entry's directory relative to the start ("" for the start itself, then
// "sub/", "sub/deeper/"), the entry's name and the caller's word.
typedef void (*FILE_WALK_FUNC)(const char* rel_dir, const char* name, void* user);

// Paths
bool FILE_IsAbsPath(const char* path);
const char* FILE_JoinPath(const char* dir, const char* name, char* buffer, int size);
char* FILE_JoinPathDup(const char* dir, const char* name);
char* FILE_GetDirName(const char* path, char* out);
const char* FILE_BaseName(const char* path);                      // file_func
const char* FILE_ExtPos(const char* text, int count);             // file_func
int FILE_GetBaseNameNoExt(const char* path, LSTR* out);           // file_func
char* FILE_StripExt(char* path);
char* FILE_ChangeExt(char* path, const char* ext);
int FILE_CountSlash(const char* path, int length);

// Tests and times
bool FILE_IsDirectory(const char* path);
bool FILE_IsDir(const char* path);
bool FILE_IsFileExist(const char* path);
int64_t FILE_GetSize(const char* path);
int FILE_GetUtcTime(const char* path, int64_t* ctime, int64_t* mtime, int64_t* atime);
int FILE_SetUtcTime(const char* path, int mtime_mode, int64_t mtime, int atime_mode, int64_t atime);
int FILE_Chmod(const char* path, unsigned int mode);

// Directories
int FILE_MkDir(const char* path);
int FILE_MakeDirs(const char* path);
int FILE_MakePath(const char* path);
int FILE_DelDir(const char* path);
int FILE_WalkDir(const char* dir, const char* pattern, FILE_WALK_FUNC callback, void* user);

// Files
FILE* FILE_Open(const char* path, int make_dirs, const char* mode);
int FILE_Close(FILE* fp);
int FILE_Touch(const char* path);
int FILE_Truncate(const char* path);
bool FILE_DelFile(const char* path);
int FILE_CopyTo(const char* src, const char* dst);
int FILE_MoveTo(const char* src, const char* dst, int backup);
size_t FILE_Read(FILE* fp, void* buffer, size_t count);
size_t FILE_WriteStr(FILE* fp, const char* text);
int FILE_ReadUntil(FILE* fp, char* buffer, int size, int stop);
bool FILE_HasUtf8Bom(FILE* fp);
int FILE_MemByData(const void* data, uint32_t len, LSTR* out);

// Whole files (file_func)
int64_t FILE_GetFpSize(FILE* fp);
int FILE_LoadFile(const char* path, FILE_BLOB* blob, uint32_t extra);
int FILE_LoadFileRaw(const char* path, FILE_BLOB* blob);
int FILE_LoadFileStr(const char* path, FILE_BLOB* blob);
int FILE_MemTo(const char* path, void* buffer, int size);
int FILE_WriteFile(const char* path, const void* data, uint32_t len);
