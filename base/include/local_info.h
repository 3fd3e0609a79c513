// The service's local paths: base, save and library directories, made
// absolute against the executable's directory, and the paths of
// configuration files under "conf_dft/plug".
#pragma once

#define LOCAL_INFO_PATH_SIZE 512

// An absolute path is stored as it stands, a relative one as
// "<executable directory>/<path>". 0 when stored; -1 (nothing changed) for a
// NULL path, an unknown executable directory or a result over 511
// characters.
int LOCAL_INFO_SetBaseDir(const char* path);
int LOCAL_INFO_SetSaveDir(const char* path);
// Stored like the base directory; then the library's file name and its
// directory (without the trailing '/') are split off at the last '/' or
// '\\', and every '\\' of the path and the directory becomes '/'.
int LOCAL_INFO_SetLibPath(const char* path);

const char* LOCAL_INFO_GetBaseDir();
const char* LOCAL_INFO_GetSaveDir();
const char* LOCAL_INFO_GetLibPath();
const char* LOCAL_INFO_GetLibName();
const char* LOCAL_INFO_GetLibDir();

// Writes "conf_dft/plug/<first>/<second>" (relative to the working
// directory) into out. 0; -11 for a NULL name; -13 (recorded) for a name
// that is not one plain path component (empty, "." or "..", or holding '/'
// or '\\'); -1 (recorded) when the path would pass 511 characters. out is
// changed only on success.
int LOCAL_INFO_ExpandToConfPath(const char* first, const char* second, char out[LOCAL_INFO_PATH_SIZE]);
